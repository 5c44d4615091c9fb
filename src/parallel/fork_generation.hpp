// parallel/fork_generation.hpp: how many forks this process descends from.
#pragma once

#include <cstdint>

namespace kestrane {

/// The number of forks this process descends from, raised in every forked
/// child before fork returns there. State made under an older count (a
/// generator's seed, a wait for the pool's workers) belongs to the parent.
std::uint64_t fork_generation() noexcept;

}  // namespace kestrane
