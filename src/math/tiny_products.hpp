// math/tiny_products.hpp: products and quotients that meet subnormal numbers, rounded as the plain operations round them, formed from normal numbers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

/* The lanes instantiate these templates with 512-bit vectors and always
 * inline them into code compiled for AVX-512; no call passes a vector, so
 * GCC's note that such an argument's ABI depends on the target does not
 * apply. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace kestrane {

/* A multiplication with a subnormal operand or result takes a microcode
 * assist on x86 processors: 50-105 ns each where measured, against well
 * under 1 ns. Strategies that collapse onto a few actions pass through the
 * subnormal range, and then every product with such an entry pays it.
 * Flushing subnormals to zero would change results. tiny_product gives the
 * product's exact IEEE bits (round to nearest, ties to even) without any
 * subnormal operand or result:
 *
 *   b = m 2^-1074 with m < 2^52 its significand, an integer, so
 *   a b = (|a| m) 2^-1074, and the product's significand is |a| m rounded
 *   to an integer: q = |a| m rounded to 53 bits, e = |a| m - q its exact
 *   error (Dekker's product), q + 2^52 rounds q to an integer n0 (ties to
 *   even), and only where q lies exactly halfway between integers does e
 *   decide (it is exact there: such a q is at least 0.5, so |a| > 2^-53 and
 *   no partial product underflows). The result's bits are
 *   n's, with the sign of a times b's; n = 2^52 gives the smallest normal.
 *   Where q >= 2^52 the product is normal: q 2^-537 2^-537, each scaling
 *   exact.
 *
 * T is a double or a vector of doubles (GCC's vector extensions), whose
 * operators and comparisons act lane by lane; a lane whose b is not
 * subnormal gets a * b itself. Where a is infinite, NaN, subnormal or at
 * least 2^900 beside a subnormal b, the plain multiplication is used. */

namespace detail {

/// The integer (double) or lane-mask (vector) of T's bits, signed, so that
/// >> spreads the sign bit.
template <class T>
using BitsOf = std::conditional_t<std::is_same_v<T, double>, std::int64_t, decltype(T{} < T{})>;

inline constexpr std::int64_t kMagnitudeBits = 0x7fffffffffffffff;
inline constexpr std::int64_t kSmallestNormalBits = 0x0010000000000000;
inline constexpr std::int64_t kLargeFactorBits = 0x7830000000000000;  // 2^900
inline constexpr std::int64_t kHalfBits = 0x3fe0000000000000;         // 0.5
inline constexpr std::int64_t kMinusHalfBits = static_cast<std::int64_t>(0xbfe0000000000000);
inline constexpr std::int64_t kTwo52Bits = 0x4330000000000000;
inline constexpr double kTwo52 = 0x1p52;
inline constexpr std::int64_t kTinyBits = 0x0170000000000000;  // 2^-1000

/// Whether the condition holds (in any lane, for a vector's).
template <class Mask>
[[gnu::always_inline]] inline bool any_of(const Mask& m) noexcept {
  if constexpr (std::is_arithmetic_v<Mask>) {
    return m != 0;
  } else {
    std::int64_t any = 0;
    for (std::size_t l = 0; l < sizeof(Mask) / sizeof(m[0]); ++l) any |= m[l];
    return any != 0;
  }
}

/// e := a b - p, the exact error of p = a * b rounded (Dekker's product,
/// each factor split into halves of 26 bits). Exact wherever no partial
/// product underflows or overflows; plain operators, so that it serves a
/// lane vector as it serves a double.
template <class T>
[[gnu::always_inline]] inline void product_error(const T& a, const T& b, const T& p,
                                                 T& e) noexcept {
  constexpr double kSplitter = 0x1p27 + 1.0;
  const T a_scaled = a * kSplitter;
  const T a_high = a_scaled - (a_scaled - a);
  const T a_low = a - a_high;
  const T b_scaled = b * kSplitter;
  const T b_high = b_scaled - (b_scaled - b);
  const T b_low = b - b_high;
  e = (((a_high * b_high - p) + a_high * b_low) + a_low * b_high) + a_low * b_low;
}

}  // namespace detail

/* The helpers below take and give vectors through references, cast bits
 * with the builtin, and decide with integer arithmetic instead of
 * comparisons: a wide vector passed by value to or from a function
 * compiled for the plain target changes the calling convention, and GCC
 * splits combined comparisons of such vectors into scalar pieces before
 * the lanes' code inlines them. A mask is all ones or zero in each lane:
 * (v - w) >> 63 is the mask of v < w for values far from overflow, and
 * nonzero_mask(v) the mask of v != 0. */

namespace detail {

template <class Bits>
[[gnu::always_inline]] inline void nonzero_mask(const Bits& v, Bits& mask) noexcept {
  // t is nonzero where v is and never -2^63, so that -t cannot overflow;
  // t's or -t's sign bit, spread, is the mask.
  const Bits t = (v >> 1) | (v & 1);
  mask = (t | -t) >> 63;
}

/* bits := the integer n nearest to q + e (ties to even), for q >= 0 below
 * 2^52 rounded to 53 bits and e the exact error below it (only its sign
 * is read): q + 2^52 rounds q to an integer n0, and only where q lies
 * exactly halfway between n0 and a neighbour does e's sign pick, +1 or -1.
 * As a subnormal's bits, n is the value n 2^-1074 (2^52 the smallest
 * normal). */
template <class T, class Bits>
[[gnu::always_inline]] inline void nearest_integer_bits(const T& q, const T& e,
                                                        Bits& bits) noexcept {
  const T rounded = q + kTwo52;  // 2^52 + n0
  const T halfway_gap = q - (rounded - kTwo52);
  const Bits e_bits = __builtin_bit_cast(Bits, e);
  Bits e_nonzero, not_up_half, not_down_half;
  nonzero_mask(e_bits & kMagnitudeBits, e_nonzero);
  nonzero_mask(__builtin_bit_cast(Bits, halfway_gap) ^ kHalfBits, not_up_half);
  nonzero_mask(__builtin_bit_cast(Bits, halfway_gap) ^ kMinusHalfBits, not_down_half);
  const Bits e_negative = e_bits >> 63;
  const Bits up = ~not_up_half & e_nonzero & ~e_negative & 1;
  const Bits down = ~not_down_half & e_nonzero & e_negative & 1;
  bits = __builtin_bit_cast(Bits, rounded) - kTwo52Bits + up - down;
}

}  // namespace detail

/// tiny := v's significand where v is subnormal (lane by lane for a
/// vector), else zero: nonzero exactly where v is subnormal.
template <class T, class Bits>
[[gnu::always_inline]] inline void subnormal_significand(const T& v, Bits& tiny) noexcept {
  const Bits magnitude = __builtin_bit_cast(Bits, v) & detail::kMagnitudeBits;
  tiny = magnitude & ((magnitude - detail::kSmallestNormalBits) >> 63);
}

/// Whether v (any lane of it) is subnormal.
template <class T>
[[gnu::always_inline]] inline bool is_subnormal(const T& v) noexcept {
  detail::BitsOf<T> tiny;
  subnormal_significand(v, tiny);
  return detail::any_of(tiny);
}

/// Whether any of the n entries of v (or any lane of them) is nonzero and
/// below the double whose bits are `bound` in magnitude.
template <class T>
[[gnu::always_inline]] inline bool any_nonzero_below(const T* v, std::size_t n,
                                                     std::int64_t bound) noexcept {
  using Bits = detail::BitsOf<T>;
  Bits found{};
  for (std::size_t i = 0; i < n; ++i) {
    const Bits magnitude = __builtin_bit_cast(Bits, v[i]) & detail::kMagnitudeBits;
    found |= magnitude & ((magnitude - bound) >> 63);
  }
  return detail::any_of(found);
}

/// Whether any of the n entries of v (or any lane of them) is subnormal.
template <class T>
[[gnu::always_inline]] inline bool any_subnormal(const T* v, std::size_t n) noexcept {
  return any_nonzero_below(v, n, detail::kSmallestNormalBits);
}

/// product := a * b, bit for bit, formed without subnormal operands or
/// results where b is subnormal (see above).
template <class T>
[[gnu::always_inline]] inline void tiny_product(const T& a, const T& b, T& product) noexcept {
  using Bits = detail::BitsOf<T>;
  const Bits a_bits = __builtin_bit_cast(Bits, a);
  const Bits b_bits = __builtin_bit_cast(Bits, b);
  const Bits a_magnitude = a_bits & detail::kMagnitudeBits;
  /* m: b's significand where the product is formed here (b subnormal, a
   * zero or normal below 2^900), else zero; formed: its mask. */
  Bits m, subnormal_a, formed, a_is_subnormal;
  subnormal_significand(b, m);
  subnormal_significand(a, subnormal_a);
  detail::nonzero_mask(subnormal_a, a_is_subnormal);
  m &= ((a_magnitude - detail::kLargeFactorBits) >> 63) & ~a_is_subnormal;
  detail::nonzero_mask(m, formed);

  // Lanes multiplied as ever compute on zeros here, which cost no assist.
  const T a_size = __builtin_bit_cast(T, a_magnitude & formed);
  T significand;
  if constexpr (std::is_same_v<T, double>) {
    significand = static_cast<double>(m);
  } else {
    significand = __builtin_convertvector(m, T);
  }
  const T q = a_size * significand;
  T e;
  detail::product_error(a_size, significand, q, e);  // a b - q, exact where it decides
  Bits subnormal_bits;
  detail::nearest_integer_bits(q, e, subnormal_bits);
  // From 2^52 on the product is normal, q 2^-1074 in two exact scalings.
  const Bits below_normal = __builtin_bit_cast(Bits, q - detail::kTwo52) >> 63;
  const T normal_q =
      __builtin_bit_cast(T, (__builtin_bit_cast(Bits, q) & ~below_normal) |
                                (detail::kTwo52Bits & below_normal));
  const Bits normal_bits = __builtin_bit_cast(Bits, (normal_q * 0x1p-537) * 0x1p-537);
  const Bits magnitude = (normal_bits & ~below_normal) | (subnormal_bits & below_normal);
  const Bits sign = (a_bits ^ b_bits) & ~detail::kMagnitudeBits;
  // Every other lane multiplies as ever: a subnormal, infinite or NaN a, or
  // one of 2^900 and more, beside a subnormal b pays the assist.
  const T plain =
      __builtin_bit_cast(T, a_bits & ~formed) * __builtin_bit_cast(T, b_bits & ~formed);
  product = __builtin_bit_cast(
      T, ((magnitude | sign) & formed) | (__builtin_bit_cast(Bits, plain) & ~formed));
}

/// product := a * b, bit for bit, formed without subnormal operands or
/// results where either factor is subnormal: tiny_product with the
/// subnormal one second.
template <class T>
[[gnu::always_inline]] inline void tiny_product_of_either(const T& a, const T& b,
                                                          T& product) noexcept {
  using Bits = detail::BitsOf<T>;
  Bits a_tiny, swap;
  subnormal_significand(a, a_tiny);
  detail::nonzero_mask(a_tiny, swap);
  const Bits a_bits = __builtin_bit_cast(Bits, a);
  const Bits b_bits = __builtin_bit_cast(Bits, b);
  const T first = __builtin_bit_cast(T, (b_bits & swap) | (a_bits & ~swap));
  const T second = __builtin_bit_cast(T, (a_bits & swap) | (b_bits & ~swap));
  tiny_product(first, second, product);
}

/* tiny_quotient gives v / s bit for bit where v is tiny (below 2^-1000,
 * subnormal or zero included) and s a divisor in [2^-20, 2^900): the
 * normalisations divide the tiny weights of collapsed strategies by sums of
 * about one. The same construction as tiny_product's:
 *
 *   v = t 2^-1074 with t an integer below 2^75 (t is v's bits for a
 *   subnormal v, else v with 1074 added to its exponent), so v / s =
 *   (t / s) 2^-1074, and the quotient's significand is t / s rounded to
 *   an integer: q = t / s rounded to 53 bits, d = t - q s its exact
 *   remainder's sign ((t - p) - e with p = q * s rounded and e its error:
 *   t - p is exact, p lying within an ulp of t), q + 2^52 rounds q to an
 *   integer (ties to even), and where q lies exactly halfway between
 *   integers, d's sign decides. From q >= 2^52 on the quotient is normal:
 *   q 2^-1074, exact.
 *
 * Lanes outside those ranges (a larger v, another divisor, NaN) divide as
 * ever. */
template <class T>
[[gnu::always_inline]] inline void tiny_quotient(const T& v, const T& s, T& quotient) noexcept {
  using Bits = detail::BitsOf<T>;
  constexpr std::int64_t kLowestDivisorBits = 0x3eb0000000000000;   // 2^-20
  constexpr std::int64_t kHighestDivisorBits = 0x7830000000000000;  // 2^900
  constexpr std::int64_t kExponent1074 = std::int64_t{1074} << 52;
  const Bits v_bits = __builtin_bit_cast(Bits, v);
  const Bits s_bits = __builtin_bit_cast(Bits, s);
  const Bits v_magnitude = v_bits & detail::kMagnitudeBits;
  const Bits s_magnitude = s_bits & detail::kMagnitudeBits;
  // formed: v tiny and s positive and in range. Every sum and difference
  // below is of magnitudes or of formed lanes' values, far from overflow.
  const Bits v_tiny = (v_magnitude - detail::kTinyBits) >> 63;
  const Bits formed = v_tiny & ~(s_bits >> 63) & ~((s_magnitude - kLowestDivisorBits) >> 63) &
                      ((s_magnitude - kHighestDivisorBits) >> 63);
  const Bits v_subnormal = (v_magnitude - detail::kSmallestNormalBits) >> 63;
  T v_significand;
  if constexpr (std::is_same_v<T, double>) {
    v_significand = static_cast<double>(v_magnitude & v_subnormal);
  } else {
    v_significand = __builtin_convertvector(v_magnitude & v_subnormal, T);
  }
  const Bits t_bits = (__builtin_bit_cast(Bits, v_significand) & v_subnormal) |
                      (((v_magnitude & v_tiny) + kExponent1074) & ~v_subnormal);
  // Lanes divided as ever compute 0 / 1 here, which costs no assist.
  const T t = __builtin_bit_cast(T, t_bits & formed);
  const T divisor = __builtin_bit_cast(
      T, (s_bits & formed) | (__builtin_bit_cast(Bits, T{} + 1.0) & ~formed));
  const T q = t / divisor;
  const T p = q * divisor;
  T e;
  detail::product_error(q, divisor, p, e);  // q s - p
  const T d = (t - p) - e;                  // t - q s, its sign exact
  Bits subnormal_bits;
  detail::nearest_integer_bits(q, d, subnormal_bits);
  const Bits q_bits = __builtin_bit_cast(Bits, q);
  const Bits below_normal = (q_bits - detail::kTwo52Bits) >> 63;
  const Bits magnitude =
      ((q_bits - kExponent1074) & ~below_normal) | (subnormal_bits & below_normal);
  const Bits sign = (v_bits ^ s_bits) & ~detail::kMagnitudeBits;
  const T plain = __builtin_bit_cast(T, v_bits & ~formed) /
                  __builtin_bit_cast(T, (s_bits & ~formed) |
                                            (__builtin_bit_cast(Bits, T{} + 1.0) & formed));
  quotient = __builtin_bit_cast(
      T, ((magnitude | sign) & formed) | (__builtin_bit_cast(Bits, plain) & ~formed));
}

/// Whether v is nonzero and below 2^-1000 in magnitude, where a division
/// by a sum of weights may meet a subnormal (tiny_quotient's dividends).
[[gnu::always_inline]] inline bool is_tiny(double v) noexcept {
  const auto magnitude = std::bit_cast<std::uint64_t>(v) & detail::kMagnitudeBits;
  return magnitude - 1 < static_cast<std::uint64_t>(detail::kTinyBits) - 1;
}

/// v[i] := v[i] / s for the n entries, bit for bit, each tiny one (see
/// is_tiny) through tiny_quotient.
inline void divide_tiny_entries(double* v, std::size_t n, double s) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    if (is_tiny(v[i])) {
      tiny_quotient(v[i], s, v[i]);
    } else {
      v[i] = v[i] / s;
    }
  }
}

}  // namespace kestrane

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
