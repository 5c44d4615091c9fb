// tests/cpp/core/tiny_products_test.cpp: products and quotients that meet subnormals against the plain operations, bit for bit.
#include "math/tiny_products.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <utility>
#include <cstdint>
#include <limits>
#include <vector>

#include "fixed_stream.hpp"
#include "math/matrix_products.hpp"

namespace kestrane {
namespace {

/// A lane vector as wide as every target's plain vectors (the lanes' own
/// are eight wide, and the code is the same for any width).
using Pair = double __attribute__((vector_size(2 * sizeof(double))));

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

/// A multiplication and a division the compiler cannot fold or rewrite.
[[gnu::noinline]] double plain_product(double a, double b) { return a * b; }
[[gnu::noinline]] double plain_quotient(double a, double b) { return a / b; }

/// A subnormal of either sign with a random significand (every size of it).
double random_subnormal(FixedStream& s) {
  const std::uint64_t significand = (s.next() & 0x000fffffffffffff) >> (s.next() % 52);
  const std::uint64_t sign = s.next() & 0x8000000000000000;
  return std::bit_cast<double>(sign | (significand == 0 ? 1 : significand));
}

/* Factors of every kind beside a subnormal: any normal exponent up to and
 * past 2^900, significands that make |a| m land on and beside halfway
 * points (a in [1, 2) and m near 2^52 leave q a multiple of 1/2), results
 * on both sides of the smallest normal, zeros, and the factors that take
 * the plain multiplication (infinities, NaN, subnormals, 2^1000). */
double random_factor(FixedStream& s, std::uint64_t i) {
  const double sign = (s.next() & 1) != 0 ? -1.0 : 1.0;
  switch (i % 8) {
    case 0: return sign * (1.0 + s.unit());
    case 1: return sign * std::bit_cast<double>((s.next() % 1922 + 1) << 52 | (s.next() >> 12));
    case 2: return sign * (1.0 + static_cast<double>(s.next() % 16) / 16.0);
    case 3: return sign * (0.5 + s.unit()) * 0x1p-60;
    case 4: return sign * 0.0;
    case 5: return sign * (1.0 + s.unit()) * 0x1p899;
    case 6: return random_subnormal(s);
    default: {
      constexpr double kOthers[] = {std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN(), 0x1p1000,
                                    std::numeric_limits<double>::denorm_min()};
      return sign * kOthers[s.next() % 4];
    }
  }
}

TEST(TinyProducts, EveryProductWithASubnormalFactorIsThePlainOnes) {
  FixedStream s{20261216};
  std::uint64_t differences = 0;
  for (std::uint64_t i = 0; i < (std::uint64_t{1} << 22); ++i) {
    const double a = random_factor(s, i);
    const double b = i % 16 == 0 ? random_factor(s, i / 16) : random_subnormal(s);
    const double want = plain_product(a, b);
    double got;
    tiny_product(a, b, got);
    if (bits(got) != bits(want) && !(want != want && got != got)) {
      if (++differences < 10) {
        ADD_FAILURE() << std::hexfloat << a << " * " << b << ": " << got << " != " << want;
      }
    }
  }
  EXPECT_EQ(differences, 0u);
}

// Lane by lane, with normal, zero and subnormal factors side by side.
TEST(TinyProducts, LanesAreEachTheirOwnProduct) {
  FixedStream s{7};
  for (int round = 0; round < (1 << 18); ++round) {
    Pair a{}, b{};
    for (int l = 0; l < 2; ++l) {
      a[l] = random_factor(s, static_cast<std::uint64_t>(s.next() % 6));  // fit factors only
      const std::uint64_t kind = s.next() % 3;
      b[l] = kind == 0 ? random_subnormal(s) : kind == 1 ? s.unit() : 0.0;
    }
    Pair got;
    tiny_product(a, b, got);
    for (int l = 0; l < 2; ++l) {
      ASSERT_EQ(bits(got[l]), bits(plain_product(a[l], b[l])))
          << std::hexfloat << a[l] << " * " << b[l];
    }
  }
}

// Either factor may be the subnormal one.
TEST(TinyProducts, EitherFactorMayBeTheSubnormalOne) {
  FixedStream s{13};
  for (int round = 0; round < (1 << 18); ++round) {
    Pair a{}, b{};
    for (int l = 0; l < 2; ++l) {
      a[l] = random_factor(s, s.next() % 6);
      b[l] = s.next() % 2 == 0 ? random_subnormal(s) : s.unit();
      if (s.next() % 2 == 0) {
        const double first = a[l];
        a[l] = b[l];
        b[l] = first;
      }
    }
    Pair got;
    tiny_product_of_either(a, b, got);
    for (int l = 0; l < 2; ++l) {
      ASSERT_EQ(bits(got[l]), bits(plain_product(a[l], b[l])))
          << std::hexfloat << a[l] << " * " << b[l];
    }
  }
}

/* Dividends of every tiny kind: subnormals of any size; significands
 * t near 2^51 s, where t / s rounded to 53 bits is a multiple of 1/2 half
 * the time, and so lands on halfway points that the exact quotient is not
 * on (or, with s = 2, is on); normal ones below 2^-1000 and just above it;
 * zeros; and dividends that divide as ever (large, infinite, NaN). */
double random_dividend(FixedStream& s, std::uint64_t i, double divisor) {
  const double sign = (s.next() & 1) != 0 ? -1.0 : 1.0;
  switch (i % 6) {
    case 0: return random_subnormal(s);
    case 1: {
      const auto t = static_cast<std::uint64_t>(0x1p51 * divisor) + s.next() % 4096 - 2048;
      return sign * std::bit_cast<double>(t & 0x000fffffffffffff);
    }
    case 2: return sign * (1.0 + s.unit()) * std::ldexp(1.0, -1022 + static_cast<int>(s.next() % 23));
    case 3: return sign * (s.next() % 2 == 0 ? 0.0 : (1.0 + s.unit()) * 0x1p-1000);
    case 4: return sign * (1.0 + s.unit()) * 0x1p-1001;
    default: {
      constexpr double kOthers[] = {0.5, std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN(), 0x1p-999};
      return sign * kOthers[s.next() % 4];
    }
  }
}

/// Divisors: sums of weights (about 1 to 20, and 2 exactly), the ends of
/// the range handled, and those outside it.
double random_divisor(FixedStream& s, std::uint64_t i) {
  switch (i % 5) {
    case 0: return 1.0 + 19.0 * s.unit();
    case 1: return 1.0 + s.unit();
    case 2: return 2.0;
    case 3: {
      constexpr double kEnds[] = {0x1p-20, 0x1.fffffffffffffp899, 0x1p900, 0x1.fffffffffffffp-21};
      return kEnds[s.next() % 4] * (1.0 + s.unit() * 0x1p-40);
    }
    default: {
      constexpr double kOthers[] = {-1.5, 0.0, -0.0, std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN(), 0x1p950, 0x1p-40};
      return kOthers[s.next() % 8];
    }
  }
}

TEST(TinyQuotients, EveryQuotientIsThePlainOne) {
  FixedStream s{4};
  std::uint64_t differences = 0;
  for (std::uint64_t i = 0; i < (std::uint64_t{1} << 22); ++i) {
    const double divisor = random_divisor(s, i / 6);
    const double v = random_dividend(s, i, divisor);
    const double want = plain_quotient(v, divisor);
    double got;
    tiny_quotient(v, divisor, got);
    if (bits(got) != bits(want) && !(want != want && got != got)) {
      if (++differences < 10) {
        ADD_FAILURE() << std::hexfloat << v << " / " << divisor << ": " << got << " != " << want;
      }
    }
  }
  EXPECT_EQ(differences, 0u);
}

TEST(TinyQuotients, LanesAreEachTheirOwnQuotient) {
  FixedStream s{5};
  for (int round = 0; round < (1 << 18); ++round) {
    Pair v{}, divisor{};
    for (int l = 0; l < 2; ++l) {
      divisor[l] = random_divisor(s, s.next() % 3);
      v[l] = random_dividend(s, s.next(), divisor[l]);
    }
    Pair got;
    tiny_quotient(v, divisor, got);
    for (int l = 0; l < 2; ++l) {
      ASSERT_EQ(bits(got[l]), bits(plain_quotient(v[l], divisor[l])))
          << std::hexfloat << v[l] << " / " << divisor[l];
    }
  }
}

TEST(TinyProducts, SubnormalsAreFound) {
  EXPECT_TRUE(is_subnormal(std::numeric_limits<double>::denorm_min()));
  EXPECT_TRUE(is_subnormal(-0x0.fffffffffffffp-1022));  // the largest
  for (const double v : {0.0, -0.0, 0x1p-1022, 1.0, std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(is_subnormal(v)) << v;
  }
  const std::vector<double> v = {0.5, 0.0, 0x1p-1070, 0.5};
  EXPECT_TRUE(any_subnormal(v.data(), v.size()));
  EXPECT_FALSE(any_subnormal(v.data(), 2));
}

// The short-row products of strategies with subnormal entries: the order's
// plain products and sums, written out, for shapes up to the small kernel's
// widest.
TEST(TinyProducts, ShortRowProductsOfCollapsedStrategiesKeepTheirBits) {
  FixedStream s{11};
  for (const auto [r, c] : {std::pair{2, 2}, std::pair{3, 3}, std::pair{2, 7}, std::pair{10, 10},
                            std::pair{15, 15}, std::pair{9, 4}}) {
    for (int round = 0; round < 200; ++round) {
      std::vector<double> a(r * c), x(r), y(c), gx(r), gy(c);
      for (double& e : a) e = s.symmetric() * (round % 3 == 0 ? 0x1p40 : 1.0);
      for (double& e : x) e = s.next() % 3 == 0 ? random_subnormal(s) : s.unit();
      for (double& e : y) {
        e = s.next() % 3 == 0 ? random_subnormal(s) : s.next() % 4 == 0 ? 0.0 : s.unit();
      }
      small_matrix_products(a.data(), r, c, x.data(), y.data(), gx.data(), gy.data());
      for (int i = 0; i < r; ++i) {
        double sum = 0.0;
        for (int j = 0; j < c; ++j) sum = sum + plain_product(a[i * c + j], y[j]);
        ASSERT_EQ(bits(gx[i]), bits(0.0 + sum)) << r << " x " << c << " row " << i;
      }
      for (int j = 0; j < c; ++j) {
        double sum = 0.0 + plain_product(x[0], a[j]);
        for (int i = 1; i < r; ++i) sum = sum + plain_product(x[i], a[i * c + j]);
        ASSERT_EQ(bits(gy[j]), bits(-sum)) << r << " x " << c << " column " << j;
      }
    }
  }
}

}  // namespace
}  // namespace kestrane
