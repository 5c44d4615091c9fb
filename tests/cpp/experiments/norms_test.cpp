// tests/cpp/experiments/norms_test.cpp: the three matrix norms, their NaN and empty-matrix rules, and their names.
#include "experiments/orchestrator/norms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kestrane {
namespace {

// Measures small matrices with three norms, each called directly and through the function that
// norm_function returns for its kind, so a wrong mapping shows up as a wrong value. The norms read
// through a MatrixView, which borrows the entries and walks them by byte strides. The table holds
// ordinary shapes as well as empty and NaN matrices, and further tests cover unusual strides and
// name parsing.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct NormCase {
  std::string name;
  std::size_t rows;
  std::size_t cols;
  std::vector<double> entries;  // row by row
  double max;
  double infinity;
  double frobenius;
};

// Strides are in bytes: a 1 x 3 case has a row stride of 24 and a column stride of 8. The view
// owns nothing, so the case must outlive it.
MatrixView view_of(const NormCase& c) {
  return MatrixView{reinterpret_cast<const char*>(c.entries.data()), c.rows, c.cols,
                    static_cast<std::ptrdiff_t>(c.cols * sizeof(double)), sizeof(double)};
}

/// Equal as numbers, both NaN, or the same zero (the sign of -0.0 matters).
void expect_same(double actual, double expected) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << actual;
  } else if (expected == 0.0 || std::isinf(expected)) {
    EXPECT_EQ(actual, expected);
    // 0.0 and -0.0 compare equal, so only the sign bit tells them apart.
    EXPECT_EQ(std::signbit(actual), std::signbit(expected)) << actual;
  } else {
    // The tolerance is relative, which is why an expected zero is handled above: it would leave no
    // room at all.
    EXPECT_NEAR(actual, expected, 1e-15 * std::fabs(expected));
  }
}

class Norms : public ::testing::TestWithParam<NormCase> {};

TEST_P(Norms, MatchTheTable) {
  const NormCase& c = GetParam();
  const MatrixView m = view_of(c);
  expect_same(max_norm(m), c.max);
  expect_same(infinity_norm(m), c.infinity);
  expect_same(frobenius_norm(m), c.frobenius);
  expect_same(norm_function(NormKind::Max)(m), c.max);
  expect_same(norm_function(NormKind::Infinity)(m), c.infinity);
  expect_same(norm_function(NormKind::Frobenius)(m), c.frobenius);
}

// The infinity norm is the largest row sum of absolute values: 5 for the wide row, 2 for the same
// entries as a column. Without rows it is -inf, and with rows but no columns it is -0.0. A NaN
// spoils its whole row sum but only its own entry for the max norm, so every_row_nan gives -inf
// for the one and 9 for the other. The Frobenius norm becomes NaN.
INSTANTIATE_TEST_SUITE_P(
    Matrices, Norms,
    ::testing::Values(
        NormCase{"example", 2, 2, {-0.3, 0.2, 0.1, -0.25}, 0.3, 0.5, 0.45},
        NormCase{"one_by_one", 1, 1, {-2.0}, 2.0, 2.0, 2.0},
        NormCase{"wide", 1, 3, {1.0, -2.0, 2.0}, 2.0, 5.0, 3.0},
        NormCase{"tall", 3, 1, {1.0, -2.0, 2.0}, 2.0, 2.0, 3.0},
        NormCase{"no_rows_no_cols", 0, 0, {}, -kInf, -kInf, 0.0},
        NormCase{"rows_without_cols", 2, 0, {}, -kInf, -0.0, 0.0},
        NormCase{"nan_row_skipped", 2, 2, {kNaN, 1.0, 2.0, -3.0}, 3.0, 5.0, kNaN},
        NormCase{"every_row_nan", 2, 2, {kNaN, 9.0, 1.0, kNaN}, 9.0, -kInf, kNaN},
        NormCase{"all_nan", 1, 2, {kNaN, kNaN}, -kInf, -kInf, kNaN}),
    [](const auto& info) { return info.param.name; });

TEST(Norms, ReadThroughTheViewsStrides) {
  // The transposed view of (1 2; 3 4) is (1 3; 2 4): row sums 4 and 6.
  const std::vector<double> entries{1.0, 2.0, 3.0, 4.0};
  // One double down and two doubles across: entry (0, 1) is read 16 bytes in and is 3. Ignoring
  // the strides would give 3 + 4 = 7 instead of 6.
  const MatrixView transposed{reinterpret_cast<const char*>(entries.data()), 2, 2,
                              sizeof(double), 2 * sizeof(double)};
  EXPECT_EQ(infinity_norm(transposed), 6.0);
  // A reversed view (negative strides) from the last entry: rows (4 3; 2 1).
  const MatrixView reversed{reinterpret_cast<const char*>(entries.data() + 3), 2, 2,
                            -2 * static_cast<std::ptrdiff_t>(sizeof(double)),
                            -static_cast<std::ptrdiff_t>(sizeof(double))};
  // The first row is read backwards from the last entry, 4 + 3 = 7.
  EXPECT_EQ(infinity_norm(reversed), 7.0);
  EXPECT_EQ(max_norm(reversed), 4.0);
}

struct NameCase {
  const char* name;
  std::optional<NormKind> kind;
};

class NormNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(NormNames, AreComparedExactly) {
  // Both sides are optionals, so a refused name passes only if the parser returns an empty one.
  EXPECT_EQ(parse_norm_kind(GetParam().name), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NormNames,
    ::testing::Values(NameCase{"max", NormKind::Max}, NameCase{"infinity", NormKind::Infinity},
                      NameCase{"frobenius", NormKind::Frobenius}, NameCase{" max", std::nullopt},
                      NameCase{"max ", std::nullopt}, NameCase{"MAX", std::nullopt},
                      NameCase{"", std::nullopt}, NameCase{"inf", std::nullopt},
                      NameCase{"l2", std::nullopt}));

}  // namespace
}  // namespace kestrane
