// math/matrix_products_avx2.cpp: the lane order of the products with AVX2 and FMA.
#include "math/matrix_products.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include <algorithm>

namespace kestrane {

namespace {

/* The eight lanes of a row sum live in two 256-bit vectors, lo (lanes 0-3)
 * and hi (lanes 4-7); blocks of four rows share each pass over eight
 * columns, so that grad_y's loads and stores are shared too. A last
 * partial group of columns is masked: lanes outside the matrix load +0.0,
 * add fma(0, 0, d) = d to a lane sum (never -0.0), and are not stored. */
constexpr std::size_t kColumnsPerPass = 8;
constexpr std::size_t kBlockRows = 4;

/// The first n of four 64-bit lanes (n may exceed 4 or be 0).
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256i first_lanes(std::size_t n) noexcept {
  const auto count = static_cast<long long>(n < 4 ? n : 4);
  return _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), _mm256_set_epi64x(3, 2, 1, 0));
}

/// Four entries from p, only those in m with Masked (the others +0.0).
template <bool Masked>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d load(const double* p,
                                                                    __m256i m) noexcept {
  if constexpr (Masked) {
    return _mm256_maskload_pd(p, m);
  } else {
    return _mm256_loadu_pd(p);
  }
}

/// Columns [j, j + 8) of rows q < B: each row's lanes, and grad_y's share
/// of them, row after row. With Masked, only the columns in (m_lo, m_hi).
template <std::size_t B, bool Masked>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void avx2_block_columns(
    const double* rows, std::size_t c, std::size_t j, __m256i m_lo, __m256i m_hi,
    const double* x, __m256d (&lo)[B], __m256d (&hi)[B], const double* y, double* gy) noexcept {
  const __m256d y_lo = load<Masked>(y + j, m_lo);
  const __m256d y_hi = load<Masked>(y + j + 4, m_hi);
  __m256d g_lo = load<Masked>(gy + j, m_lo);
  __m256d g_hi = load<Masked>(gy + j + 4, m_hi);
  for (std::size_t q = 0; q < B; ++q) {
    const __m256d xq = _mm256_broadcast_sd(x + q);
    const __m256d v_lo = load<Masked>(rows + q * c + j, m_lo);
    const __m256d v_hi = load<Masked>(rows + q * c + j + 4, m_hi);
    lo[q] = _mm256_fmadd_pd(v_lo, y_lo, lo[q]);
    hi[q] = _mm256_fmadd_pd(v_hi, y_hi, hi[q]);
    g_lo = _mm256_fmadd_pd(xq, v_lo, g_lo);
    g_hi = _mm256_fmadd_pd(xq, v_hi, g_hi);
  }
  if constexpr (Masked) {
    _mm256_maskstore_pd(gy + j, m_lo, g_lo);
    _mm256_maskstore_pd(gy + j + 4, m_hi, g_hi);
  } else {
    _mm256_storeu_pd(gy + j, g_lo);
    _mm256_storeu_pd(gy + j + 4, g_hi);
  }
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
  for (std::size_t q = 0; q < B; ++q) {
    lo[q] = _mm256_setzero_pd();
    hi[q] = _mm256_setzero_pd();
  }
  const __m256i all = _mm256_set1_epi64x(-1);
  const std::size_t full = c - c % kColumnsPerPass;
  for (std::size_t j = 0; j < full; j += kColumnsPerPass) {
    avx2_block_columns<B, false>(rows, c, j, all, all, x + i, lo, hi, y, gy);
  }
  if (full != c) {
    const std::size_t left = c - full;
    avx2_block_columns<B, true>(rows, c, full, first_lanes(left),
                                first_lanes(left > 4 ? left - 4 : 0), x + i, lo, hi, y, gy);
  }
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
