// math/matrix_products.hpp: both players' matrix-vector products of a game, with its kernels and their dispatch.
#pragma once

#include <cstddef>

namespace kestrane {

/* Every kernel computes, for an r x c row-major matrix a (r >= 1):
 *   gx := a . y      (r entries)
 *   gy := -(a^T . x) (c entries, negated by flipping the sign bit)
 * reading the matrix once. The order of the sums inside the products is
 * free, so kernels may differ in how they sum:
 *
 * - reference_matrix_products: the portable kernel and the bits every other
 *   kernel is measured against. gx[i] sums row i in 16 strided lanes (lane l
 *   takes columns l, l + 16, ...), then a sequential tail, then the lanes
 *   pairwise (8, 4, 2, 1 apart); gy[j] adds x[i] * a[i][j] row after row
 *   from +0.0. No fused multiply-adds. Its source fixes every operation, so
 *   it gives the same bits on every machine, whatever vector width the
 *   compiler picks for it.
 * - small_matrix_products: rows shorter than 16, where the reference's lanes
 *   stay +0.0 and only its tail counts. Bit for bit the reference, on every
 *   machine.
 * - avx512_matrix_products (x86-64 with AVX-512F, rows of 16 or more): gx[i]
 *   sums row i in eight lanes of fused multiply-adds (lane l takes columns
 *   l, l + 8, ...), then the lanes as (l, l + 4), then (l, l + 2), then the
 *   last pair; gy[j] is one fused multiply-add per row, row after row from
 *   +0.0. Two forms with the same bits: rows of at most 32 entries keep the
 *   column sums in registers (avx512_short_row_matrix_products), longer
 *   rows go through memory in blocks of rows (avx512_blocked_matrix_products).
 *   The same bits on every AVX-512 machine; against the reference it may
 *   differ in the last bits (other sums, other rounding of the products).
 *
 * matrix_products picks one of them: the small kernel below 16 columns,
 * else the AVX-512 kernel where the machine has it, else the reference. So
 * results of games with 16 or more columns may differ in the last bits
 * between machines with and without AVX-512, and nowhere else. */

void reference_matrix_products(const double* a, std::size_t r, std::size_t c, const double* x,
                               const double* y, double* gx, double* gy);

void small_matrix_products(const double* a, std::size_t r, std::size_t c, const double* x,
                           const double* y, double* gx, double* gy) noexcept;

#if defined(__x86_64__)
/// Only on a machine with AVX-512F (see has_avx512): the short-row form for
/// rows of at most 32 entries (1 <= c <= 32), else the blocked form (any
/// c >= 1).
void avx512_matrix_products(const double* a, std::size_t r, std::size_t c, const double* x,
                            const double* y, double* gx, double* gy);
void avx512_short_row_matrix_products(const double* a, std::size_t r, std::size_t c,
                                      const double* x, const double* y, double* gx, double* gy);
void avx512_blocked_matrix_products(const double* a, std::size_t r, std::size_t c,
                                    const double* x, const double* y, double* gx, double* gy);

bool has_avx512() noexcept;
#endif

/// Columns below which the small kernel is used.
inline constexpr std::size_t kReferenceLanes = 16;

/// The dispatch described above. gx, gy must not alias a, x or y.
void matrix_products(const double* a, std::size_t r, std::size_t c, const double* x,
                     const double* y, double* gx, double* gy);

}  // namespace kestrane
