// math/matrix_products_avx512.cpp: the lane order of the products with AVX-512, in a short-row and a blocked form.
#include "math/matrix_products.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>

#include "math/cpu_features.hpp"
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

/// Lane sums of eight rows' accumulators, row q's in lane q. Each pairs
/// its lanes as avx512_lane_sum does: halves first, then quarters, then the
/// last pair, the lower element always the first operand.
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d avx512_lane_sums8(
    const __m512d (&d)[8]) {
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
  return _mm512_add_pd(_mm512_permutex2var_pd(quarters[0], even, quarters[1]),
                       _mm512_permutex2var_pd(quarters[0], odd, quarters[1]));
}

/* Collapsed strategies hold subnormal entries, and every instruction with a
 * subnormal operand or result takes a microcode assist: 40-80 ns where
 * measured, against a fraction of a nanosecond. Where x or y holds one, the
 * short-row kernel computes the same operations on images 2^64 times
 * larger, where every strategy entry is normal, and rounds each result as
 * the plain operation rounds it:
 *   - scaling by a power of two is exact, and a fused multiply-add of the
 *     images is the image of the plain one wherever the plain result is
 *     normal, or zero (with its sign);
 *   - where the plain result would be subnormal (the image below 2^-958),
 *     it is rounded at the subnormal spacing, 2^-1074 (2^-1010 in the
 *     image): adding 2^-958 of the result's sign to the addend, which is
 *     exact, puts the sum into the binade whose spacing that is, and the
 *     addition is taken off again, exactly;
 *   - additions of the images are the images of the plain additions, which
 *     are exact where their results are subnormal.
 * An image that overflows ends as an infinity or a NaN; the kernel then
 * computes everything again in the plain form. */
constexpr double kImageScale = 0x1p64;
/// The image of the smallest normal, and a subnormal significand's weight
/// in the image.
constexpr double kImageOfSmallestNormal = 0x1p-958;
constexpr double kImageOfSmallestSubnormal = 0x1p-1010;
using detail::kMagnitudeBits;
using detail::kSmallestNormalBits;

/// v 2^64, exact, formed without a subnormal operand: a subnormal's bits
/// are its significand m, and its image is m 2^-1010.
inline double image_of(double v) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(v);
  const std::int64_t magnitude = bits & kMagnitudeBits;
  if (magnitude >= kSmallestNormalBits) return v * kImageScale;
  const double size = static_cast<double>(magnitude) * kImageOfSmallestSubnormal;
  return std::bit_cast<double>(std::bit_cast<std::int64_t>(size) | (bits & ~kMagnitudeBits));
}

/// The plain value of a finite image: a normal one scaled back, a subnormal
/// one assembled from its significand, m = image 2^1010 < 2^52.
inline double plain_of(double image) noexcept {
  const double size = image < 0.0 ? -image : image;
  if (!(size < kImageOfSmallestNormal)) return image * (1.0 / kImageScale);
  const auto m = static_cast<std::int64_t>(size * 0x1p1010);
  return std::bit_cast<double>(m | (std::bit_cast<std::int64_t>(image) & ~kMagnitudeBits));
}

[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d sign_of(__m512d v) {
  return _mm512_castsi512_pd(
      _mm512_and_si512(_mm512_castpd_si512(v), _mm512_set1_epi64(~kMagnitudeBits)));
}

[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d with_sign_of(__m512d magnitude,
                                                                            __m512d v) {
  return _mm512_castsi512_pd(
      _mm512_or_si512(_mm512_castpd_si512(magnitude), _mm512_castpd_si512(sign_of(v))));
}

/// The images of eight entries (see image_of), each lane computed from zero
/// in the form it does not take, so that neither meets a subnormal.
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d images_of(__m512d v) {
  const __m512i magnitude =
      _mm512_and_si512(_mm512_castpd_si512(v), _mm512_set1_epi64(kMagnitudeBits));
  const __mmask8 normal = _mm512_cmpge_epi64_mask(magnitude, _mm512_set1_epi64(kSmallestNormalBits));
  const __m512d scaled = _mm512_mul_pd(_mm512_maskz_mov_pd(normal, v), _mm512_set1_pd(kImageScale));
  // A significand m < 2^52 in the low bits of 2^52's bits is 2^52 + m.
  const __m512d significand = _mm512_sub_pd(
      _mm512_castsi512_pd(_mm512_or_si512(_mm512_maskz_mov_epi64(static_cast<__mmask8>(~normal), magnitude),
                                          _mm512_castpd_si512(_mm512_set1_pd(0x1p52)))),
      _mm512_set1_pd(0x1p52));
  const __m512d tiny =
      with_sign_of(_mm512_mul_pd(significand, _mm512_set1_pd(kImageOfSmallestSubnormal)), v);
  return _mm512_mask_blend_pd(normal, tiny, scaled);
}

/// The plain values of eight finite images (see plain_of).
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d plains_of(__m512d image) {
  const __m512d size = _mm512_abs_pd(image);
  const __mmask8 normal =
      _mm512_cmp_pd_mask(size, _mm512_set1_pd(kImageOfSmallestNormal), _CMP_GE_OQ);
  const __m512d scaled =
      _mm512_mul_pd(_mm512_maskz_mov_pd(normal, image), _mm512_set1_pd(1.0 / kImageScale));
  const __m512d significand = _mm512_mul_pd(
      _mm512_maskz_mov_pd(static_cast<__mmask8>(~normal), size), _mm512_set1_pd(0x1p1010));
  // m + 2^52 holds m in its low bits.
  const __m512i m = _mm512_sub_epi64(
      _mm512_castpd_si512(_mm512_add_pd(significand, _mm512_set1_pd(0x1p52))),
      _mm512_castpd_si512(_mm512_set1_pd(0x1p52)));
  return _mm512_mask_blend_pd(normal, with_sign_of(_mm512_castsi512_pd(m), image), scaled);
}

/// a * s + acc, or on images (Images) rounded as the plain instruction
/// rounds its image.
template <bool Images>
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d fmadd(__m512d a, __m512d s,
                                                                     __m512d acc) {
  const __m512d r = _mm512_fmadd_pd(a, s, acc);
  if constexpr (!Images) {
    return r;
  } else {
    const __m512d size = _mm512_abs_pd(r);
    const __mmask8 subnormal =
        _mm512_cmp_pd_mask(size, _mm512_set1_pd(kImageOfSmallestNormal), _CMP_LT_OQ) &
        _mm512_cmp_pd_mask(size, _mm512_setzero_pd(), _CMP_GT_OQ);
    if (subnormal == 0) [[likely]] return r;
    // |a s + acc| < 2^-958, so with the bias of its sign the sum lies in
    // [2^-958, 2^-957], whose spacing is 2^-1010.
    const __m512d bias = with_sign_of(_mm512_set1_pd(kImageOfSmallestNormal), r);
    const __m512d rounded = _mm512_fmadd_pd(a, s, _mm512_add_pd(acc, bias));
    // A sum that rounds to zero keeps the sign of the exact sum, as r does.
    return _mm512_mask_blend_pd(subnormal, r, with_sign_of(_mm512_sub_pd(rounded, bias), r));
  }
}

/// Whether every lane is finite: an image that overflowed is not.
[[gnu::target("avx512f"), gnu::always_inline]] inline bool all_finite(__m512d v) {
  return _mm512_cmp_pd_mask(_mm512_sub_pd(v, v), _mm512_setzero_pd(), _CMP_EQ_OQ) == kAll;
}

/// One row of the short-row kernel: its lane accumulator, and its share of
/// the column sums, one fused multiply-add per vector.
template <std::size_t V, bool Images>
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d avx512_short_row(
    const double* row, double xi, __mmask8 tail, const __m512d (&yv)[V], __m512d (&g)[V]) {
  const __m512d xs = _mm512_set1_pd(Images ? image_of(xi) : xi);
  __m512d d = _mm512_setzero_pd();
#pragma GCC unroll 4
  for (std::size_t v = 0; v < V; ++v) {
    const __m512d a = _mm512_maskz_loadu_pd(v + 1 < V ? kAll : tail, row + v * kVectorWidth);
    d = fmadd<Images>(a, yv[v], d);
    g[v] = fmadd<Images>(xs, a, g[v]);
  }
  return d;
}

/// Both products; on images (Images), false where one overflowed, with
/// gx and gy then meaningless.
template <std::size_t V, bool Images>
[[gnu::target("avx512f")]] bool avx512_short_rows_as(const double* __restrict a, std::size_t r,
                                                     std::size_t c, const double* __restrict x,
                                                     const double* __restrict y,
                                                     double* __restrict gx,
                                                     double* __restrict gy) {
  const std::size_t in_last = c - (V - 1) * kVectorWidth;
  const auto tail = static_cast<__mmask8>((1u << in_last) - 1u);
  __m512d yv[V];
  __m512d g[V];
#pragma GCC unroll 4
  for (std::size_t v = 0; v < V; ++v) {
    yv[v] = _mm512_maskz_loadu_pd(v + 1 < V ? kAll : tail, y + v * kVectorWidth);
    if constexpr (Images) yv[v] = images_of(yv[v]);
    g[v] = _mm512_setzero_pd();
  }
  std::size_t i = 0;
  for (; i + 8 <= r; i += 8) {
    __m512d d[8];
#pragma GCC unroll 8
    for (std::size_t q = 0; q < 8; ++q) {
      d[q] = avx512_short_row<V, Images>(a + (i + q) * c, x[i + q], tail, yv, g);
    }
    __m512d sums = avx512_lane_sums8(d);
    if constexpr (Images) {
      if (!all_finite(sums)) return false;
      sums = plains_of(sums);
    }
    _mm512_storeu_pd(gx + i, sums);
  }
  for (; i < r; ++i) {
    const double sum = avx512_lane_sum(avx512_short_row<V, Images>(a + i * c, x[i], tail, yv, g));
    if constexpr (Images) {
      if (!(sum - sum == 0.0)) return false;
      gx[i] = plain_of(sum);
    } else {
      gx[i] = sum;
    }
  }
  const __m512d sign = _mm512_set1_pd(-0.0);
#pragma GCC unroll 4
  for (std::size_t v = 0; v < V; ++v) {
    if constexpr (Images) {
      if (!all_finite(g[v])) return false;
      g[v] = plains_of(g[v]);
    }
    // Negation flips the sign bit, as the scalar negation does.
    const __m512d negated = _mm512_castsi512_pd(
        _mm512_xor_si512(_mm512_castpd_si512(g[v]), _mm512_castpd_si512(sign)));
    _mm512_mask_storeu_pd(gy + v * kVectorWidth, v + 1 < V ? kAll : tail, negated);
  }
  return true;
}

template <std::size_t V>
[[gnu::target("avx512f")]] void avx512_short_rows(const double* __restrict a, std::size_t r,
                                                  std::size_t c, const double* __restrict x,
                                                  const double* __restrict y,
                                                  double* __restrict gx, double* __restrict gy) {
  if (careful_subnormals() && (any_subnormal(y, c) || any_subnormal(x, r))) [[unlikely]] {
    if (avx512_short_rows_as<V, true>(a, r, c, x, y, gx, gy)) return;
  }
  avx512_short_rows_as<V, false>(a, r, c, x, y, gx, gy);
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
