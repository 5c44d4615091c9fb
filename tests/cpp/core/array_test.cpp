// tests/cpp/core/array_test.cpp: zeroed storage of Vectors and Matrices, short and long.
#include "math/array.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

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

}  // namespace
}  // namespace kestrane
