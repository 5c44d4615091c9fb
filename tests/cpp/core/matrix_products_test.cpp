// tests/cpp/core/matrix_products_test.cpp: the product kernels against the reference kernel, and the dispatch.
#include "math/matrix_products.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kestrane {
namespace {

struct Products {
  std::vector<double> gx, gy;
};

/// An r x c game whose sums round differently in different orders: entries
/// and strategies of mixed signs and magnitudes.
struct Operands {
  std::vector<double> a, x, y;
  Operands(std::size_t r, std::size_t c) : a(r * c), x(r), y(c) {
    for (std::size_t k = 0; k < r * c; ++k) {
      a[k] = std::sin(static_cast<double>(5 * k + 3)) * std::exp2(static_cast<double>(k % 7) - 3.0);
    }
    for (std::size_t i = 0; i < r; ++i) x[i] = std::cos(static_cast<double>(i) + 0.25) / 3.0;
    for (std::size_t j = 0; j < c; ++j) y[j] = std::sin(static_cast<double>(2 * j) + 1.0) / 7.0;
  }
};

template <class Kernel>
Products run(Kernel kernel, const Operands& o, std::size_t r, std::size_t c) {
  Products p{std::vector<double>(r, std::numeric_limits<double>::quiet_NaN()), std::vector<double>(c, std::numeric_limits<double>::quiet_NaN())};
  kernel(o.a.data(), r, c, o.x.data(), o.y.data(), p.gx.data(), p.gy.data());
  return p;
}

std::vector<std::uint64_t> bits(const std::vector<double>& v) {
  std::vector<std::uint64_t> out;
  for (const double e : v) out.push_back(std::bit_cast<std::uint64_t>(e));
  return out;
}

using Shape = std::pair<std::size_t, std::size_t>;

class SmallRows : public ::testing::TestWithParam<Shape> {};

// The small kernel is the reference's arithmetic for short rows, to the bit;
// so is the dispatch there, on every machine.
TEST_P(SmallRows, SmallKernelAndDispatchAreTheReferenceBitForBit) {
  const auto [r, c] = GetParam();
  const Operands o(r, c);
  const Products want = run(reference_matrix_products, o, r, c);
  const Products small = run(small_matrix_products, o, r, c);
  const Products dispatched = run(matrix_products, o, r, c);
  EXPECT_EQ(bits(small.gx), bits(want.gx));
  EXPECT_EQ(bits(small.gy), bits(want.gy));
  EXPECT_EQ(bits(dispatched.gx), bits(want.gx));
  EXPECT_EQ(bits(dispatched.gy), bits(want.gy));
}

INSTANTIATE_TEST_SUITE_P(Shapes, SmallRows,
                         ::testing::Values(Shape{1, 1}, Shape{2, 2}, Shape{3, 2}, Shape{9, 5},
                                           Shape{17, 15}));

class WideRows : public ::testing::TestWithParam<Shape> {};

// From 16 columns on, the dispatch gives the AVX-512 kernel's bits where the
// machine has it and the reference's elsewhere; the two agree to within the
// rounding of their different sums.
TEST_P(WideRows, DispatchPicksTheMachinesKernelCloseToTheReference) {
  const auto [r, c] = GetParam();
  const Operands o(r, c);
  const Products want = run(reference_matrix_products, o, r, c);
  const Products dispatched = run(matrix_products, o, r, c);
#if defined(__x86_64__)
  const Products chosen =
      has_avx512() ? run(avx512_matrix_products, o, r, c) : want;
#else
  const Products chosen = want;
#endif
  EXPECT_EQ(bits(dispatched.gx), bits(chosen.gx));
  EXPECT_EQ(bits(dispatched.gy), bits(chosen.gy));
  const double tolerance = 64.0 * static_cast<double>(r + c) * std::numeric_limits<double>::epsilon();
  for (std::size_t i = 0; i < r; ++i) EXPECT_NEAR(dispatched.gx[i], want.gx[i], tolerance) << i;
  for (std::size_t j = 0; j < c; ++j) EXPECT_NEAR(dispatched.gy[j], want.gy[j], tolerance) << j;
}

INSTANTIATE_TEST_SUITE_P(Shapes, WideRows,
                         ::testing::Values(Shape{1, 16}, Shape{20, 20}, Shape{13, 45},
                                           Shape{300, 300}));

#if defined(__x86_64__)
// The short-row form of the AVX-512 kernel keeps the column sums in
// registers and reduces eight rows' lanes at once; it must give the blocked
// form's bits for every row length it takes (one to four vectors, full or
// partial) and for row counts around its groups of eight.
TEST(Avx512Kernels, ShortRowFormIsTheBlockedFormBitForBit) {
  if (!has_avx512()) GTEST_SKIP() << "no AVX-512F on this machine";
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
#endif

}  // namespace
}  // namespace kestrane
