// tests/cpp/experiments/random_test.cpp: the per-thread generator's uniform reals and streams.
#include "parallel/random.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "experiments/orchestrator/magnitude_range.hpp"

namespace kestrane {
namespace {

// Checks the calling thread's generator: its unit reals, mapped through a MagnitudeRange, must
// stay inside the half-open interval and spread over it, and its raw 64-bit words must be balanced
// and differ between threads and after a reseed. The tests hold the generator by reference, so
// draws in one test advance the state the next one on that thread starts from. No seed is set
// here, so the checks are bounds and inequalities, not expected sequences.
TEST(RandomGenerator, UniformNeverReachesHighOnATinyRange) {
  // [1, next double above 1) holds only 1.0, yet 1 + u * width rounds up to
  // the excluded bound for about half of all u.
  const MagnitudeRange range = magnitude_range_or_fail(1.0, std::nextafter(1.0, 2.0));
  RandomGenerator& generator = thread_generator();
  for (int k = 0; k < 10000; ++k) ASSERT_EQ(range.at(generator.next_unit()), 1.0);
}

struct RangeCase {
  double low;
  double high;
};

class UniformBounds : public ::testing::TestWithParam<RangeCase> {};

TEST_P(UniformBounds, StaysInsideTheHalfOpenIntervalAndSpreadsOverIt) {
  const MagnitudeRange range = magnitude_range_or_fail(GetParam().low, GetParam().high);
  RandomGenerator& generator = thread_generator();
  double smallest = INFINITY;
  double largest = -INFINITY;
  for (int k = 0; k < 20000; ++k) {
    const double m = range.at(generator.next_unit());
    ASSERT_GE(m, range.low());
    ASSERT_LT(m, range.high());
    smallest = std::fmin(smallest, m);
    largest = std::fmax(largest, m);
  }
  // 20000 uniform draws leave less than 1% of the interval uncovered at
  // either end, except with negligible probability.
  EXPECT_LT(smallest, range.low() + 0.01 * range.width());
  EXPECT_GT(largest, range.high() - 0.01 * range.width());
}

// The 1% margin scales with the width: 1e-14 for [1e-12, 2e-12), while the last case has a width
// of 2e307, still finite.
INSTANTIATE_TEST_SUITE_P(Ranges, UniformBounds,
                         ::testing::Values(RangeCase{0.0, 1.0}, RangeCase{-2.0, -1.5},
                                           RangeCase{-1.0, 3.0}, RangeCase{1e-12, 2e-12},
                                           RangeCase{-1e307, 1e307}));

TEST(RandomGenerator, SignDrawIsAFairCoin) {
  RandomGenerator& generator = thread_generator();
  constexpr int kDraws = 200000;
  int below_half = 0;
  // Each comparison adds 0 or 1; 2^63 halves the 64-bit range, so this tests the draw's top bit.
  for (int k = 0; k < kDraws; ++k) below_half += generator.next_u64() < (std::uint64_t{1} << 63);
  // Standard deviation ~0.0011: a 1% band is ~9 standard deviations.
  EXPECT_NEAR(static_cast<double>(below_half) / kDraws, 0.5, 0.01);
}

TEST(RandomGenerator, ThreadsHaveTheirOwnStreams) {
  std::vector<std::uint64_t> here(8), there(8);
  RandomGenerator* there_address = nullptr;
  std::thread other([&] {
    there_address = &thread_generator();
    for (auto& d : there) d = thread_generator().next_u64();
  });
  // The other thread writes there and there_address without a lock, so they may be read only after
  // this join.
  other.join();
  for (auto& d : here) d = thread_generator().next_u64();
  EXPECT_NE(there_address, &thread_generator());
  EXPECT_NE(here, there);
}

TEST(RandomGenerator, ReseedStartsANewStream) {
  // Taken by value before reseed(), so it keeps the old state; a reference would follow the
  // reseeded generator.
  RandomGenerator copy = thread_generator();
  RandomGenerator& generator = thread_generator();
  generator.reseed();
  std::vector<std::uint64_t> a(4), b(4);
  for (auto& d : a) d = copy.next_u64();
  for (auto& d : b) d = generator.next_u64();
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kestrane
