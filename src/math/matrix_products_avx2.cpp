// math/matrix_products_avx2.cpp: the lane order of the products with AVX2 and FMA.
#include "math/matrix_products.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include <algorithm>

namespace kestrane {

namespace {

/* The eight lanes of a row sum live in two 256-bit vectors, lo (lanes 0-3)
 * and hi (lanes 4-7); blocks of four rows share each pass over eight
 * columns, so that grad_y's loads and stores are shared too. In a last
 * group of fewer than eight columns, a partial half is masked: lanes
 * outside the matrix load +0.0, add fma(0, 0, d) = d to a lane sum (never
 * -0.0), and are not stored. */
constexpr std::size_t kColumnsPerPass = 8;
constexpr std::size_t kBlockRows = 4;

/// The first n of four 64-bit lanes (n may exceed 4 or be 0).
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256i first_lanes(std::size_t n) noexcept {
  const auto count = static_cast<long long>(n < 4 ? n : 4);
  return _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), _mm256_set_epi64x(3, 2, 1, 0));
}

/// How a pass covers one half (four columns) of its eight: all of them, the
/// first few (a lane mask), or none, when the matrix ends before the half.
enum class Half { whole, masked, absent };

/// Four entries from p: all, those in m (the others +0.0), or none.
template <Half H>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d load(const double* p,
                                                                    __m256i m) noexcept {
  if constexpr (H == Half::whole) {
    return _mm256_loadu_pd(p);
  } else if constexpr (H == Half::masked) {
    return _mm256_maskload_pd(p, m);
  } else {
    return _mm256_setzero_pd();
  }
}

/// v's entries to p, those that load<H> reads.
template <Half H>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void store(double* p, __m256i m,
                                                                  __m256d v) noexcept {
  if constexpr (H == Half::whole) {
    _mm256_storeu_pd(p, v);
  } else if constexpr (H == Half::masked) {
    _mm256_maskstore_pd(p, m, v);
  }
}

/// Columns [j, j + 8) of rows q < B: each row's lanes, and grad_y's share
/// of them, row after row, each half as Lo and Hi say. An absent half would
/// only add fma(0, 0, d) = d to its lanes, so it is left out altogether.
template <std::size_t B, Half Lo, Half Hi>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void avx2_block_columns(
    const double* rows, std::size_t c, std::size_t j, __m256i m_lo, __m256i m_hi,
    const double* x, __m256d (&lo)[B], __m256d (&hi)[B], const double* y, double* gy) noexcept {
  constexpr bool has_hi = Hi != Half::absent;
  const __m256d y_lo = load<Lo>(y + j, m_lo);
  const __m256d y_hi = load<Hi>(y + j + 4, m_hi);
  __m256d g_lo = load<Lo>(gy + j, m_lo);
  __m256d g_hi = load<Hi>(gy + j + 4, m_hi);
  // Unrolled, so that the row sums stay in registers across passes.
#pragma GCC unroll 8
  for (std::size_t q = 0; q < B; ++q) {
    const __m256d xq = _mm256_broadcast_sd(x + q);
    const __m256d v_lo = load<Lo>(rows + q * c + j, m_lo);
    lo[q] = _mm256_fmadd_pd(v_lo, y_lo, lo[q]);
    g_lo = _mm256_fmadd_pd(xq, v_lo, g_lo);
    if constexpr (has_hi) {
      const __m256d v_hi = load<Hi>(rows + q * c + j + 4, m_hi);
      hi[q] = _mm256_fmadd_pd(v_hi, y_hi, hi[q]);
      g_hi = _mm256_fmadd_pd(xq, v_hi, g_hi);
    }
  }
  store<Lo>(gy + j, m_lo, g_lo);
  store<Hi>(gy + j + 4, m_hi, g_hi);
}

/// ((d0 + d4) + (d2 + d6)) + ((d1 + d5) + (d3 + d7)).
[[gnu::target("avx2,fma"), gnu::always_inline]] inline double avx2_lane_sum(__m256d lo,
                                                                          __m256d hi) noexcept {
  const __m256d half = _mm256_add_pd(lo, hi);
  const __m128d quarter =
      _mm_add_pd(_mm256_castpd256_pd128(half), _mm256_extractf128_pd(half, 1));
  return _mm_cvtsd_f64(_mm_add_sd(quarter, _mm_unpackhi_pd(quarter, quarter)));
}

/// Rows [i, i + B) of both products.
template <std::size_t B>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void avx2_row_block(
    const double* a, std::size_t c, std::size_t i, const double* x, const double* y, double* gx,
    double* gy) noexcept {
  const double* rows = a + i * c;
  __m256d lo[B];
  __m256d hi[B];
#pragma GCC unroll 8
  for (std::size_t q = 0; q < B; ++q) {
    lo[q] = _mm256_setzero_pd();
    hi[q] = _mm256_setzero_pd();
  }
  const __m256i all = _mm256_set1_epi64x(-1);
  const std::size_t full = c - c % kColumnsPerPass;
  for (std::size_t j = 0; j < full; j += kColumnsPerPass) {
    avx2_block_columns<B, Half::whole, Half::whole>(rows, c, j, all, all, x + i, lo, hi, y, gy);
  }
  // The last columns, fewer than eight: masked loads and stores only where
  // a half holds fewer than four (they cost several plain ones on some CPUs).
  const std::size_t left = c - full;
  if (left > 4) {
    avx2_block_columns<B, Half::whole, Half::masked>(rows, c, full, all, first_lanes(left - 4),
                                                     x + i, lo, hi, y, gy);
  } else if (left == 4) {
    avx2_block_columns<B, Half::whole, Half::absent>(rows, c, full, all, all, x + i, lo, hi, y, gy);
  } else if (left > 0) {
    avx2_block_columns<B, Half::masked, Half::absent>(rows, c, full, first_lanes(left), all,
                                                      x + i, lo, hi, y, gy);
  }
#pragma GCC unroll 8
  for (std::size_t q = 0; q < B; ++q) gx[i + q] = avx2_lane_sum(lo[q], hi[q]);
}

}  // namespace

[[gnu::target("avx2,fma")]]
void avx2_matrix_products(const double* __restrict a, std::size_t r, std::size_t c,
                          const double* __restrict x, const double* __restrict y,
                          double* __restrict gx, double* __restrict gy) noexcept {
  std::fill(gy, gy + c, 0.0);
  std::size_t i = 0;
  for (; i + kBlockRows <= r; i += kBlockRows) avx2_row_block<kBlockRows>(a, c, i, x, y, gx, gy);
  for (; i < r; ++i) avx2_row_block<1>(a, c, i, x, y, gx, gy);
  for (std::size_t j = 0; j < c; ++j) gy[j] = -gy[j];
}

}  // namespace kestrane

#endif
