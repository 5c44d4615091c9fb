// math/exact_exp.hpp: the C library's exp, bit for bit, eight or four arguments at a time.
#pragma once

#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "math/cpu_features.hpp"
#include "math/numeric_policy.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrane {

/* Every result of the dynamics is fixed by the C library's double exp, and
 * a call to it costs several nanoseconds. This computes the same bits for
 * eight arguments at once with AVX-512, and calls the library for the few
 * arguments where it cannot be sure.
 *
 * The method: exp(x) = 2^(k/128) * exp(r), with k the integer nearest
 * x * 128/ln2 and r = x - k * ln2/128, so |r| <= ln2/256. r is formed as a
 * sum of two doubles from ln2/128 in two pieces, exp(r) comes from its
 * Taylor series to degree 6, and 2^(j/128) (j = k mod 128) from a table of
 * double-double values. The product is kept as an unevaluated sum hi + lo,
 * hi the double nearest it, within 2^-66 of exp(x) relative. So hi is the
 * correctly rounded exp(x), unless hi + lo lies within that error of a
 * point halfway between two doubles.
 *
 * The library's exp is not correctly rounded, but before its last rounding
 * it is within about 0.01 ulp of exp(x) (its stated bound is 0.511 ulp in
 * all). Wherever hi + lo lies more than 1/64 ulp from a halfway point, the
 * library therefore rounds to hi as well. Results below 2^-1022 are
 * rounded at the subnormal spacing in the same way. Elsewhere (about 3% of
 * arguments), above 707, where a result could overflow, or for NaN, the
 * lane is marked and the library is called.
 *
 * The vector form comes in two widths: eight lanes with AVX-512 for the
 * avx512 CPU path, four with AVX2 and FMA for the avx2 path. Each width is
 * compared with the library at start-up on a fixed sample of arguments,
 * where its path is on offer; if any bit differs that width is never used,
 * and its path's calls go to the library.
 *
 * Each width has a second, shorter form, which repeats the library's own
 * operations instead of bounding its error (mirrored_exp_or_mark, below).
 * Where it too matches the library at start-up, it is the one in use, and
 * only arguments outside the library's main path are marked. */

/// An argument below which the library's exp gives +0.0: e^-750 is about
/// 2^-1082, far under half the smallest subnormal (2^-1075), so any rounding
/// of it is zero.
inline constexpr double kExpGivesZero = -750.0;

namespace detail {
/// std::exp, called through a function of ours.
double wrapped_library_exp(double x) noexcept;
/// The function library_exp calls, chosen in math/exact_exp.cpp: the C
/// library's own exp without the wrapper that sets errno, where the library
/// offers it and it gave std::exp's bits at start-up; else
/// wrapped_library_exp.
extern std::atomic<double (*)(double) noexcept> library_exp_entry;
}  // namespace detail

/// std::exp(x) bit for bit, without a call where the result is known:
/// exp(+-0.0) is exactly 1.0 (the largest weight of every player), and below
/// kExpGivesZero the library returns +0.0 after a slow underflow path. A
/// NaN still goes through exp.
inline double library_exp(double x) noexcept {
  if (x == 0.0) return 1.0;
  return x < kExpGivesZero ? 0.0 : detail::library_exp_entry.load(std::memory_order_relaxed)(x);
}

/// p[i] := library_exp(difference[i]) for every i whose bit is set in
/// `marks`: the entries of a stretch that a vector form left to the
/// library, each with its argument kept beside it.
inline void library_exp_for_marked(double* p, const double* difference,
                                   std::uint64_t marks) noexcept {
  for (; marks != 0; marks &= marks - 1) {
    const auto i = static_cast<std::size_t>(__builtin_ctzll(marks));
    p[i] = library_exp(difference[i]);
  }
}

namespace detail {
/// Set at start-up, one per width: its path is on offer and the comparison
/// with the library found no difference.
extern const bool eight_lanes_agree_with_library;
extern const bool four_lanes_agree_with_library;
/// Whether each width takes the mirrored form: set at start-up where that
/// form matched the library, and by set_mirrored_exp.
extern std::atomic<bool> four_lanes_mirror_library;
extern std::atomic<bool> eight_lanes_mirror_library;
}  // namespace detail

/// Makes both widths take the mirrored form (each where it matched the
/// library at start-up) or the bounded one, for tests and benchmarks that
/// run both on one machine; returns the setting before. Both give the
/// library's bits.
bool set_mirrored_exp(bool on) noexcept;

/// Whether the vector form is in use: the active CPU path has a width that
/// passed the start-up comparison.
inline bool exact_exp_vectorised() noexcept {
  switch (cpu_path()) {
    case CpuPath::avx512:
      return detail::eight_lanes_agree_with_library;
    case CpuPath::avx2_fma:
      return detail::four_lanes_agree_with_library;
    case CpuPath::baseline:
      break;
  }
  return false;
}

/// How a width's lanes get their exp: from the library lane by lane (no
/// vector form in use), or by the bounded or the mirrored vector form.
enum class VectorExpForm : unsigned char { library, bounded, mirrored };

namespace detail {
/// The vector form of a width whose mirrored-form setting is `mirror`.
inline VectorExpForm vector_form(const std::atomic<bool>& mirror) noexcept {
  return mirror.load(std::memory_order_relaxed) ? VectorExpForm::mirrored
                                                : VectorExpForm::bounded;
}
}  // namespace detail

/// The form the eight-lane (four-lane) exp takes now. A loop over many
/// calls reads it once and passes it on, instead of reading the path and
/// the settings at every call.
inline VectorExpForm eight_lane_exp_form() noexcept {
  return exact_exp_vectorised() ? detail::vector_form(detail::eight_lanes_mirror_library)
                                : VectorExpForm::library;
}
inline VectorExpForm four_lane_exp_form() noexcept {
  return exact_exp_vectorised() ? detail::vector_form(detail::four_lanes_mirror_library)
                                : VectorExpForm::library;
}

/// An array for exp_in_place: v[i] := exp(v[i] - shift) for its n entries.
struct ExpArray {
  double* v = nullptr;
  std::size_t n = 0;
  double shift = 0.0;  // subtracting +0.0 leaves every value as it is
};

/// c ? x : y, by an integer select of the bits: a branch on which of two
/// entries is the larger mispredicts wherever they take turns.
[[gnu::always_inline]] inline double select_bits(bool c, double x, double y) noexcept {
  const auto bx = std::bit_cast<std::uint64_t>(x);
  const auto by = std::bit_cast<std::uint64_t>(y);
  return std::bit_cast<double>(c ? bx : by);
}

/* Two entries, one of which is usually the largest (its difference zero,
 * its exp exactly 1.0): the other's call is made without first asking
 * which one it is. The second entry's call is made only where its
 * difference is not zero either: a shift that is neither entry, or NaN. */
[[gnu::always_inline]] inline void pair_exp_in_place(double* v, double shift) noexcept {
  const double d0 = v[0] - shift;
  const double d1 = v[1] - shift;
  const bool first_largest = d0 == 0.0;
  const double other = library_exp(select_bits(first_largest, d1, d0));
  const double rest = select_bits(first_largest, d0, d1);
  const double rest_exp = library_exp(rest);  // 1.0 without a call, for the largest
  v[0] = select_bits(first_largest, rest_exp, other);
  v[1] = select_bits(first_largest, other, rest_exp);
}

/// The library's exp of an array, one call at a time (a pair as above).
[[gnu::always_inline]] inline void library_exp_in_place(ExpArray a) noexcept {
  if (a.n == 2) {
    pair_exp_in_place(a.v, a.shift);
    return;
  }
  for (std::size_t i = 0; i < a.n; ++i) a.v[i] = library_exp(a.v[i] - a.shift);
}

/// Arrays shorter than this take the library entry by entry: the vector
/// form's chain is about twice as long as one library call, and only pays
/// where enough entries share it (a two-action player's step was slower).
inline constexpr std::size_t kVectorExpFrom = 8;

/// The vector form over both arrays, for exp_in_place. The records go by
/// reference: by value they are built on the stack in halves and reread
/// whole, which stalls the caller on store forwarding.
void vector_exp_in_place(const ExpArray& a, const ExpArray& b) noexcept;

/* v[i] := std::exp(v[i] - shift) for both arrays, bit for bit (as
 * library_exp of the rounded difference). Long arrays go through the vector
 * form, their entries side by side so that the two chains of work overlap;
 * short ones through the library, inline, where a small game's step unrolls
 * the calls and each difference feeds its call straight away. */
[[gnu::always_inline]] inline void exp_in_place(ExpArray a, ExpArray b = {}) noexcept {
  if (a.n >= kVectorExpFrom || b.n >= kVectorExpFrom) {
    vector_exp_in_place(a, b);
    return;
  }
  library_exp_in_place(a);
  library_exp_in_place(b);
}

/// The table 2^(j/128) = hi[j] + lo[j], hi[j] the nearest double, for j in
/// [0, 128), each within 2^-100 relative, and tail[j], the double nearest
/// (2^(j/128) - hi[j]) / hi[j], the form in which the library keeps it:
/// checked-in literals that cmake/exp_table.py writes and checks in exact
/// arithmetic (math/exp_table.cpp).
struct ExpTable {
  static constexpr int kBits = 7;
  static constexpr std::size_t kSize = std::size_t{1} << kBits;
  alignas(64) double hi[kSize];
  alignas(64) double lo[kSize];
  alignas(64) double tail[kSize];
};
extern const ExpTable kExpTable;

/// hi[j] and tail[j] side by side, for the eight-lane form that mirrors the
/// library and reads both for every lane: one 16-byte load a lane.
struct ExpPairs {
  alignas(64) double at[ExpTable::kSize][2];
};
constexpr ExpPairs hi_tail_pairs(const ExpTable& table) noexcept {
  ExpPairs pairs{};
  for (std::size_t j = 0; j < ExpTable::kSize; ++j) {
    pairs.at[j][0] = table.hi[j];
    pairs.at[j][1] = table.tail[j];
  }
  return pairs;
}
extern const ExpPairs kExpPairs;

#if defined(__x86_64__)
namespace detail {

/* Operations with an explicit rounding mode: the compiler may fuse a plain
 * product and sum into one multiply-add, which would break the exact error
 * terms below; it never fuses these. They and the shifts are the
 * zero-masked forms with every lane selected: the plain forms start
 * from an undefined register, which GCC 12 warns about wherever they are
 * inlined. */
inline constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
inline constexpr __mmask8 kAll = 0xff;

[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d add(__m512d a, __m512d b) noexcept {
  return _mm512_maskz_add_round_pd(kAll, a, b, kNearest);
}
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d sub(__m512d a, __m512d b) noexcept {
  return _mm512_maskz_sub_round_pd(kAll, a, b, kNearest);
}
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d mul(__m512d a, __m512d b) noexcept {
  return _mm512_maskz_mul_round_pd(kAll, a, b, kNearest);
}
/// a * b + c, rounded once.
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d fma(__m512d a, __m512d b,
                                                                   __m512d c) noexcept {
  return _mm512_fmadd_round_pd(a, b, c, kNearest);
}
/// a * b - c, rounded once.
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d fms(__m512d a, __m512d b,
                                                                   __m512d c) noexcept {
  return _mm512_fmsub_round_pd(a, b, c, kNearest);
}
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d set(double v) noexcept {
  return _mm512_set1_pd(v);
}

/* The eight lanes of a table index as integers, for reading the entries by
 * plain loads: on Zen 5 a gather of eight takes about 20 cycles, and the
 * loads of an exponential's two entries (eight pairs for the mirrored form,
 * sixteen doubles for the bounded one), with the index moves and the inserts
 * that assemble them, take less than one such gather. */
struct EightIndices {
  alignas(64) std::int64_t at[8];
};
[[gnu::target("avx512f"), gnu::always_inline]] inline EightIndices eight_indices(
    __m512i j) noexcept {
  EightIndices indices;
  _mm512_store_si512(indices.at, j);
  return indices;
}
/// The pairs of lanes first, first + 2, first + 4 and first + 6, in that
/// order from the lowest 128 bits.
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d every_other_pair(
    const EightIndices& j, int first) noexcept {
  const auto pair = [&j, first](int k) { return _mm_load_pd(kExpPairs.at[j.at[first + 2 * k]]); };
  const __m256d low = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(0)), pair(1), 1);
  const __m256d high = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(2)), pair(3), 1);
  return _mm512_insertf64x4(_mm512_castpd256_pd512(low), high, 1);
}
/// hi[j] and tail[j] in each lane, from the lanes' pairs: the even lanes'
/// pairs in one register and the odd lanes' in another, whose low and high
/// halves of each 128 bits, taken in turn, are the lanes in order.
[[gnu::target("avx512f"), gnu::always_inline]] inline void hi_and_tail(const EightIndices& j,
                                                                       __m512d* hi,
                                                                       __m512d* tail) noexcept {
  const __m512d even = every_other_pair(j, 0);
  const __m512d odd = every_other_pair(j, 1);
  *hi = _mm512_unpacklo_pd(even, odd);
  *tail = _mm512_unpackhi_pd(even, odd);
}
/// row[j] in each lane.
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d entries(
    const double* row, const EightIndices& j) noexcept {
  return _mm512_set_pd(row[j.at[7]], row[j.at[6]], row[j.at[5]], row[j.at[4]], row[j.at[3]],
                       row[j.at[2]], row[j.at[1]], row[j.at[0]]);
}

// 128/ln2, and ln2/128 in two pieces, the first with 36 significant bits so
// that k times it is exact for every |k| < 2^17. What the pieces leave out
// is below 2^-80 in r.
inline constexpr double kInvLn2N = 0x1.71547652b82fep7;
inline constexpr double kLn2N1 = 0x1.62e42fefa0000p-8;
inline constexpr double kLn2N2 = 0x1.cf79abc9e3b3ap-47;
// Adding 1.5 * 2^52 rounds to an integer, held in the low bits.
inline constexpr double kRoundShift = 0x1.8p52;
// The largest argument handled here: every result up to it is finite.
inline constexpr double kLargest = 707.0;
// 2^1022 as a power-of-two step of the exponent field, and 1.0's bits.
inline constexpr std::int64_t kExponent1022 = std::int64_t{1022} << 52;
inline constexpr std::int64_t kOneBits = std::int64_t{1023} << 52;
// Distance from a halfway point, in ulps of the result, under which the
// library is called.
inline constexpr double kHalfwayMargin = 1.0 / 64.0;

// The C library's coefficients of exp(r) - 1 - r on |r| <= ln2/256, from r^2 to r^5.
inline constexpr double kLibraryC2 = 0x1.ffffffffffdbdp-2;
inline constexpr double kLibraryC3 = 0x1.555555555543cp-3;
inline constexpr double kLibraryC4 = 0x1.55555cf172b91p-5;
inline constexpr double kLibraryC5 = 0x1.1111167a4d017p-7;
// The library's main path takes 2^-54 <= |x| < 512: biased exponents of |x|
// from kMainLowest to kMainHighest.
inline constexpr std::int64_t kMainLowest = 0x3c9;
inline constexpr std::int64_t kMainHighest = 0x407;

}  // namespace detail

namespace detail {
/// The reduction both eight-lane forms share: k the integer nearest
/// x * 128/ln2 (as kd), its table index j and the exponent step of its
/// scale, and x - k * kLn2N1, exactly.
struct EightReduction {
  __m512d kd;
  EightIndices j;
  __m512i scale_step;
  __m512d first;
};
/* k in the low bits of `shifted`, and as a double; since the shift's low
 * 19 bits are zero, bits 0-6 of `shifted` are j = k mod 128 and bits 7-18
 * are (k div 128) mod 2^12, the power of two to add to the exponent field. */
[[gnu::target("avx512f"), gnu::always_inline]] inline EightReduction reduce_eight(
    __m512d x) noexcept {
  const __m512d shifted = fma(x, set(kInvLn2N), set(kRoundShift));
  const __m512d kd = sub(shifted, set(kRoundShift));
  const __m512i k_bits = _mm512_castpd_si512(shifted);
  return {kd, eight_indices(_mm512_and_epi64(k_bits, _mm512_set1_epi64(ExpTable::kSize - 1))),
          _mm512_maskz_slli_epi64(kAll, _mm512_maskz_srli_epi64(kAll, k_bits, ExpTable::kBits), 52),
          fma(kd, set(-kLn2N1), x)};
}
}  // namespace detail

/* exp of each lane of x, by the form that bounds its error. Lanes set in
 * the returned mask could differ from the library's exp (or lie outside the
 * range handled here: above 707, NaN); their entries in *out are
 * meaningless and the caller must call the library for them. Lanes below
 * kExpGivesZero get the library's +0.0. */
[[gnu::target("avx512f"), gnu::always_inline]] inline __mmask8 bounded_exp_or_mark(
    __m512d x, __m512d* out) noexcept {
  using namespace detail;
  // NaN compares false. Lanes out of range compute nonsense, harmlessly.
  const __mmask8 in_range = _mm512_cmp_pd_mask(x, set(kLargest), _CMP_LE_OQ) &
                            _mm512_cmp_pd_mask(x, set(kExpGivesZero), _CMP_GE_OQ);

  const EightReduction k = reduce_eight(x);
  const __m512d kd = k.kd;
  const __m512i scale = k.scale_step;

  // r = rh + rl = x - k * ln2/128. x - k * kLn2N1 is exact (k * kLn2N1 is,
  // and it lies within ln2/256 of x). Where |rh| >= 2^-14, a - rh is exact
  // (a and rh are then within a factor 2 of each other), and rl is the
  // rounding error of rh; below, that error is negligible anyway.
  const __m512d a = k.first;
  const __m512d rh = fma(kd, set(-kLn2N2), a);
  const __m512d rl = fma(kd, set(-kLn2N2), sub(a, rh));

  // exp(r) = s_hi + s_lo: 1 + rh exactly as a pair, then rl and the series'
  // tail rh^2 (1/2 + rh/6 + ... + rh^4/720), which is below 2^-18.
  __m512d poly = fma(set(1.0 / 720.0), rh, set(1.0 / 120.0));
  poly = fma(poly, rh, set(1.0 / 24.0));
  poly = fma(poly, rh, set(1.0 / 6.0));
  poly = fma(poly, rh, set(0.5));
  const __m512d tail = mul(poly, mul(rh, rh));
  const __m512d s_hi = add(set(1.0), rh);
  const __m512d s_lo = add(add(sub(set(1.0), s_hi), rh), add(rl, tail));

  // (t_hi + t_lo) * (s_hi + s_lo) = p_hi + rest, with t_hi * s_hi split exactly.
  const __m512d t_hi = entries(kExpTable.hi, k.j);
  const __m512d t_lo = entries(kExpTable.lo, k.j);
  const __m512d p_hi = mul(t_hi, s_hi);
  const __m512d p_lo = fms(t_hi, s_hi, p_hi);
  const __m512d rest = fma(t_hi, s_lo, fma(t_lo, s_hi, p_lo));
  const __m512d hi = add(p_hi, rest);
  const __m512d lo = sub(rest, sub(hi, p_hi));  // exact: |rest| < |p_hi|

  // Too near a halfway point: |lo| within the margin of half an ulp. hi lies
  // in [0.99, 2), so that ulp is 2^-52 above 1 and 2^-53 below. At hi = 1
  // the smaller is taken, which is right for lo < 0 and only cautious above.
  const __mmask8 above_one = _mm512_cmp_pd_mask(hi, set(1.0), _CMP_GT_OQ);
  const __m512d limit = _mm512_mask_blend_pd(above_one, set((0.5 - kHalfwayMargin) * 0x1p-53),
                                             set((0.5 - kHalfwayMargin) * 0x1p-52));
  const __mmask8 near_halfway = _mm512_cmp_pd_mask(_mm512_abs_pd(lo), limit, _CMP_GT_OQ);

  /* Where the result is normal, scaling by 2^(k div 128) adds to the
   * exponent field. Below 2^-1022 (arguments under -708.39) the result is
   * rounded at the subnormal spacing 2^-1074 instead: in y = (hi + lo)
   * 2^(k div 128 + 1022), below 1, that spacing is 2^-52, the spacing of
   * [1, 2), so 1 + y rounds y to it (ties to even: the last bit of 1 + y
   * is the last bit of the subnormal's significand), and the significand
   * is the bits of 1 + y less those of 1.0 (2^52 of it: the smallest
   * normal). Its distance from a halfway point is the rounding error of 1 +
   * y, exact, plus lo scaled, and the lane goes to the library within the
   * same margin as above. No operand or result here is subnormal: a
   * subnormal result would cost the processor far more than a call. */
  const __m512i normal_bits = _mm512_add_epi64(_mm512_castpd_si512(hi), scale);
  // Only arguments below -707 can give such results; elsewhere y's
  // exponent field could wrap.
  const __mmask8 low = _mm512_mask_cmp_pd_mask(in_range, x, set(-kLargest), _CMP_LT_OQ);
  __m512i bits = normal_bits;
  __mmask8 near = near_halfway;
  if (low != 0) [[unlikely]] {
    const __m512i to_y = _mm512_add_epi64(scale, _mm512_set1_epi64(kExponent1022));
    const __m512d y = _mm512_maskz_mov_pd(
        low, _mm512_castsi512_pd(_mm512_add_epi64(_mm512_castpd_si512(hi), to_y)));
    const __mmask8 subnormal = _mm512_mask_cmp_pd_mask(low, y, set(1.0), _CMP_LT_OQ);
    const __m512d one_plus_y = add(set(1.0), y);
    const __m512d y_scale = _mm512_maskz_mov_pd(
        low, _mm512_castsi512_pd(_mm512_add_epi64(_mm512_set1_epi64(kOneBits), to_y)));
    const __m512d off_grid = add(sub(y, sub(one_plus_y, set(1.0))), mul(lo, y_scale));
    const __mmask8 near_halfway_below = _mm512_cmp_pd_mask(
        _mm512_abs_pd(off_grid), set((0.5 - kHalfwayMargin) * 0x1p-52), _CMP_GT_OQ);
    const __m512i subnormal_bits =
        _mm512_sub_epi64(_mm512_castpd_si512(one_plus_y), _mm512_set1_epi64(kOneBits));
    bits = _mm512_mask_blend_epi64(subnormal, normal_bits, subnormal_bits);
    near = static_cast<__mmask8>((near_halfway & ~subnormal) | (near_halfway_below & subnormal));
  }

  // Below kExpGivesZero the library's answer is +0.0, known without a call:
  // peaked strategies put many exponents there, and a call per lane would
  // cost more than the rest of the vector form.
  const __mmask8 gives_zero = _mm512_cmp_pd_mask(x, set(kExpGivesZero), _CMP_LT_OQ);
  *out = _mm512_maskz_mov_pd(static_cast<__mmask8>(~gives_zero), _mm512_castsi512_pd(bits));
  return static_cast<__mmask8>((~in_range | near) & ~gives_zero);
}

/* The C library's exp (glibc's, since 2.28, in the build its resolver
 * picks on CPUs with FMA) by its own operations, lane by lane. On its main
 * path, 2^-54 <= |x| < 512, it takes k and r as the bounded form does
 * (the same constants, two multiply-adds for r), and then
 *
 *   tmp    = ((tail[j] + r) + r^2 (C2 + r C3)) + r^4 (C4 + r C5)
 *   exp(x) = scale + scale * tmp,   scale = hi[j] * 2^(k >> 7)
 *
 * each sum with a product in it one multiply-add, as the library's build
 * fuses them. From -1024 to -512 the library takes the same tmp and
 * finishes apart, for results that may be subnormal: it scales by 2^1022
 * more, forms y = scale + scale * tmp unfused, and, where y < 1, adds and
 * takes away 1 around a two-part sum so that the last rounding is at the
 * subnormal spacing; then it multiplies by 2^-1022. This does the same.
 * The same operations on the same values give the same bits, with no
 * margin to keep: whether the library is the one mirrored is what the
 * start-up comparison finds out. Below 2^-54 in magnitude the library
 * returns 1 + x, and so does this; below kExpGivesZero +0.0. The rest
 * (from 512 up, infinity, NaN) is marked. */
[[gnu::target("avx512f"), gnu::always_inline]] inline __mmask8 mirrored_exp_or_mark(
    __m512d x, __m512d* out) noexcept {
  using namespace detail;
  const __m512i biased = _mm512_and_epi64(
      _mm512_maskz_srli_epi64(kAll, _mm512_castpd_si512(x), 52), _mm512_set1_epi64(0x7ff));
  const __mmask8 main =
      _mm512_cmp_epi64_mask(biased, _mm512_set1_epi64(kMainLowest), _MM_CMPINT_NLT) &
      _mm512_cmp_epi64_mask(biased, _mm512_set1_epi64(kMainHighest), _MM_CMPINT_LE);
  // kExpGivesZero <= x <= -512: the next exponent up, negative, where the
  // result is not known to be zero.
  const __mmask8 gives_zero = _mm512_cmp_pd_mask(x, set(kExpGivesZero), _CMP_LT_OQ);
  const __mmask8 low = static_cast<__mmask8>(
      _mm512_cmp_epi64_mask(biased, _mm512_set1_epi64(kMainHighest + 1), _MM_CMPINT_EQ) &
      _mm512_cmp_pd_mask(x, _mm512_setzero_pd(), _CMP_LT_OQ) & ~gives_zero);
  const __mmask8 tiny =
      _mm512_cmp_epi64_mask(biased, _mm512_set1_epi64(kMainLowest), _MM_CMPINT_LT);

  const EightReduction k = reduce_eight(x);
  const __m512d r = fma(k.kd, set(-kLn2N2), k.first);
  __m512d t_hi;
  __m512d tail;
  hi_and_tail(k.j, &t_hi, &tail);

  const __m512d r2 = mul(r, r);
  const __m512d low_terms = fma(fma(r, set(kLibraryC3), set(kLibraryC2)), r2, add(r, tail));
  const __m512d tmp = fma(mul(r2, r2), fma(r, set(kLibraryC5), set(kLibraryC4)), low_terms);
  const __m512i scale_bits = _mm512_add_epi64(_mm512_castpd_si512(t_hi), k.scale_step);
  // At -512 and below (the low lanes and those that give zero) the scale's
  // exponent field may wrap, and it is subnormal for some arguments: those
  // lanes' results come from the finish below or are zero, and 1.0 takes
  // its place here, since arithmetic on a subnormal operand or result costs
  // the processor far more than on a normal one (collapsed strategies put
  // many arguments there).
  const __m512d scale = _mm512_mask_blend_pd(static_cast<__mmask8>(low | gives_zero),
                                             _mm512_castsi512_pd(scale_bits), set(1.0));
  __m512d result = fma(scale, tmp, scale);

  if (low != 0) [[unlikely]] {
    const __m512d one = set(1.0);
    // Zero outside the low lanes, so that no other lane's value is subnormal.
    const __m512d low_scale = _mm512_maskz_mov_pd(
        low, _mm512_castsi512_pd(_mm512_add_epi64(scale_bits, _mm512_set1_epi64(kExponent1022))));
    const __m512d product = mul(low_scale, tmp);
    const __m512d y = add(low_scale, product);
    const __m512d hi = add(y, one);
    const __m512d lo = add(sub(low_scale, y), product);
    const __m512d sum = add(add(add(sub(one, hi), y), lo), hi);
    /* The library multiplies y, or sum - 1 where y < 1, by 2^-1022. Both
     * products are exact, and are formed on the bits, since a subnormal
     * result costs the processor far more than integer arithmetic: y's
     * exponent less 1022, or, sum - 1 being a multiple of 2^-52 in [0, 1],
     * the bits of sum less those of 1.0 (+0.0 where sum is 1, as the
     * library makes it). */
    const __mmask8 below_one = _mm512_cmp_pd_mask(y, one, _CMP_LT_OQ);
    const __m512i normal =
        _mm512_sub_epi64(_mm512_castpd_si512(y), _mm512_set1_epi64(kExponent1022));
    const __m512i subnormal =
        _mm512_sub_epi64(_mm512_castpd_si512(sum), _mm512_set1_epi64(kOneBits));
    result = _mm512_mask_blend_pd(
        low, result, _mm512_castsi512_pd(_mm512_mask_blend_epi64(below_one, normal, subnormal)));
  }

  const __m512d answered = _mm512_mask_blend_pd(tiny, result, add(set(1.0), x));
  *out = _mm512_maskz_mov_pd(static_cast<__mmask8>(~gives_zero), answered);
  return static_cast<__mmask8>(~(main | tiny | low | gives_zero));
}

/// The eight lanes' exp by a vector form (bounded or mirrored).
[[gnu::target("avx512f"), gnu::always_inline]] inline __mmask8 exp_lanes_or_mark(
    __m512d x, __m512d* out, VectorExpForm form) noexcept {
  if (form == VectorExpForm::mirrored) return mirrored_exp_or_mark(x, out);
  return bounded_exp_or_mark(x, out);
}

/// The eight lanes' exp, by the vector form in use.
[[gnu::target("avx512f"), gnu::always_inline]] inline __mmask8 exp_lanes_or_mark(
    __m512d x, __m512d* out) noexcept {
  return exp_lanes_or_mark(x, out, detail::vector_form(detail::eight_lanes_mirror_library));
}

/* exp of the lanes of x in `wanted` (bit l for lane l), bit for bit the
 * library's: the vector form `form` (eight_lane_exp_form), the library for
 * the lanes it marks (for every wanted lane where the form is the
 * library). Lanes outside `wanted` are meaningless. Which lanes need the library varies from call to call,
 * so they are picked from a bit set rather than by a branch per lane. */
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d exact_exp_lanes(
    __m512d x, unsigned wanted, VectorExpForm form) noexcept {
  __m512d result = _mm512_setzero_pd();
  unsigned call = wanted;
  if (form != VectorExpForm::library) call &= exp_lanes_or_mark(x, &result, form);
  if (call == 0) return result;
  alignas(64) double in[8];
  alignas(64) double out[8];
  _mm512_store_pd(in, x);
  _mm512_store_pd(out, result);
  for (; call != 0; call &= call - 1) {
    const auto l = static_cast<unsigned>(__builtin_ctz(call));
    out[l] = library_exp(in[l]);
  }
  return _mm512_load_pd(out);
}
/* The four-lane twin of the functions above, for the avx2 path: the
 * same operations in the same order, the masks as vectors of all-ones or
 * zero lanes where AVX-512 keeps them in mask registers, and a masked AND
 * where it zeroes lanes. AVX2 has no per-instruction rounding mode: the
 * plain intrinsics round to nearest under the default control word, and
 * the build's numeric policy keeps them from being fused. Held to the
 * library, like the eight-lane form, by ExactExp's sweep on each path. */
namespace detail {

[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d set4(double v) noexcept {
  return _mm256_set1_pd(v);
}
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d abs4(__m256d v) noexcept {
  return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
}
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d bits_pd(__m256i v) noexcept {
  return _mm256_castsi256_pd(v);
}
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256i pd_bits(__m256d v) noexcept {
  return _mm256_castpd_si256(v);
}

/* The four lanes of a table index as integers, for reading the entries by
 * plain loads: on Zen 3 the four loads and the index moves take less time
 * than a gather of four (about 4% of the bounded form's whole). */
struct FourIndices {
  std::size_t at[4];
};
[[gnu::target("avx2,fma"), gnu::always_inline]] inline FourIndices four_indices(__m256i j) noexcept {
  const __m128i j01 = _mm256_castsi256_si128(j);
  const __m128i j23 = _mm256_extracti128_si256(j, 1);
  return {{static_cast<std::size_t>(_mm_cvtsi128_si64(j01)),
           static_cast<std::size_t>(_mm_extract_epi64(j01, 1)),
           static_cast<std::size_t>(_mm_cvtsi128_si64(j23)),
           static_cast<std::size_t>(_mm_extract_epi64(j23, 1))}};
}
/// row[j] in each lane.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d entries(const double* row,
                                                                     const FourIndices& j) noexcept {
  return _mm256_set_pd(row[j.at[3]], row[j.at[2]], row[j.at[1]], row[j.at[0]]);
}

/// The reduction both four-lane forms share: k the integer nearest
/// x * 128/ln2 (as kd), its table index j and the exponent step of its
/// scale, and r = x - k ln2/128 by two multiply-adds, with the first.
struct FourReduction {
  __m256d kd;
  FourIndices j;
  __m256i scale_step;
  __m256d first;  // x - k * kLn2N1, exactly
  __m256d r;
};
[[gnu::target("avx2,fma"), gnu::always_inline]] inline FourReduction reduce_four(__m256d x) noexcept {
  const __m256d shifted = _mm256_fmadd_pd(x, set4(kInvLn2N), set4(kRoundShift));
  const __m256d kd = _mm256_sub_pd(shifted, set4(kRoundShift));
  const __m256i k_bits = pd_bits(shifted);
  const __m256i j = _mm256_and_si256(k_bits, _mm256_set1_epi64x(ExpTable::kSize - 1));
  const __m256d first = _mm256_fmadd_pd(kd, set4(-kLn2N1), x);
  return {kd, four_indices(j), _mm256_slli_epi64(_mm256_srli_epi64(k_bits, ExpTable::kBits), 52),
          first, _mm256_fmadd_pd(kd, set4(-kLn2N2), first)};
}

}  // namespace detail

/// The four-lane form that bounds the error, as the eight-lane one does.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline unsigned bounded_exp_or_mark(
    __m256d x, __m256d* out) noexcept {
  using namespace detail;
  const __m256d in_range = _mm256_and_pd(_mm256_cmp_pd(x, set4(kLargest), _CMP_LE_OQ),
                                         _mm256_cmp_pd(x, set4(kExpGivesZero), _CMP_GE_OQ));

  const FourReduction k = reduce_four(x);
  const __m256i scale = k.scale_step;
  const __m256d rh = k.r;
  const __m256d rl = _mm256_fmadd_pd(k.kd, set4(-kLn2N2), _mm256_sub_pd(k.first, rh));

  __m256d poly = _mm256_fmadd_pd(set4(1.0 / 720.0), rh, set4(1.0 / 120.0));
  poly = _mm256_fmadd_pd(poly, rh, set4(1.0 / 24.0));
  poly = _mm256_fmadd_pd(poly, rh, set4(1.0 / 6.0));
  poly = _mm256_fmadd_pd(poly, rh, set4(0.5));
  const __m256d tail = _mm256_mul_pd(poly, _mm256_mul_pd(rh, rh));
  const __m256d s_hi = _mm256_add_pd(set4(1.0), rh);
  const __m256d s_lo = _mm256_add_pd(_mm256_add_pd(_mm256_sub_pd(set4(1.0), s_hi), rh),
                                     _mm256_add_pd(rl, tail));

  const __m256d t_hi = entries(kExpTable.hi, k.j);
  const __m256d t_lo = entries(kExpTable.lo, k.j);
  const __m256d p_hi = _mm256_mul_pd(t_hi, s_hi);
  const __m256d p_lo = _mm256_fmsub_pd(t_hi, s_hi, p_hi);
  const __m256d rest = _mm256_fmadd_pd(t_hi, s_lo, _mm256_fmadd_pd(t_lo, s_hi, p_lo));
  const __m256d hi = _mm256_add_pd(p_hi, rest);
  const __m256d lo = _mm256_sub_pd(rest, _mm256_sub_pd(hi, p_hi));

  const __m256d above_one = _mm256_cmp_pd(hi, set4(1.0), _CMP_GT_OQ);
  const __m256d limit = _mm256_blendv_pd(set4((0.5 - kHalfwayMargin) * 0x1p-53),
                                         set4((0.5 - kHalfwayMargin) * 0x1p-52), above_one);
  const __m256d near_halfway = _mm256_cmp_pd(abs4(lo), limit, _CMP_GT_OQ);

  const __m256i normal_bits = _mm256_add_epi64(pd_bits(hi), scale);
  const __m256d low = _mm256_and_pd(in_range, _mm256_cmp_pd(x, set4(-kLargest), _CMP_LT_OQ));
  __m256d bits = bits_pd(normal_bits);
  __m256d near = near_halfway;
  if (_mm256_movemask_pd(low) != 0) [[unlikely]] {
    const __m256i to_y = _mm256_add_epi64(scale, _mm256_set1_epi64x(kExponent1022));
    const __m256d y = _mm256_and_pd(low, bits_pd(_mm256_add_epi64(pd_bits(hi), to_y)));
    const __m256d subnormal = _mm256_and_pd(low, _mm256_cmp_pd(y, set4(1.0), _CMP_LT_OQ));
    const __m256d one_plus_y = _mm256_add_pd(set4(1.0), y);
    const __m256d y_scale =
        _mm256_and_pd(low, bits_pd(_mm256_add_epi64(_mm256_set1_epi64x(kOneBits), to_y)));
    const __m256d off_grid =
        _mm256_add_pd(_mm256_sub_pd(y, _mm256_sub_pd(one_plus_y, set4(1.0))),
                      _mm256_mul_pd(lo, y_scale));
    const __m256d near_halfway_below =
        _mm256_cmp_pd(abs4(off_grid), set4((0.5 - kHalfwayMargin) * 0x1p-52), _CMP_GT_OQ);
    const __m256d subnormal_bits =
        bits_pd(_mm256_sub_epi64(pd_bits(one_plus_y), _mm256_set1_epi64x(kOneBits)));
    bits = _mm256_blendv_pd(bits, subnormal_bits, subnormal);
    near = _mm256_or_pd(_mm256_andnot_pd(subnormal, near_halfway),
                        _mm256_and_pd(subnormal, near_halfway_below));
  }

  const __m256d gives_zero = _mm256_cmp_pd(x, set4(kExpGivesZero), _CMP_LT_OQ);
  *out = _mm256_andnot_pd(gives_zero, bits);
  const __m256d out_of_range = _mm256_xor_pd(in_range, bits_pd(_mm256_set1_epi64x(-1)));
  return static_cast<unsigned>(
      _mm256_movemask_pd(_mm256_andnot_pd(gives_zero, _mm256_or_pd(out_of_range, near))));
}

/// The four-lane form that repeats the library's operations, as the
/// eight-lane one does.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline unsigned mirrored_exp_or_mark(
    __m256d x, __m256d* out) noexcept {
  using namespace detail;
  const __m256i biased =
      _mm256_and_si256(_mm256_srli_epi64(pd_bits(x), 52), _mm256_set1_epi64x(0x7ff));
  const __m256i main = _mm256_andnot_si256(
      _mm256_cmpgt_epi64(biased, _mm256_set1_epi64x(kMainHighest)),
      _mm256_cmpgt_epi64(biased, _mm256_set1_epi64x(kMainLowest - 1)));
  // kExpGivesZero <= x <= -512: the next exponent up, negative, where the
  // result is not known to be zero.
  const __m256d gives_zero = _mm256_cmp_pd(x, set4(kExpGivesZero), _CMP_LT_OQ);
  const __m256d next_up =
      bits_pd(_mm256_cmpeq_epi64(biased, _mm256_set1_epi64x(kMainHighest + 1)));
  const __m256d low = _mm256_andnot_pd(
      gives_zero, _mm256_and_pd(next_up, _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_LT_OQ)));
  const __m256d tiny = bits_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(kMainLowest), biased));

  const FourReduction k = reduce_four(x);
  const __m256d r = k.r;
  const __m256d t_hi = entries(kExpTable.hi, k.j);
  const __m256d tail = entries(kExpTable.tail, k.j);

  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d low_terms = _mm256_fmadd_pd(_mm256_fmadd_pd(r, set4(kLibraryC3), set4(kLibraryC2)),
                                            r2, _mm256_add_pd(r, tail));
  const __m256d tmp = _mm256_fmadd_pd(_mm256_mul_pd(r2, r2),
                                      _mm256_fmadd_pd(r, set4(kLibraryC5), set4(kLibraryC4)),
                                      low_terms);
  const __m256i scale_bits = _mm256_add_epi64(pd_bits(t_hi), k.scale_step);
  // 1.0 in place of the scale at -512 and below, and zero outside the low
  // lanes below, as the eight lanes do it: no lane's value is subnormal.
  const __m256d scale =
      _mm256_blendv_pd(bits_pd(scale_bits), set4(1.0), _mm256_or_pd(low, gives_zero));
  __m256d result = _mm256_fmadd_pd(scale, tmp, scale);

  if (_mm256_movemask_pd(low) != 0) [[unlikely]] {
    const __m256d one = set4(1.0);
    const __m256d low_scale = _mm256_and_pd(
        low, bits_pd(_mm256_add_epi64(scale_bits, _mm256_set1_epi64x(kExponent1022))));
    const __m256d product = _mm256_mul_pd(low_scale, tmp);
    const __m256d y = _mm256_add_pd(low_scale, product);
    const __m256d hi = _mm256_add_pd(y, one);
    const __m256d lo = _mm256_add_pd(_mm256_sub_pd(low_scale, y), product);
    const __m256d sum =
        _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_sub_pd(one, hi), y), lo), hi);
    // Scaled by 2^-1022 on the bits, as the eight lanes do it.
    const __m256d normal = bits_pd(_mm256_sub_epi64(pd_bits(y), _mm256_set1_epi64x(kExponent1022)));
    const __m256d subnormal = bits_pd(_mm256_sub_epi64(pd_bits(sum), _mm256_set1_epi64x(kOneBits)));
    const __m256d scaled_down =
        _mm256_blendv_pd(normal, subnormal, _mm256_cmp_pd(y, one, _CMP_LT_OQ));
    result = _mm256_blendv_pd(result, scaled_down, low);
  }

  const __m256d answered = _mm256_blendv_pd(result, _mm256_add_pd(set4(1.0), x), tiny);
  *out = _mm256_andnot_pd(gives_zero, answered);
  const __m256d kept =
      _mm256_or_pd(_mm256_or_pd(bits_pd(main), tiny), _mm256_or_pd(low, gives_zero));
  return static_cast<unsigned>(_mm256_movemask_pd(kept)) ^ 0xfu;
}

/// The four lanes' exp by a vector form (bounded or mirrored).
[[gnu::target("avx2,fma"), gnu::always_inline]] inline unsigned exp_lanes_or_mark(
    __m256d x, __m256d* out, VectorExpForm form) noexcept {
  if (form == VectorExpForm::mirrored) return mirrored_exp_or_mark(x, out);
  return bounded_exp_or_mark(x, out);
}

/// The four lanes' exp, by the vector form in use.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline unsigned exp_lanes_or_mark(
    __m256d x, __m256d* out) noexcept {
  return exp_lanes_or_mark(x, out, detail::vector_form(detail::four_lanes_mirror_library));
}

namespace detail {
/// exp_lanes_or_mark over the eight arguments at `in`, by one width (one
/// eight-lane call, or two four-lane ones): the results go to `out`, the
/// lanes marked for the library come back as bits. For the start-up
/// comparison and the tests; each runs only where its width is on offer.
unsigned eight_lane_marks(const double* in, double* out) noexcept;
unsigned four_lane_marks(const double* in, double* out) noexcept;
}  // namespace detail

[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d exact_exp_lanes(
    __m256d x, unsigned wanted, VectorExpForm form) noexcept {
  __m256d result = _mm256_setzero_pd();
  unsigned call = wanted;
  if (form != VectorExpForm::library) call &= exp_lanes_or_mark(x, &result, form);
  if (call == 0) return result;
  alignas(32) double in[4];
  alignas(32) double out[4];
  _mm256_store_pd(in, x);
  _mm256_store_pd(out, result);
  for (; call != 0; call &= call - 1) {
    const auto l = static_cast<unsigned>(__builtin_ctz(call));
    out[l] = library_exp(in[l]);
  }
  return _mm256_load_pd(out);
}
#endif

}  // namespace kestrane
