// math/quotients.hpp: a vector divided by one number, and the products with the quotients that may follow.
#pragma once

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrane {

/* Where a sum serves only to divide its own terms (a normalisation), it
 * starts from -0.0, the identity of addition, so that its first term is
 * not added to anything: the quotients are those of the sum from +0.0 bit
 * for bit. The two sums differ only where every term is -0.0 (-0.0 against
 * +0.0), and then every quotient is 0 / 0, the same default NaN. */
inline constexpr double kDivisorSumStart = -0.0;

/// Two doubles: a packed division costs about a scalar one's time for two
/// entries, and rounds each exactly as the scalar division does.
using DoublePair = double __attribute__((vector_size(16)));

/* p[0] and p[1] as a pair, by two loads of one double each. The entries
 * were mostly just stored one at a time, and a single load of both would
 * wait until those stores reach the cache, since a processor forwards a
 * store only to loads that lie within it: in a two-action game's step
 * that wait came twice in each player's chain of dependent operations. */
inline DoublePair halves(const double* p) noexcept {
#if defined(__SSE2__)
  // The compiler merges two plain loads, or these two, into one wherever
  // it can see both: the empty statement hides the first from it.
  __m128d low = _mm_load_sd(p);
  __asm__("" : "+x"(low));
  return DoublePair(_mm_loadh_pd(low, p + 1));
#else
  DoublePair pair;
  std::memcpy(&pair, p, sizeof pair);
  return pair;
#endif
}

/* v[i] := v[i] / s, a true division, and then, when `times` is given,
 * out[i] := v[i] * times[i], two entries at a time. Neither depends on the
 * order of the entries, so pairs give the scalar results bit for bit. N is
 * n when it is known at compile time, so that the loop unrolls; 0 means any. */
template <std::size_t N>
inline void divide_then_multiply_pairs(double* v, std::size_t n_runtime, double s,
                                       const double* times = nullptr,
                                       double* out = nullptr) noexcept {
  const std::size_t n = N != 0 ? N : n_runtime;
  const DoublePair divisor = {s, s};
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    DoublePair pair = halves(v + i);
    pair = pair / divisor;
    std::memcpy(v + i, &pair, sizeof pair);
    if (times != nullptr) {
      const DoublePair factor = halves(times + i);
      pair = pair * factor;
      std::memcpy(out + i, &pair, sizeof pair);
    }
  }
  for (; i < n; ++i) {
    v[i] = v[i] / s;
    if (times != nullptr) out[i] = v[i] * times[i];
  }
}

/// The same for any n, as many entries at a time as the active path's
/// vectors hold (four with AVX2, where a packed division of four costs
/// about what one of two does). The same bits on every path.
void divide_then_multiply_widest(double* v, std::size_t n, double s, const double* times = nullptr,
                                 double* out = nullptr) noexcept;

/// The quotients of a normalisation: unrolled pairs when the length is
/// known at compile time (N != 0, a short vector), else the widest vectors.
template <std::size_t N>
inline void divide_then_multiply(double* v, std::size_t n, double s, const double* times = nullptr,
                                 double* out = nullptr) noexcept {
  if constexpr (N != 0) {
    divide_then_multiply_pairs<N>(v, n, s, times, out);
  } else {
    divide_then_multiply_widest(v, n, s, times, out);
  }
}

}  // namespace kestrane
