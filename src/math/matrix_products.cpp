// math/matrix_products.cpp: the plain kernels of both product orders, and the dispatch between all kernels.
#include "math/matrix_products.hpp"

#include <cmath>

#include "math/cpu_features.hpp"

namespace kestrane {

namespace {

/// Lanes of the lane order's row sums.
constexpr std::size_t kRowLanes = 8;

/* The short-row order. R and C are the shape when it is known at compile
 * time (0: given at run time), so that a 2 x 2 game's products unroll into
 * a handful of instructions. */
template <std::size_t R, std::size_t C>
[[gnu::always_inline]] inline void short_row_products(const double* __restrict a,
                                                      std::size_t r_runtime,
                                                      std::size_t c_runtime,
                                                      const double* __restrict x,
                                                      const double* __restrict y,
                                                      double* __restrict gx,
                                                      double* __restrict gy) noexcept {
  const std::size_t r = R != 0 ? R : r_runtime;
  const std::size_t c = C != 0 ? C : c_runtime;
  for (std::size_t j = 0; j < c; ++j) gy[j] = 0.0 + x[0] * a[j];
  for (std::size_t i = 0; i < r; ++i) {
    const double* row = a + i * c;
    double tail = 0.0;
    for (std::size_t j = 0; j < c; ++j) tail += row[j] * y[j];
    gx[i] = 0.0 + tail;
  }
  for (std::size_t i = 1; i < r; ++i) {
    const double* row = a + i * c;
    const double xi = x[i];
    for (std::size_t j = 0; j < c; ++j) gy[j] += xi * row[j];
  }
  for (std::size_t j = 0; j < c; ++j) gy[j] = -gy[j];
}

}  // namespace

void small_matrix_products(const double* __restrict a, std::size_t r, std::size_t c,
                           const double* __restrict x, const double* __restrict y,
                           double* __restrict gx, double* __restrict gy) noexcept {
  if (r == 2 && c == 2) {
    short_row_products<2, 2>(a, r, c, x, y, gx, gy);
  } else {
    short_row_products<0, 0>(a, r, c, x, y, gx, gy);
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
