// parallel/counter_random.hpp: Philox4x64-10, a counter-based generator whose draws are a pure function of (key, counter).
#pragma once

#include <array>
#include <cstdint>

namespace kestrane {

using PhiloxCounter = std::array<std::uint64_t, 4>;
using PhiloxKey = std::array<std::uint64_t, 2>;

/// One block of the Philox4x64 bijection with 10 rounds: four 64-bit outputs
/// of (counter, key). Each round multiplies counter words 0 and 2 by the
/// two round constants into 128-bit products and mixes the halves with
/// words 1 and 3 and the key; the key advances by the Weyl constants between
/// rounds. Pure and stateless, so any block can be computed on any thread.
PhiloxCounter philox4x64_10(const PhiloxCounter& counter, const PhiloxKey& key) noexcept;

/* The draws of one sample of a seeded study.
 *
 * Layout: key = (seed, 0); the block with counter (b, sample, 0, 0) is the
 * b-th block of the sample, b = 0, 1, 2, ...; its four outputs are used in
 * order (words 0 to 3), then block b + 1. So sample i's stream depends on
 * (seed, i) alone: not on the thread that draws it, nor on how the samples
 * are split between workers, processes or machines.
 *
 * (NumPy's Philox bit generator advances its counter before computing a
 * block: one set to counter (b - 1, i, 0, 0) and key (seed, 0) yields this
 * stream from block b on.) */
class SampleStream {
 public:
  SampleStream(std::uint64_t seed, std::uint64_t sample) noexcept
      : counter_{0, sample, 0, 0}, key_{seed, 0} {}

  /// The next 64-bit output.
  std::uint64_t next_u64() noexcept {
    if (used_ == 4) {
      block_ = philox4x64_10(counter_, key_);
      ++counter_[0];
      used_ = 0;
    }
    return block_[used_++];
  }
  /// Uniform on [0, 1) in steps of 2^-53, from the top 53 bits of one output.
  double next_unit() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

 private:
  PhiloxCounter counter_;
  PhiloxKey key_;
  PhiloxCounter block_{};
  unsigned used_ = 4;
};

}  // namespace kestrane
