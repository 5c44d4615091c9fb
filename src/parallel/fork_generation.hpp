// parallel/fork_generation.hpp: how many forks this process descends from.
#pragma once

#include <cstdint>

namespace kestrane {

/* The process's three fork handlers, registered with pthread_atfork (the
 * cache's on its first use, the other two at load), each keeping one piece
 * of state right in a forked child:
 *   - the block cache (math/block_cache.cpp): its lock held across the
 *     fork, so the child never inherits it locked by a thread it lacks;
 *   - the fork generation (here): raised in the child, so that generators
 *     seeded and waits begun in the parent are known as the parent's;
 *   - the worker pool (parallel/thread_pool.cpp): forgotten in the child,
 *     whose first study starts a pool of its own, since the parent's
 *     workers do not exist there.
 * A new piece of per-process state that a fork would break belongs in this
 * list. */

/// The number of forks this process descends from, raised in every forked
/// child before fork returns there. State made under an older count (a
/// generator's seed, a wait for the pool's workers) belongs to the parent.
std::uint64_t fork_generation() noexcept;

}  // namespace kestrane
