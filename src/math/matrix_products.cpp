// math/matrix_products.cpp: the plain kernels of both product orders, and the dispatch between all kernels.
#include "math/matrix_products.hpp"

#include <cmath>

#include "math/cpu_features.hpp"
#include "math/short_row_products.hpp"
#include "math/tiny_products.hpp"

namespace kestrane {

namespace {

/// Lanes of the lane order's row sums.
constexpr std::size_t kRowLanes = 8;

}  // namespace

namespace {

[[gnu::noinline]] void careful_small_matrix_products(const double* __restrict a, std::size_t r,
                                                     std::size_t c, const double* __restrict x,
                                                     const double* __restrict y,
                                                     double* __restrict gx,
                                                     double* __restrict gy) noexcept {
  careful_short_row_products<double, 0, 0>(a, r, c, x, y, gx, gy);
}

}  // namespace

/* Strategies with subnormal entries take the careful products, out of line,
 * where they are in use (careful_subnormals). A 2 x 2 game, whose whole
 * step takes a few dozen nanoseconds, keeps the plain products without
 * looking. */
void small_matrix_products(const double* __restrict a, std::size_t r, std::size_t c,
                           const double* __restrict x, const double* __restrict y,
                           double* __restrict gx, double* __restrict gy) noexcept {
  if (r == 2 && c == 2) {
    short_row_products<double, 2, 2>(a, r, c, x, y, gx, gy);
  } else if (careful_subnormals() && (any_subnormal(x, r) || any_subnormal(y, c))) [[unlikely]] {
    careful_small_matrix_products(a, r, c, x, y, gx, gy);
  } else {
    short_row_products<double, 0, 0>(a, r, c, x, y, gx, gy);
  }
}

/* The lane order, one row at a time in storage order: row i's lanes and its
 * share of every column sum in one pass, so that the matrix is read once. */
void reference_matrix_products(const double* __restrict a, std::size_t r, std::size_t c,
                               const double* __restrict x, const double* __restrict y,
                               double* __restrict gx, double* __restrict gy) noexcept {
  for (std::size_t j = 0; j < c; ++j) gy[j] = 0.0;
  for (std::size_t i = 0; i < r; ++i) {
    const double* __restrict row = a + i * c;
    const double xi = x[i];
    double d[kRowLanes] = {};
    for (std::size_t j = 0; j < c; ++j) {
      d[j % kRowLanes] = std::fma(row[j], y[j], d[j % kRowLanes]);
      gy[j] = std::fma(xi, row[j], gy[j]);
    }
    gx[i] = ((d[0] + d[4]) + (d[2] + d[6])) + ((d[1] + d[5]) + (d[3] + d[7]));
  }
  for (std::size_t j = 0; j < c; ++j) gy[j] = -gy[j];
}

void matrix_products(const double* a, std::size_t r, std::size_t c, const double* x,
                     const double* y, double* gx, double* gy) noexcept {
  if (c < kReferenceLanes) {
    small_matrix_products(a, r, c, x, y, gx, gy);
    return;
  }
#if defined(__x86_64__)
  switch (cpu_path()) {
    case CpuPath::avx512:
      avx512_matrix_products(a, r, c, x, y, gx, gy);
      return;
    case CpuPath::avx2_fma:
      avx2_matrix_products(a, r, c, x, y, gx, gy);
      return;
    case CpuPath::baseline:
      break;
  }
#endif
  reference_matrix_products(a, r, c, x, y, gx, gy);
}

}  // namespace kestrane
