// math/block_cache.hpp: large storage blocks kept for reuse instead of going back to the system.
#pragma once

#include <chrono>
#include <cstddef>

namespace kestrane {

/* A run's histories are large and short-lived: a researcher runs, reads the
 * histories (each read a fresh copy), drops the result and runs again. Freed
 * blocks of a megabyte and more go back to the system, and the next run's
 * first write to each page costs a page fault and the zeroing of the page,
 * about 2 us per 4 KiB page on a virtual machine: more than the arithmetic
 * of a small game's step.
 *
 * So freed blocks of at least kCachedBlockBytes are kept, up to
 * kCacheCapacityBytes in all (the most recently freed first), and handed out
 * again for requests they can hold without wasting more than half of
 * themselves. A reused block is zeroed where the caller asks for zeros.
 * Blocks of that size are mappings of their own, outside malloc's heap, so
 * the bound holds for the memory the process keeps resident as well: a
 * block that is not kept goes back to the system when it is freed.
 *
 * The cache is memory held on purpose, so it can be handed back at once
 * (release_cached_blocks), and a kept block that no request has taken for
 * kCachedBlockIdleLimit goes back by itself: every acquire and release of a
 * large block first gives back the blocks idle that long, read against the
 * monotonic clock. No thread watches the cache; a process that stops
 * allocating keeps what it holds until it allocates again or asks.
 * Safe to call from any thread, and across fork. */

inline constexpr std::size_t kCachedBlockBytes = std::size_t{1} << 20;
inline constexpr std::size_t kCacheCapacityBytes = std::size_t{256} << 20;
inline constexpr std::chrono::seconds kCachedBlockIdleLimit{30};

/// Storage for n doubles (n >= 1), all +0.0 when `zeroed`, else
/// unspecified; nullptr when memory is refused. Release it with
/// release_block.
double* acquire_block(std::size_t n, bool zeroed) noexcept;

/// Returns storage from acquire_block (or nullptr, ignored) to the cache or
/// to the system.
void release_block(double* p) noexcept;

/// Gives every kept block back to the system; the bytes given back.
std::size_t release_cached_blocks() noexcept;

/// Gives back the kept blocks freed before `now - kCachedBlockIdleLimit`
/// (acquire_block and release_block do this with the clock's time); the
/// bytes given back. Tests pass the time they want.
std::size_t release_idle_blocks(std::chrono::steady_clock::time_point now) noexcept;

/// Bytes held in the cache now, for tests.
std::size_t cached_bytes() noexcept;

}  // namespace kestrane
