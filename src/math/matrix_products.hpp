// math/matrix_products.hpp: both players' matrix-vector products of a game, with its kernels and their dispatch.
#pragma once

#include <cstddef>

#include "math/numeric_policy.hpp"

namespace kestrane {

/* Every kernel computes, for an r x c row-major matrix a (r >= 1, c >= 1):
 *   gx := a . y      (r entries)
 *   gy := -(a^T . x) (c entries, negated by flipping the sign bit)
 * reading the matrix once. Two orders of the sums are used, each fixed
 * operation by operation, so that every machine gives the same bits:
 *
 * - The short-row order, for rows of fewer than kReferenceLanes entries
 *   (small_matrix_products): gx[i] sums row i's products in column order
 *   from +0.0, then adds +0.0; gy[j] is 0.0 + x[0] * a[0][j], then adds
 *   x[i] * a[i][j] row after row. Each product rounded, then each sum.
 * - The lane order, for longer rows: gx[i] sums row i in eight lanes of
 *   fused multiply-adds from +0.0 (lane l takes columns l, l + 8, ...,
 *   d_l := fma(a[i][j], y[j], d_l)), then the lanes as
 *   ((d0 + d4) + (d2 + d6)) + ((d1 + d5) + (d3 + d7)); gy[j] starts from
 *   +0.0 and takes one fused multiply-add per row, g := fma(x[i], a[i][j], g),
 *   row after row. reference_matrix_products states it in plain C++ on
 *   std::fma; the AVX2 + FMA and AVX-512 kernels compute the same
 *   operations in vector registers and give its bits exactly.
 *
 * matrix_products picks the small kernel below kReferenceLanes columns,
 * else the widest kernel of the active CPU path (math/cpu_features.hpp).
 * Where the CPU has no fused multiply-add, std::fma is the C library's
 * exact software one: slow, but the same bits. */

/// Columns below which the short-row order (and the small kernel) is used.
inline constexpr std::size_t kReferenceLanes = 16;

/// The lane order in plain C++ (any c >= 1).
void reference_matrix_products(const double* a, std::size_t r, std::size_t c, const double* x,
                               const double* y, double* gx, double* gy) noexcept;

/// The short-row order (any c >= 1; matrix_products uses it below kReferenceLanes).
void small_matrix_products(const double* a, std::size_t r, std::size_t c, const double* x,
                           const double* y, double* gx, double* gy) noexcept;

#if defined(__x86_64__)
/// The lane order with AVX2 and FMA (any c >= 1). Only on the avx2_fma path
/// or a wider one.
void avx2_matrix_products(const double* a, std::size_t r, std::size_t c, const double* x,
                          const double* y, double* gx, double* gy) noexcept;

/// The lane order with AVX-512 (any c >= 1), only on the avx512 path: the
/// short-row form for rows of at most 32 entries keeps the column sums in
/// registers, the blocked form takes any row length; both give the same bits.
void avx512_matrix_products(const double* a, std::size_t r, std::size_t c, const double* x,
                            const double* y, double* gx, double* gy) noexcept;
void avx512_short_row_matrix_products(const double* a, std::size_t r, std::size_t c,
                                      const double* x, const double* y, double* gx,
                                      double* gy) noexcept;
void avx512_blocked_matrix_products(const double* a, std::size_t r, std::size_t c,
                                    const double* x, const double* y, double* gx,
                                    double* gy) noexcept;
#endif

/// The dispatch described above. gx, gy must not alias a, x or y.
void matrix_products(const double* a, std::size_t r, std::size_t c, const double* x,
                     const double* y, double* gx, double* gy) noexcept;

}  // namespace kestrane
