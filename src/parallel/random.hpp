// parallel/random.hpp: per-thread random generators seeded by the OS, fresh after fork.
#pragma once

#include <cstdint>

namespace kestrane {

/// A small fast generator (xoshiro256**), one per thread, seeded from the
/// operating system's entropy on first use and again in a forked child, so
/// that parent and child never draw the same numbers.
class RandomGenerator {
 public:
  /// Uniform 64-bit unsigned integer.
  std::uint64_t next_u64() noexcept;
  /// Uniform on [0, 1) in steps of 2^-53, from the top 53 bits of one draw.
  double next_unit() noexcept;

  void reseed();

 private:
  std::uint64_t state_[4] = {};
  std::uint64_t fork_generation_ = ~std::uint64_t{0};
  friend RandomGenerator& thread_generator();
};

/// The calling thread's generator (reseeded first if this process was forked
/// since it was last seeded).
RandomGenerator& thread_generator();

}  // namespace kestrane
