// tests/cpp/core/exp_table_test.cpp: the checked-in table of 2^(j/128) against a double-double construction of its own.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "math/exact_exp.hpp"

namespace kestrane {
namespace {

/* The table as the exp once built it at start-up, independently of the
 * script's exact arithmetic: 2^(j/128) as the product of 2^(2^b/128) over
 * the bits b of j, those factors by repeated double-double square roots of
 * 2. The written table must equal it bit for bit, so the exp's decisions,
 * and so its bits, are those it always had. */
struct DoubleDouble {
  double hi;
  double lo;
};

DoubleDouble normalised(double hi, double lo) {
  const double sum = hi + lo;
  return {sum, lo - (sum - hi)};
}

DoubleDouble times(DoubleDouble a, DoubleDouble b) {
  const double p = a.hi * b.hi;
  const double error = std::fma(a.hi, b.hi, -p);
  return normalised(p, error + (a.hi * b.lo + a.lo * b.hi));
}

DoubleDouble square_root(DoubleDouble a) {
  const double s = std::sqrt(a.hi);
  const double residual = std::fma(-s, s, a.hi) + a.lo;
  return normalised(s, residual / (2.0 * s));
}

DoubleDouble constructed_entry(std::size_t j) {
  DoubleDouble factor[ExpTable::kBits];
  DoubleDouble root{2.0, 0.0};
  for (int b = ExpTable::kBits - 1; b >= 0; --b) {
    root = square_root(root);
    factor[b] = root;
  }
  DoubleDouble value{1.0, 0.0};
  for (int b = 0; b < ExpTable::kBits; ++b) {
    if ((j >> b) & 1) value = times(value, factor[b]);
  }
  return value;
}

TEST(ExpTable, EqualsTheDoubleDoubleConstructionBitForBit) {
  for (std::size_t j = 0; j < ExpTable::kSize; ++j) {
    const DoubleDouble expected = constructed_entry(j);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(kExpTable.hi[j]), std::bit_cast<std::uint64_t>(expected.hi))
        << "hi[" << j << "]";
    EXPECT_EQ(std::bit_cast<std::uint64_t>(kExpTable.lo[j]), std::bit_cast<std::uint64_t>(expected.lo))
        << "lo[" << j << "]";
  }
}

TEST(ExpTable, HoldsHalfwayPowersExactlyWhereTheyAreExact) {
  // 2^(0/128) is 1 with nothing left over, and every hi lies in [1, 2).
  EXPECT_EQ(kExpTable.hi[0], 1.0);
  EXPECT_EQ(kExpTable.lo[0], 0.0);
  for (std::size_t j = 1; j < ExpTable::kSize; ++j) {
    EXPECT_GT(kExpTable.hi[j], kExpTable.hi[j - 1]) << j;
    EXPECT_LT(kExpTable.hi[j], 2.0) << j;
    // lo is at most half an ulp of hi (2^-53 in [1, 2)).
    EXPECT_LE(std::fabs(kExpTable.lo[j]), 0x1p-53) << j;
  }
}

}  // namespace
}  // namespace kestrane
