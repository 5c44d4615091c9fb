// tests/cpp/core/array_test.cpp: zeroed storage of Vectors and Matrices, short and long, and copies of matrix stacks.
#include "math/array.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace kestrane {
namespace {

// A short block, and blocks large enough for calloc to map them fresh (one
// of them not a whole number of pages).
class ZeroedStorage : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ZeroedStorage, StartsZeroAndHoldsWritesAtBothEnds) {
  const std::size_t n = GetParam();
  Vector v(n);
  ASSERT_EQ(v.size(), n);
  EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](double e) { return e == 0.0; }));
  v[0] = 1.5;
  v[n - 1] = -2.5;
  EXPECT_EQ(v[0], 1.5);
  EXPECT_EQ(v[n - 1], -2.5);

  Matrix m(n / 3, 3);
  EXPECT_TRUE(std::all_of(m.flat().begin(), m.flat().end(), [](double e) { return e == 0.0; }));
  m(n / 3 - 1, 2) = 4.0;
  EXPECT_EQ(m.flat().back(), 4.0);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ZeroedStorage,
                         ::testing::Values(std::size_t{3}, std::size_t{1} << 16,
                                           (std::size_t{3} << 20) + 17));

struct StackCase {
  const char* name;
  std::size_t count, rows, cols;
  bool reversed;  // the stack read backwards, through negative strides
};

class StackCopy : public ::testing::TestWithParam<StackCase> {};

TEST_P(StackCopy, HoldsEveryEntryAndOutlivesTheSource) {
  const StackCase c = GetParam();
  const std::size_t size = c.count * c.rows * c.cols;
  std::vector<double> source(size);
  for (std::size_t i = 0; i < size; ++i) source[i] = static_cast<double>(i) + 0.25;
  const auto d = static_cast<std::ptrdiff_t>(sizeof(double));
  const auto cols = static_cast<std::ptrdiff_t>(c.cols);
  const auto rows = static_cast<std::ptrdiff_t>(c.rows);
  MatrixStackView view{reinterpret_cast<const char*>(source.data()), c.count, rows * cols * d,
                       MatrixView{nullptr, c.rows, c.cols, cols * d, d}};
  if (c.reversed && size > 0) {
    // Entry (k, i, j) read from the mirrored position.
    view.origin = reinterpret_cast<const char*>(source.data() + size - 1);
    view.stride = -view.stride;
    view.first.row_stride = -view.first.row_stride;
    view.first.col_stride = -view.first.col_stride;
  }
  view.first.origin = view.origin;
  std::vector<double> expected;
  for (std::size_t k = 0; k < c.count; ++k) {
    for (std::size_t i = 0; i < c.rows; ++i) {
      for (std::size_t j = 0; j < c.cols; ++j) expected.push_back(view.at(k).at(i, j));
    }
  }

  const MatrixStack copy = MatrixStack::copy_of(view);
  std::fill(source.begin(), source.end(), -1.0);  // the copy no longer depends on it
  const MatrixStackView copied = copy.view();
  ASSERT_EQ(copied.count, c.count);
  ASSERT_EQ(copied.first.rows, c.rows);
  ASSERT_EQ(copied.first.cols, c.cols);
  std::vector<double> seen;
  for (std::size_t k = 0; k < c.count; ++k) {
    for (std::size_t i = 0; i < c.rows; ++i) {
      for (std::size_t j = 0; j < c.cols; ++j) seen.push_back(copied.at(k).at(i, j));
    }
  }
  EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, StackCopy,
    ::testing::Values(StackCase{"games", 5, 2, 2, false}, StackCase{"reversed", 4, 2, 3, true},
                      StackCase{"one", 1, 3, 1, false}, StackCase{"none", 0, 2, 2, false},
                      StackCase{"no_columns", 7, 2, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A history grown row by row, from a short block to ones large enough to
// be mappings of their own, keeps every row appended before each move.
TEST(GrowingVector, ReserveKeepsTheValuesAppendedBefore) {
  Vector history;
  std::vector<double> expected;
  const double row[3] = {0.25, -1.0, 3.5};
  for (std::size_t k = 0; k < 200'000; ++k) {
    if (history.size() + 3 > history.capacity()) {
      const std::size_t before = history.capacity();
      history.reserve(std::max<std::size_t>(48, 2 * before));
      ASSERT_GE(history.capacity(), 2 * before);
      ASSERT_EQ(history.size(), expected.size());
    }
    const double shifted[3] = {row[0] + static_cast<double>(k), row[1], row[2] * static_cast<double>(k)};
    history.append_within_capacity(shifted);
    expected.insert(expected.end(), shifted, shifted + 3);
  }
  ASSERT_EQ(history.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), history.begin()));
  const std::size_t held = history.capacity();
  history.reserve(held / 2);  // never shrinks
  EXPECT_EQ(history.capacity(), held);
}

}  // namespace
}  // namespace kestrane
