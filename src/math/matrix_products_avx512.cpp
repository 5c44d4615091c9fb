// math/matrix_products_avx512.cpp: the lane order of the products with AVX-512, in a short-row and a blocked form.
#include "math/matrix_products.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "math/tiny_products.hpp"

#if defined(__GNUC__) && !defined(__clang__)
/* GCC 12's _mm512_shuffle_f64x2 passes an uninitialised placeholder inside
   its own header and then warns about it where the intrinsic is inlined; the
   placeholder's value is never used. */
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace kestrane {

namespace {

/* Blocks of eight rows (then four, then single rows) per pass over the
 * columns, eight columns per vector (the lane order's eight lanes), a last
 * partial vector masked: its lanes outside the matrix load +0.0 and add
 * fma(0, 0, d) = d to a lane sum, which is never -0.0, and are not stored.
 * A block of rows saves the loads and stores of grad_y between its rows. */
constexpr std::size_t kVectorWidth = 8;
/// All eight lanes. The zero-masking forms with this mask are the plain
/// instructions; they are used where the unmasked intrinsics trip a false
/// uninitialised-value warning in GCC 12's headers.
constexpr auto kAll = static_cast<__mmask8>(0xff);
/// Entries ahead of the loads that the blocked kernel prefetches.
constexpr std::size_t kPrefetchAhead = 64;

/// gy[j .. j + 8) += x_q * row_q[j .. j + 8) for the B rows in turn, and each
/// row's lane sums d_q += row_q * y over the same columns; lanes outside m
/// are neither read nor written.
template <std::size_t B>
[[gnu::target("avx512f"), gnu::always_inline]] inline void avx512_block_columns(
    const double* rows, std::size_t c, std::size_t j, __mmask8 m, const __m512d (&xs)[B],
    __m512d (&d)[B], const double* y, double* gy) {
  const __m512d yv = _mm512_maskz_loadu_pd(m, y + j);
  __m512d g = _mm512_maskz_loadu_pd(m, gy + j);
#pragma GCC unroll 16
  for (std::size_t q = 0; q < B; ++q) {
    // The rows stream from the L2 cache, which bounds this loop; fetching
    // each row eight cache lines ahead gained about 10% at 300 x 300. A
    // prefetch never faults, so an address past the matrix is harmless (it
    // is formed as an integer: a pointer may not point there).
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(rows + q * c + j) +
                                               kPrefetchAhead * sizeof(double)),
                 _MM_HINT_T0);
    __m512d v = _mm512_maskz_loadu_pd(m, rows + q * c + j);
    // Keeps v in a register: otherwise GCC reloads it for the second use,
    // and the doubled loads, not the arithmetic, bound the loop.
    asm("" : "+v"(v));
    d[q] = _mm512_fmadd_pd(v, yv, d[q]);
    g = _mm512_fmadd_pd(xs[q], v, g);
  }
  _mm512_mask_storeu_pd(gy + j, m, g);
}

/// Sum of the eight lanes: ((d0 + d4) + (d2 + d6)) + ((d1 + d5) + (d3 + d7)).
[[gnu::target("avx512f"), gnu::always_inline]] inline double avx512_lane_sum(__m512d v) {
  const __m256d half = _mm256_add_pd(_mm512_maskz_extractf64x4_pd(kAll, v, 0),
                                    _mm512_maskz_extractf64x4_pd(kAll, v, 1));
  const __m128d quarter =
      _mm_add_pd(_mm256_castpd256_pd128(half), _mm256_extractf128_pd(half, 1));
  return _mm_cvtsd_f64(_mm_add_sd(quarter, _mm_unpackhi_pd(quarter, quarter)));
}

/// Rows [i, i + B) of both products: full vectors unmasked (a masked store
/// on every vector costs far more), then the partial one masked.
template <std::size_t B>
[[gnu::target("avx512f"), gnu::always_inline]] inline void avx512_row_block(
    const double* a, std::size_t c, std::size_t i, const double* x, const double* y, double* gx,
    double* gy) {
  const double* rows = a + i * c;
  __m512d xs[B];
  __m512d d[B];
#pragma GCC unroll 8
  for (std::size_t q = 0; q < B; ++q) {
    xs[q] = _mm512_set1_pd(x[i + q]);
    d[q] = _mm512_setzero_pd();
  }
  const std::size_t full = c - c % kVectorWidth;
  for (std::size_t j = 0; j < full; j += kVectorWidth) {
    avx512_block_columns<B>(rows, c, j, kAll, xs, d, y, gy);
  }
  if (full != c) {
    const auto tail = static_cast<__mmask8>((1u << (c - full)) - 1u);
    avx512_block_columns<B>(rows, c, full, tail, xs, d, y, gy);
  }
#pragma GCC unroll 8
  for (std::size_t q = 0; q < B; ++q) gx[i + q] = avx512_lane_sum(d[q]);
}

/* Rows of at most kShortRowVectors vectors: the column sums of grad_y stay
 * in registers for the whole matrix, instead of going through memory
 * between blocks of rows (where the masked store of a partial vector cannot
 * be forwarded to the next block's load). Each row's lanes are reduced
 * eight rows at a time by a transposing tree that forms, for every row, the
 * same sums with the same operands in the same order as avx512_lane_sum, so
 * the results are the blocked kernel's bit for bit. */
constexpr std::size_t kShortRowVectors = 4;

/// The 128-bit lanes of a and b that Lo picks (as _mm512_shuffle_f64x2 picks
/// them) plus those that Hi picks.
template <int Lo, int Hi>
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d add_picked_lanes(__m512d a,
                                                                               __m512d b) {
  return _mm512_add_pd(_mm512_shuffle_f64x2(a, b, Lo), _mm512_shuffle_f64x2(a, b, Hi));
}

/// Lane sums of eight rows' accumulators, stored to out[0 .. 8). Row q's
/// sum pairs its lanes as avx512_lane_sum does: halves first, then
/// quarters, then the last pair, the lower element always the first operand.
[[gnu::target("avx512f"), gnu::always_inline]] inline void avx512_lane_sums8(
    const __m512d (&d)[8], double* out) {
  __m512d halves[4];
#pragma GCC unroll 4
  for (std::size_t p = 0; p < 4; ++p) {
    // [lower half of row 2p, lower half of row 2p + 1] + the upper halves.
    halves[p] = add_picked_lanes<0x44, 0xee>(d[2 * p], d[2 * p + 1]);
  }
  __m512d quarters[2];
#pragma GCC unroll 2
  for (std::size_t p = 0; p < 2; ++p) {
    // 128-bit lanes 0 and 2 of both (each row's lower quarter) + lanes 1, 3.
    quarters[p] = add_picked_lanes<0x88, 0xdd>(halves[2 * p], halves[2 * p + 1]);
  }
  // Rows 0-3 sit in quarters[0], rows 4-7 in quarters[1], two lanes each.
  const __m512i even = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i odd = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
  const __m512d sums = _mm512_add_pd(_mm512_permutex2var_pd(quarters[0], even, quarters[1]),
                                     _mm512_permutex2var_pd(quarters[0], odd, quarters[1]));
  _mm512_storeu_pd(out, sums);
}

/// One row of the short-row kernel: its lane accumulator, and its share of
/// the column sums, one fused multiply-add per vector.
template <std::size_t V>
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d avx512_short_row(
    const double* row, double xi, __mmask8 tail, const __m512d (&yv)[V], __m512d (&g)[V]) {
  const __m512d xs = _mm512_set1_pd(xi);
  __m512d d = _mm512_setzero_pd();
#pragma GCC unroll 4
  for (std::size_t v = 0; v < V; ++v) {
    const __m512d a = _mm512_maskz_loadu_pd(v + 1 < V ? kAll : tail, row + v * kVectorWidth);
    d = _mm512_fmadd_pd(a, yv[v], d);
    g[v] = _mm512_fmadd_pd(xs, a, g[v]);
  }
  return d;
}

/* a . y in the lane order again, but by columns: rows in the lanes, eight
 * accumulators per block of eight rows, one for each lane of the row form
 * (accumulator l takes columns l, l + 8, ..., d_l := fma(a[i][j], y[j],
 * d_l) in the same order), then the lanes summed as avx512_lane_sum pairs
 * them. The same operations as the row form, so the same bits; but y[j] is
 * an operand of one instruction per block of rows instead of one per row.
 * That matters when y holds subnormal entries: every instruction with a
 * subnormal operand takes a microcode assist (about 80 ns each on the
 * machines measured), and a row form of r rows pays r of them per entry.
 * Each block of rows is first copied column by column, into lanes. */
[[gnu::target("avx512f")]] void avx512_row_sums_by_columns(const double* __restrict a,
                                                           std::size_t r, std::size_t c,
                                                           const double* __restrict y,
                                                           double* __restrict gx) {
  alignas(64) double columns[kShortRowVectors * kVectorWidth][kVectorWidth];
  for (std::size_t i = 0; i < r; i += kVectorWidth) {
    const std::size_t rows = std::min(kVectorWidth, r - i);
    for (std::size_t j = 0; j < c; ++j) {
      for (std::size_t q = 0; q < kVectorWidth; ++q) {
        columns[j][q] = q < rows ? a[(i + q) * c + j] : 0.0;
      }
    }
    __m512d d[kVectorWidth];
#pragma GCC unroll 8
    for (std::size_t l = 0; l < kVectorWidth; ++l) d[l] = _mm512_setzero_pd();
    for (std::size_t first = 0; first < c; first += kVectorWidth) {
#pragma GCC unroll 8
      for (std::size_t l = 0; l < kVectorWidth; ++l) {
        const std::size_t j = first + l;
        if (j >= c) break;
        d[l] = _mm512_fmadd_pd(_mm512_load_pd(columns[j]), _mm512_set1_pd(y[j]), d[l]);
      }
    }
    // ((d0 + d4) + (d2 + d6)) + ((d1 + d5) + (d3 + d7)), every row at once.
    const __m512d sums =
        _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(d[0], d[4]), _mm512_add_pd(d[2], d[6])),
                      _mm512_add_pd(_mm512_add_pd(d[1], d[5]), _mm512_add_pd(d[3], d[7])));
    _mm512_mask_storeu_pd(gx + i, static_cast<__mmask8>((1u << rows) - 1u), sums);
  }
}

/// One row's share of the column sums alone, as avx512_short_row adds it.
template <std::size_t V>
[[gnu::target("avx512f"), gnu::always_inline]] inline void avx512_short_row_column_sums(
    const double* row, double xi, __mmask8 tail, __m512d (&g)[V]) {
  const __m512d xs = _mm512_set1_pd(xi);
#pragma GCC unroll 4
  for (std::size_t v = 0; v < V; ++v) {
    const __m512d a = _mm512_maskz_loadu_pd(v + 1 < V ? kAll : tail, row + v * kVectorWidth);
    g[v] = _mm512_fmadd_pd(xs, a, g[v]);
  }
}

template <std::size_t V>
[[gnu::target("avx512f")]] void avx512_short_rows(const double* __restrict a, std::size_t r,
                                                  std::size_t c, const double* __restrict x,
                                                  const double* __restrict y,
                                                  double* __restrict gx, double* __restrict gy) {
  const std::size_t in_last = c - (V - 1) * kVectorWidth;
  const auto tail = static_cast<__mmask8>((1u << in_last) - 1u);
  __m512d yv[V];
  __m512d g[V];
#pragma GCC unroll 4
  for (std::size_t v = 0; v < V; ++v) {
    yv[v] = _mm512_maskz_loadu_pd(v + 1 < V ? kAll : tail, y + v * kVectorWidth);
    g[v] = _mm512_setzero_pd();
  }
  std::size_t i = 0;
  if (r > 1 && any_subnormal(y, c)) [[unlikely]] {
    // The row sums by columns, the column sums as ever.
    avx512_row_sums_by_columns(a, r, c, y, gx);
    for (; i < r; ++i) avx512_short_row_column_sums<V>(a + i * c, x[i], tail, g);
  }
  for (; i + 8 <= r; i += 8) {
    __m512d d[8];
#pragma GCC unroll 8
    for (std::size_t q = 0; q < 8; ++q) {
      d[q] = avx512_short_row<V>(a + (i + q) * c, x[i + q], tail, yv, g);
    }
    avx512_lane_sums8(d, gx + i);
  }
  for (; i < r; ++i) gx[i] = avx512_lane_sum(avx512_short_row<V>(a + i * c, x[i], tail, yv, g));
  const __m512d sign = _mm512_set1_pd(-0.0);
#pragma GCC unroll 4
  for (std::size_t v = 0; v < V; ++v) {
    // Negation flips the sign bit, as the scalar negation does.
    const __m512d negated = _mm512_castsi512_pd(
        _mm512_xor_si512(_mm512_castpd_si512(g[v]), _mm512_castpd_si512(sign)));
    _mm512_mask_storeu_pd(gy + v * kVectorWidth, v + 1 < V ? kAll : tail, negated);
  }
}

}  // namespace

[[gnu::target("avx512f")]]
void avx512_blocked_matrix_products(const double* __restrict a, std::size_t r, std::size_t c,
                                    const double* __restrict x, const double* __restrict y,
                                    double* __restrict gx, double* __restrict gy) noexcept {
  std::fill(gy, gy + c, 0.0);
  std::size_t i = 0;
  for (; i + 8 <= r; i += 8) avx512_row_block<8>(a, c, i, x, y, gx, gy);
  if (i + 4 <= r) {
    avx512_row_block<4>(a, c, i, x, y, gx, gy);
    i += 4;
  }
  for (; i < r; ++i) avx512_row_block<1>(a, c, i, x, y, gx, gy);
  for (std::size_t j = 0; j < c; ++j) gy[j] = -gy[j];
}

void avx512_short_row_matrix_products(const double* a, std::size_t r, std::size_t c,
                                      const double* x, const double* y, double* gx,
                                      double* gy) noexcept {
  switch ((c + kVectorWidth - 1) / kVectorWidth) {
    case 1: avx512_short_rows<1>(a, r, c, x, y, gx, gy); return;
    case 2: avx512_short_rows<2>(a, r, c, x, y, gx, gy); return;
    case 3: avx512_short_rows<3>(a, r, c, x, y, gx, gy); return;
    default: avx512_short_rows<4>(a, r, c, x, y, gx, gy); return;
  }
}

void avx512_matrix_products(const double* a, std::size_t r, std::size_t c, const double* x,
                            const double* y, double* gx, double* gy) noexcept {
  if (c <= kShortRowVectors * kVectorWidth) {
    avx512_short_row_matrix_products(a, r, c, x, y, gx, gy);
  } else {
    avx512_blocked_matrix_products(a, r, c, x, y, gx, gy);
  }
}


}  // namespace kestrane

#endif
