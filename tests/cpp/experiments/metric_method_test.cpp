// tests/cpp/experiments/metric_method_test.cpp: metric names, the tail rule and the three reductions.
#include "experiments/metrics/metric_method.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "math/failure.hpp"

namespace kestrane {
namespace {

// Reduces small gap histories to one number and compares it with values worked out by hand. A
// method comes either directly as a variant alternative or from a parsed name, and compute_metric
// applies it to the history. MaxLast and VarLast look at a tail set by their cutoff, while
// TotalVar takes the whole history. The tables fix the edges: empty tails, NaN entries, odd
// cutoffs, and tail starts beyond the history, which throw.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct TailCase {
  std::size_t k;
  std::size_t tail_length;
};

class TailAtDefaultCutoff : public ::testing::TestWithParam<TailCase> {};

// Because the gaps fall strictly, the maximum reveals where the tail starts, and no access to the
// tail itself is needed.
TEST_P(TailAtDefaultCutoff, HasTheExpectedLength) {
  // g_i = K - i, so the largest entry of the tail is K - start, its length.
  const std::size_t k = GetParam().k;
  std::vector<double> gaps(k);
  for (std::size_t i = 0; i < k; ++i) gaps[i] = static_cast<double>(k - i);
  EXPECT_EQ(compute_metric(gaps, MaxLast{0.1}), static_cast<double>(GetParam().tail_length));
}

// The lengths are a tenth of K rounded up: 20 gives 2, but 21 gives 3, and even a single entry
// keeps a tail of 1.
INSTANTIATE_TEST_SUITE_P(Lengths, TailAtDefaultCutoff,
                         ::testing::Values(TailCase{1, 1}, TailCase{5, 1}, TailCase{10, 1},
                                           TailCase{11, 2}, TailCase{20, 2}, TailCase{21, 3},
                                           TailCase{100, 10}, TailCase{101, 11},
                                           TailCase{1000, 100}));

struct MetricCase {
  std::string name;
  std::vector<double> gaps;
  MetricMethod method;
  double expected;
};

class Metrics : public ::testing::TestWithParam<MetricCase> {};

TEST_P(Metrics, ReduceAHistoryToItsValue) {
  const MetricCase& c = GetParam();
  const double value = compute_metric(c.gaps, c.method);
  // NaN equals nothing, itself included, so an expected NaN needs its own branch.
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(value)) << value;
  } else {
    // This allows a few units in the last place, for values such as 8/3, and still matches equal
    // infinities.
    EXPECT_DOUBLE_EQ(value, c.expected);
  }
}

// The rows agree with a tail that starts at (1 - cutoff) * K rounded down, and a NaN cutoff takes
// the whole history. An empty tail gives -inf for the maximum and 0 for the variance. The variance
// divides by the count: 5, 1, 3 has mean 3 and squared deviations 4 + 4 + 0, hence 8/3. The total
// sums absolute changes: 1, 3, 2 gives 2 + 1 = 3. The maximum skips NaN, while the other two pass
// it on.
INSTANTIATE_TEST_SUITE_P(
    Cases, Metrics,
    ::testing::Values(
        MetricCase{"max_cutoff_zero_empty_tail", {3, 2, 1}, MaxLast{0.0}, -kInf},
        MetricCase{"var_cutoff_zero_empty_tail", {3, 2, 1}, VarLast{0.0}, 0.0},
        MetricCase{"max_cutoff_one_whole", {3, 2, 1}, MaxLast{1.0}, 3.0},
        MetricCase{"max_cutoff_above_one_whole", {3, 2, 1}, MaxLast{1.5}, 3.0},
        MetricCase{"max_cutoff_nan_whole", {3, 2, 1}, MaxLast{kNaN}, 3.0},
        MetricCase{"var_cutoff_nan_whole", {5, 1, 3}, VarLast{kNaN}, 8.0 / 3.0},
        MetricCase{"max_empty", {}, MaxLast{0.1}, -kInf},
        MetricCase{"var_empty", {}, VarLast{0.1}, 0.0},
        MetricCase{"total_empty", {}, TotalVar{}, 0.0},
        MetricCase{"max_one", {0.25}, MaxLast{0.3}, 0.25},
        MetricCase{"var_one", {0.25}, VarLast{1.0}, 0.0},
        MetricCase{"total_one", {0.25}, TotalVar{}, 0.0},
        MetricCase{"total_var", {1, 3, 2}, TotalVar{}, 3.0},
        MetricCase{"var_population", {5, 1, 3}, VarLast{1.0}, 8.0 / 3.0},
        MetricCase{"max_half", {9, 1, 2, 3}, MaxLast{0.5}, 3.0},
        MetricCase{"max_skips_nan", {1, kNaN, 0.5}, MaxLast{1.0}, 1.0},
        MetricCase{"max_all_nan_tail", {1, kNaN}, MaxLast{0.5}, -kInf},
        MetricCase{"var_nan", {1, kNaN, 0.5}, VarLast{1.0}, kNaN},
        MetricCase{"total_nan", {1, kNaN, 0.5}, TotalVar{}, kNaN},
        MetricCase{"negative_cutoff_one_entry", {7}, MaxLast{-0.5}, -kInf},
        MetricCase{"infinite_cutoff_empty", {}, MaxLast{-kInf}, -kInf}),
    [](const auto& info) { return info.param.name; });

struct FailingCase {
  std::string name;
  std::vector<double> gaps;
  MetricMethod method;
};

class MetricFailures : public ::testing::TestWithParam<FailingCase> {};

TEST_P(MetricFailures, TailStartBeyondTheHistoryFails) {
  EXPECT_THROW(compute_metric(GetParam().gaps, GetParam().method), Failure);
}

// With cutoff -0.5, two entries put the start at 1.5 * 2 = 3, past the end, so the call fails. One
// entry gives 1.5, rounded down to 1, which is just the end: that is the accepted empty tail in
// the table above.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetricFailures,
    ::testing::Values(FailingCase{"max_two_entries", {1, 2}, MaxLast{-0.5}},
                      FailingCase{"var_two_entries", {1, 2}, VarLast{-0.5}},
                      FailingCase{"saturated_start", {1}, MaxLast{-kInf}}),
    [](const auto& info) { return info.param.name; });

TEST(MetricFailures, TotalVarIgnoresTheCutoffRule) {
  // A tail rule that would fail does not concern TotalVar: it has no cutoff.
  EXPECT_EQ(compute_metric(std::vector<double>{1, 2}, TotalVar{}), 1.0);
}

struct NameCase {
  const char* name;
  // Tied to the order of the alternatives in MetricMethod: reordering them changes the numbers
  // expected here.
  int kind;  // variant index, -1 for none
};

class MetricNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(MetricNames, AreComparedExactlyAndKeepTheCutoff) {
  const auto parsed = parse_metric_method(GetParam().name, 0.25);
  if (GetParam().kind < 0) {
    EXPECT_FALSE(parsed.has_value());
    // A refused name leaves nothing to dereference, so the checks below must not run.
    return;
  }
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(static_cast<int>(parsed->index()), GetParam().kind);
  // Only the alternative that is held gets its cutoff checked; TotalVar matches neither line.
  if (const auto* m = std::get_if<MaxLast>(&*parsed)) EXPECT_EQ(m->cutoff, 0.25);
  if (const auto* v = std::get_if<VarLast>(&*parsed)) EXPECT_EQ(v->cutoff, 0.25);
}

// The suffix _10 is a fixed part of two accepted names, not a number that is parsed, so max_last_5
// is refused. Spaces and case count too.
INSTANTIATE_TEST_SUITE_P(Names, MetricNames,
                         ::testing::Values(NameCase{"max_last", 0}, NameCase{"max_last_10", 0},
                                           NameCase{"var_last", 1}, NameCase{"var_last_10", 1},
                                           NameCase{"total_var", 2}, NameCase{" max_last", -1},
                                           NameCase{"MAX_LAST", -1}, NameCase{"max_last_5", -1},
                                           NameCase{"", -1}, NameCase{"total", -1}));

TEST(MetricNames, TenSuffixUsesTheCallersCutoff) {
  const std::vector<double> gaps{9, 8, 1, 2};
  const auto with_suffix = parse_metric_method("max_last_10", 0.5);
  const auto without = parse_metric_method("max_last", 0.5);
  ASSERT_TRUE(with_suffix && without);
  EXPECT_EQ(compute_metric(gaps, *with_suffix), 2.0);
  EXPECT_EQ(compute_metric(gaps, *without), 2.0);
}

}  // namespace
}  // namespace kestrane
