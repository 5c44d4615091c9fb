// tests/cpp/core/matrix_products_test.cpp: every product kernel on every CPU path, against the two orders of the sums.
#include "math/matrix_products.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cpu_paths.hpp"

namespace kestrane {
namespace {

struct Products {
  std::vector<double> gx, gy;
};

/// An r x c game whose sums round differently in different orders: entries
/// and strategies of mixed signs and magnitudes, with signed zeros among them.
struct Operands {
  std::vector<double> a, x, y;
  Operands(std::size_t r, std::size_t c) : a(r * c), x(r), y(c) {
    for (std::size_t k = 0; k < r * c; ++k) {
      a[k] = std::sin(static_cast<double>(5 * k + 3)) * std::exp2(static_cast<double>(k % 7) - 3.0);
      if (k % 11 == 4) a[k] = -0.0;
    }
    for (std::size_t i = 0; i < r; ++i) x[i] = std::cos(static_cast<double>(i) + 0.25) / 3.0;
    for (std::size_t j = 0; j < c; ++j) y[j] = std::sin(static_cast<double>(2 * j) + 1.0) / 7.0;
    if (r > 2) x[1] = -0.0;
  }
};

using Kernel = void (*)(const double*, std::size_t, std::size_t, const double*, const double*,
                        double*, double*);

Products run(Kernel kernel, const Operands& o, std::size_t r, std::size_t c) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  Products p{std::vector<double>(r, kNaN), std::vector<double>(c, kNaN)};
  kernel(o.a.data(), r, c, o.x.data(), o.y.data(), p.gx.data(), p.gy.data());
  return p;
}

std::vector<std::uint64_t> bits(const std::vector<double>& v) {
  std::vector<std::uint64_t> out;
  for (const double e : v) out.push_back(std::bit_cast<std::uint64_t>(e));
  return out;
}

/// The short-row order written out: each product rounded, then each sum.
Products short_row_order(const Operands& o, std::size_t r, std::size_t c) {
  Products p{std::vector<double>(r), std::vector<double>(c)};
  for (std::size_t i = 0; i < r; ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < c; ++j) sum = sum + o.a[i * c + j] * o.y[j];
    p.gx[i] = 0.0 + sum;
  }
  for (std::size_t j = 0; j < c; ++j) {
    double sum = 0.0 + o.x[0] * o.a[j];
    for (std::size_t i = 1; i < r; ++i) sum = sum + o.x[i] * o.a[i * c + j];
    p.gy[j] = -sum;
  }
  return p;
}

/// The exact products (to long double's precision), for closeness.
Products wide_products(const Operands& o, std::size_t r, std::size_t c) {
  Products p{std::vector<double>(r), std::vector<double>(c)};
  for (std::size_t i = 0; i < r; ++i) {
    long double sum = 0.0L;
    for (std::size_t j = 0; j < c; ++j) sum += static_cast<long double>(o.a[i * c + j]) * o.y[j];
    p.gx[i] = static_cast<double>(sum);
  }
  for (std::size_t j = 0; j < c; ++j) {
    long double sum = 0.0L;
    for (std::size_t i = 0; i < r; ++i) sum += static_cast<long double>(o.x[i]) * o.a[i * c + j];
    p.gy[j] = static_cast<double>(-sum);
  }
  return p;
}

/// The lane-order kernels that the active path may run, with their names.
std::vector<std::pair<std::string, Kernel>> lane_kernels(CpuPath path) {
  std::vector<std::pair<std::string, Kernel>> kernels = {{"dispatch", matrix_products}};
#if defined(__x86_64__)
  if (path >= CpuPath::avx2_fma) kernels.emplace_back("avx2", avx2_matrix_products);
  if (path >= CpuPath::avx512) {
    kernels.emplace_back("avx512", avx512_matrix_products);
    kernels.emplace_back("avx512 blocked", avx512_blocked_matrix_products);
  }
#else
  (void)path;
#endif
  return kernels;
}

using Shape = std::pair<std::size_t, std::size_t>;

std::string shape_name(const ::testing::TestParamInfo<std::tuple<CpuPath, Shape>>& info) {
  const auto [path, shape] = info.param;
  return path_label(path) + "_" + std::to_string(shape.first) + "x" + std::to_string(shape.second);
}

using SmallRows = OnEveryPath<Shape>;

// Below 16 columns the dispatch and the small kernel give the short-row
// order's bits, on every path.
TEST_P(SmallRows, SmallKernelAndDispatchGiveTheShortRowOrder) {
  const auto [r, c] = param();
  const Operands o(r, c);
  const Products want = short_row_order(o, r, c);
  for (const Kernel kernel : {Kernel{small_matrix_products}, Kernel{matrix_products}}) {
    const Products got = run(kernel, o, r, c);
    EXPECT_EQ(bits(got.gx), bits(want.gx));
    EXPECT_EQ(bits(got.gy), bits(want.gy));
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SmallRows,
                         ::testing::Combine(::testing::ValuesIn(offered_paths()),
                                            ::testing::Values(Shape{1, 1}, Shape{2, 2},
                                                              Shape{3, 2}, Shape{4, 3},
                                                              Shape{9, 5}, Shape{10, 10},
                                                              Shape{17, 15})),
                         shape_name);

using WideRows = OnEveryPath<Shape>;

// From 16 columns on, the dispatch and every vector kernel the path offers
// give the portable reference's bits, for row lengths around every vector
// and block width and row counts around every block of rows; the reference
// stays within rounding of the exact products.
TEST_P(WideRows, EveryKernelGivesTheReferencesBits) {
  const auto [r, c] = param();
  const Operands o(r, c);
  const Products want = run(reference_matrix_products, o, r, c);
  for (const auto& [name, kernel] : lane_kernels(path())) {
    if (name == "dispatch" && c < kReferenceLanes) continue;
    const Products got = run(kernel, o, r, c);
    EXPECT_EQ(bits(got.gx), bits(want.gx)) << name;
    EXPECT_EQ(bits(got.gy), bits(want.gy)) << name;
  }
  const Products exact = wide_products(o, r, c);
  const double tolerance = 8.0 * static_cast<double>(r + c) * std::numeric_limits<double>::epsilon();
  for (std::size_t i = 0; i < r; ++i) EXPECT_NEAR(want.gx[i], exact.gx[i], tolerance) << i;
  for (std::size_t j = 0; j < c; ++j) EXPECT_NEAR(want.gy[j], exact.gy[j], tolerance) << j;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, WideRows,
    ::testing::Combine(::testing::ValuesIn(offered_paths()),
                       ::testing::Values(Shape{1, 1}, Shape{3, 7}, Shape{5, 9}, Shape{1, 16},
                                         Shape{4, 17}, Shape{9, 20}, Shape{13, 45},
                                         Shape{8, 33}, Shape{20, 20}, Shape{300, 300})),
    shape_name);

// The signs of zero products: a row of zeros gives +0.0 in grad_x and, once
// negated, -0.0 in grad_y, on every kernel and path.
using ZeroRows = OnEveryPath<Shape>;
TEST_P(ZeroRows, ZeroGamesGivePositiveAndNegativeZeros) {
  const auto [r, c] = param();
  Operands o(r, c);
  for (double& e : o.a) e = -0.0;
  for (const auto& [name, kernel] : lane_kernels(path())) {
    const Products got = run(kernel, o, r, c);
    for (const double g : got.gx) EXPECT_EQ(std::bit_cast<std::uint64_t>(g), 0u) << name;
    for (const double g : got.gy) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(g), std::bit_cast<std::uint64_t>(-0.0)) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ZeroRows,
                         ::testing::Combine(::testing::ValuesIn(offered_paths()),
                                            ::testing::Values(Shape{3, 16}, Shape{9, 21})),
                         shape_name);

// Every row length from 1 to 40 and row counts around the blocks of four
// and eight rows: each vector kernel the machine offers gives the
// reference's bits.
TEST(LaneKernels, EveryRowLengthGivesTheReferencesBits) {
  for (const std::size_t r : {1u, 3u, 4u, 5u, 8u, 12u}) {
    for (std::size_t c = 1; c <= 40; ++c) {
      const Operands o(r, c);
      const Products want = run(reference_matrix_products, o, r, c);
      for (const auto& [name, kernel] : lane_kernels(offered_cpu_path())) {
        if (name == "dispatch") continue;
        const Products got = run(kernel, o, r, c);
        EXPECT_EQ(bits(got.gx), bits(want.gx)) << name << " " << r << " x " << c;
        EXPECT_EQ(bits(got.gy), bits(want.gy)) << name << " " << r << " x " << c;
      }
    }
  }
}

#if defined(__x86_64__)
// The short-row form of the AVX-512 kernel keeps the column sums in
// registers and reduces eight rows' lanes at once; it must give the blocked
// form's bits for every row length it takes (one to four vectors, full or
// partial) and for row counts around its groups of eight.
TEST(Avx512Kernels, ShortRowFormIsTheBlockedFormBitForBit) {
  if (offered_cpu_path() < CpuPath::avx512) GTEST_SKIP() << "no AVX-512 path on this machine";
  for (const std::size_t r : {1u, 7u, 8u, 13u, 20u, 33u}) {
    for (std::size_t c = 1; c <= 32; ++c) {
      const Operands o(r, c);
      const Products blocked = run(avx512_blocked_matrix_products, o, r, c);
      const Products short_rows = run(avx512_short_row_matrix_products, o, r, c);
      EXPECT_EQ(bits(short_rows.gx), bits(blocked.gx)) << r << " x " << c;
      EXPECT_EQ(bits(short_rows.gy), bits(blocked.gy)) << r << " x " << c;
    }
  }
}

// Strategies that have collapsed hold subnormal entries, and the AVX-512
// short-row form then computes on images 2^64 times larger: the same bits
// as the reference, for subnormals in the first and in later vectors and
// rows, among zeros, where they alone make a sum (which is then subnormal
// itself, rounded at the subnormal spacing), and for row counts around the
// blocks of eight.
TEST(Avx512Kernels, SubnormalStrategiesGiveTheReferencesBits) {
  if (offered_cpu_path() < CpuPath::avx512) GTEST_SKIP() << "no AVX-512 path on this machine";
  const CarefulForms forms(true);
  constexpr double kTiny = 0x1.8p-1060;  // subnormal
  for (const std::size_t r : {2u, 7u, 8u, 13u, 20u, 33u}) {
    for (std::size_t c = 1; c <= 32; ++c) {
      for (const std::size_t at : {std::size_t{0}, c / 2, c - 1}) {
        for (const bool alone : {false, true}) {
          Operands o(r, c);
          if (alone) {
            std::fill(o.y.begin(), o.y.end(), 0.0);
            std::fill(o.x.begin(), o.x.end(), 0.0);
            o.x[0] = kTiny;
            o.x[r - 1] = 0x1.3p-1070;
          } else {
            o.x[r / 2] = kTiny;
          }
          o.y[at] = kTiny * (at % 2 == 0 ? 1.0 : -3.0);
          if (c > 2 && !alone) o.y[(at + 1) % c] = std::numeric_limits<double>::denorm_min();
          const Products want = run(reference_matrix_products, o, r, c);
          const Products got = run(avx512_short_row_matrix_products, o, r, c);
          const std::string where = std::to_string(r) + " x " + std::to_string(c) + " at " +
                                    std::to_string(at) + (alone ? " alone" : "");
          EXPECT_EQ(bits(got.gx), bits(want.gx)) << where;
          EXPECT_EQ(bits(got.gy), bits(want.gy)) << where;
          if (alone) {
            EXPECT_TRUE(std::fpclassify(want.gx[0]) == FP_SUBNORMAL || want.gx[0] == 0.0) << where;
            EXPECT_EQ(std::fpclassify(want.gy[0]), FP_SUBNORMAL) << where;
          }
        }
      }
    }
  }
}

// Beside subnormal strategy entries: sums that cancel to a subnormal or
// to zero (their rounding at the subnormal spacing, ties among them, and
// the sign of a zero), entries so large that the images overflow (the
// kernel then computes plainly), and NaN and infinite entries.
TEST(Avx512Kernels, SubnormalStrategiesBesideCancellationsAndExtremeEntries) {
  if (offered_cpu_path() < CpuPath::avx512) GTEST_SKIP() << "no AVX-512 path on this machine";
  const CarefulForms forms(true);
  constexpr double kTiny = 0x1.8p-1060;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  for (const std::size_t c : {3u, 9u, 20u}) {
    constexpr std::size_t r = 4;
    for (int variant = 0; variant < 6; ++variant) {
      Operands o(r, c);
      o.x = {0x1p-1000, kTiny, 0.5, 0.0};
      std::fill(o.y.begin(), o.y.end(), 0.0);
      o.y[0] = 0x1p-1000;
      o.y[c - 1] = kTiny;
      for (std::size_t j = 0; j < c; ++j) {
        // Row 1 times kTiny cancels part of row 0 times 2^-1000 (and column
        // 0's share the same way), leaving odd multiples of half the
        // subnormal spacing: ties.
        o.a[j] = 0x1.8p-62 * (j % 2 == 0 ? 1.0 : -1.0);
        o.a[c + j] = -0x1p-2 * (j % 3 == 0 ? 1.0 : 0x1.0000000000001p0);
        o.a[2 * c + j] = 0.0;
        o.a[3 * c + j] = 1.0;
      }
      o.a[c - 1] = variant == 1 ? -0x1.8p-62 * 0x1p-60 : o.a[c - 1];
      if (variant == 2) o.a[2 * c + 1 % c] = 0x1p1000;  // 0.5 times it: the image overflows
      if (variant == 3) o.a[c + c / 2] = kNaN;
      if (variant == 4) o.a[c - 1] = -kInf;
      if (variant == 5) o.x[2] = 0.0;          // the tiny terms alone
      const Products want = run(reference_matrix_products, o, r, c);
      const Products got = run(avx512_short_row_matrix_products, o, r, c);
      EXPECT_EQ(bits(got.gx), bits(want.gx)) << c << " variant " << variant;
      EXPECT_EQ(bits(got.gy), bits(want.gy)) << c << " variant " << variant;
    }
  }
}
#endif

}  // namespace
}  // namespace kestrane
