// tests/cpp/core/simplex_check_test.cpp: the probability-vector check, entry formatting and vector display.
#include "math/simplex_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace kestrane {
namespace {

// Checks which vectors count as probability vectors, what a refusal says, and how single entries
// and whole vectors are written out. An accepted vector comes back in its own storage, while a
// refused one yields an error text that callers wrap in a context. That text is assembled from
// display_vector and format_entry, so a change in number formatting also changes the failure
// messages that other tests compare in full.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const std::string kPrefix = "v does not belong on the simplex. Last values : ";

// The tolerance pair brackets the cutoff: a sum of 1.0000005 passes and 1.000001 does not. A sum
// of 1 is not enough either, as (1.5, -0.5) is refused for its negative entry, while -0.0 does not
// count as negative.
struct AcceptCase {
  const char* name;
  std::vector<double> values;
  bool accepted;
};

class SimplexAcceptance : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(SimplexAcceptance, AcceptsOnlyProbabilityVectors) {
  const auto& c = GetParam();
  auto result = check_simplex(Vector::from_span(c.values));
  EXPECT_EQ(result.has_value(), c.accepted);
  // The owning check and the one on plain values must agree on every row of the table.
  EXPECT_EQ(check_on_simplex(c.values).has_value(), c.accepted);
  if (!c.accepted) EXPECT_EQ(result.error().rfind(kPrefix, 0), 0u) << result.error();
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimplexAcceptance,
    ::testing::Values(AcceptCase{"halves", {0.5, 0.5}, true}, AcceptCase{"one", {1.0}, true},
                      AcceptCase{"within_tolerance", {0.5, 0.5000005}, true},
                      AcceptCase{"beyond_tolerance", {0.5, 0.500001}, false},
                      AcceptCase{"negative_entry_sum_one", {1.5, -0.5}, false},
                      AcceptCase{"negative_zero", {-0.0, 1.0}, true},
                      AcceptCase{"nan_entry", {kNaN, 1.0}, false},
                      AcceptCase{"infinite_sum", {kInf, 0.0}, false},
                      AcceptCase{"empty", {}, false}, AcceptCase{"short_sum", {0.25, 0.25}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckSimplex, HandsBackTheSameStorage) {
  Vector v{0.25, 0.75};
  const double* storage = v.data();
  // The pointer was saved before the move. If the check copied the vector, the result would live
  // at another address.
  auto result = check_simplex(std::move(v));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result.value().data(), storage);
  EXPECT_EQ(result.value()[1], 0.75);
}

TEST(CheckSimplex, FailureMessageQuotesTheErrorText) {
  auto result = check_simplex(Vector{0.7, 0.5});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(context_message("x doesn't lie on the simplex", result.error()),
            "x doesn't lie on the simplex: \"v does not belong on the simplex. Last values : "
            "[0.7, 0.5], shape=[2], strides=[1], layout=CFcf (0xf), const ndim=1\"");
}

TEST(DisplayVector, ShowsNanEmptyAndEveryEntry) {
  EXPECT_EQ(check_simplex(Vector{0.5, kNaN}).error(),
            kPrefix + "[0.5, NaN], shape=[2], strides=[1], layout=CFcf (0xf), const ndim=1");
  EXPECT_EQ(check_simplex(Vector{}).error(),
            kPrefix + "[], shape=[0], strides=[0], layout=CFcf (0xf), const ndim=1");

  Vector long_vector(1000, 0.5);
  long_vector[999] = 0.25;
  const std::string text = display_vector(long_vector.span());
  // A thousand entries need 999 separators, and the shape, strides, layout and const parts add
  // four commas. The exact count proves that no entries are elided.
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 999 + 4);
  EXPECT_NE(text.find("0.5, 0.25], shape=[1000], strides=[1]"), std::string::npos);
  EXPECT_EQ(text.rfind("[0.5, 0.5, ", 0), 0u);
}

struct FormatCase {
  double value;
  const char* text;
};

class FormatEntry : public ::testing::TestWithParam<FormatCase> {};

// Plain decimals are used from 0.0001 up to just below 1e16, and exponents outside that range:
// 1e15 is written out, but 1e16 and 1e-5 are not. Whole numbers keep a trailing ".0", and the sign
// of a NaN is dropped.
TEST_P(FormatEntry, ShortestRoundTripForm) {
  const auto& c = GetParam();
  const std::string text = format_entry(c.value);
  EXPECT_EQ(text, c.text);
  // Reading back is checked for finite values only, since NaN never equals itself. The comparison
  // cannot tell -0.0 from 0.0, so the sign of zero rests on the text check above.
  if (std::isfinite(c.value)) EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value) << "must read back";
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatEntry,
    ::testing::Values(
        FormatCase{0.0, "0.0"}, FormatCase{-0.0, "-0.0"}, FormatCase{1.0, "1.0"},
        FormatCase{0.5, "0.5"}, FormatCase{1.0 / 3, "0.3333333333333333"},
        FormatCase{100.0, "100.0"}, FormatCase{-2.5, "-2.5"}, FormatCase{0.1, "0.1"},
        FormatCase{0.7, "0.7"}, FormatCase{123456.789, "123456.789"},
        FormatCase{1e-4, "0.0001"}, FormatCase{0.00012, "0.00012"},
        FormatCase{9999999999999998.0, "9999999999999998.0"}, FormatCase{1e15, "1000000000000000.0"},
        FormatCase{1e-5, "1e-5"}, FormatCase{0.00001, "1e-5"}, FormatCase{2.5e-7, "2.5e-7"},
        FormatCase{-1.5e-10, "-1.5e-10"}, FormatCase{1e16, "1e16"},
        FormatCase{1.2345e20, "1.2345e20"}, FormatCase{12345678901234567.0, "1.2345678901234568e16"},
        FormatCase{5e-324, "5e-324"}, FormatCase{1.7976931348623157e308, "1.7976931348623157e308"},
        FormatCase{kNaN, "NaN"}, FormatCase{-kNaN, "NaN"}, FormatCase{kInf, "inf"},
        FormatCase{-kInf, "-inf"}));

}  // namespace
}  // namespace kestrane
