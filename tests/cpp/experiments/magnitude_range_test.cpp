// tests/cpp/experiments/magnitude_range_test.cpp: which magnitude ranges are accepted, and the refusal words.
#include "experiments/orchestrator/magnitude_range.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "math/failure.hpp"

namespace kestrane {
namespace {

// Sends each pair of bounds through both ways of building a range and requires them to agree. The
// create call returns its refusal word as an error, while magnitude_range_or_fail throws a Failure
// with the same word behind a fixed prefix. An accepted range must hand back its bounds unchanged.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct RangeCase {
  double low;
  double high;
  const char* error;  // the refusal word, or null for an accepted range
};

class MagnitudeRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(MagnitudeRanges, AreAcceptedOrRefusedWithTheirKind) {
  const RangeCase& c = GetParam();
  const auto created = MagnitudeRange::create(c.low, c.high);
  // A null word marks an accepted pair, so this one test covers both outcomes.
  if (c.error) {
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), c.error);
    try {
      magnitude_range_or_fail(c.low, c.high);
      FAIL() << "accepted";
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()),
                std::string("invalid magnitude range: ") + c.error);
    }
  } else {
    ASSERT_TRUE(created.has_value());
    const auto& range = created.value();
    EXPECT_EQ(range.low(), c.low);
    EXPECT_EQ(range.high(), c.high);
    EXPECT_EQ(range.width(), c.high - c.low);
    EXPECT_EQ(magnitude_range_or_fail(c.low, c.high).low(), c.low);
  }
}

// Equal, reversed and NaN bounds are all EmptyRange, as low < high is false for each. NonFinite
// also covers finite bounds whose width overflows: 1e308 - (-1e308) exceeds the largest double and
// becomes infinity.
INSTANTIATE_TEST_SUITE_P(
    Bounds, MagnitudeRanges,
    ::testing::Values(RangeCase{0.0, 1.0, nullptr}, RangeCase{-1.0, 1.0, nullptr},
                      RangeCase{1.0, 1.0, "EmptyRange"},
                      RangeCase{2.0, 1.0, "EmptyRange"},
                      RangeCase{kNaN, 1.0, "EmptyRange"},
                      RangeCase{0.0, kNaN, "EmptyRange"},
                      RangeCase{-1e308, 1e308, "NonFinite"},
                      RangeCase{-kInf, 0.0, "NonFinite"},
                      RangeCase{0.0, kInf, "NonFinite"}));

}  // namespace
}  // namespace kestrane
