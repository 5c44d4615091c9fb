// tests/cpp/experiments/magnitude_range_test.cpp: which magnitude ranges are accepted, and the refusal words.
#include "experiments/orchestrator/magnitude_range.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "math/failure.hpp"

namespace kestrane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct RangeCase {
  double low;
  double high;
  std::optional<RangeError> error;
};

class MagnitudeRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(MagnitudeRanges, AreAcceptedOrRefusedWithTheirKind) {
  const RangeCase& c = GetParam();
  const auto created = MagnitudeRange::create(c.low, c.high);
  if (c.error) {
    ASSERT_TRUE(std::holds_alternative<RangeError>(created));
    EXPECT_EQ(std::get<RangeError>(created), *c.error);
    try {
      magnitude_range_or_fail(c.low, c.high);
      FAIL() << "accepted";
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()),
                std::string("invalid magnitude range: ") + range_error_name(*c.error));
    }
  } else {
    ASSERT_TRUE(std::holds_alternative<MagnitudeRange>(created));
    const auto& range = std::get<MagnitudeRange>(created);
    EXPECT_EQ(range.low(), c.low);
    EXPECT_EQ(range.high(), c.high);
    EXPECT_EQ(range.width(), c.high - c.low);
    EXPECT_EQ(magnitude_range_or_fail(c.low, c.high).low(), c.low);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, MagnitudeRanges,
    ::testing::Values(RangeCase{0.0, 1.0, std::nullopt}, RangeCase{-1.0, 1.0, std::nullopt},
                      RangeCase{1.0, 1.0, RangeError::EmptyRange},
                      RangeCase{2.0, 1.0, RangeError::EmptyRange},
                      RangeCase{kNaN, 1.0, RangeError::EmptyRange},
                      RangeCase{0.0, kNaN, RangeError::EmptyRange},
                      RangeCase{-1e308, 1e308, RangeError::NonFinite},
                      RangeCase{-kInf, 0.0, RangeError::NonFinite},
                      RangeCase{0.0, kInf, RangeError::NonFinite}));

TEST(MagnitudeRanges, ErrorNamesAreTheFailureWords) {
  EXPECT_STREQ(range_error_name(RangeError::EmptyRange), "EmptyRange");
  EXPECT_STREQ(range_error_name(RangeError::NonFinite), "NonFinite");
}

}  // namespace
}  // namespace kestrane
