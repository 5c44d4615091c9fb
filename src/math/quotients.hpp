// math/quotients.hpp: a vector divided by one number, and the products with the quotients that may follow.
#pragma once

#include <cstddef>
#include <cstring>

namespace kestrane {

/// Two doubles: a packed division costs about a scalar one's time for two
/// entries, and rounds each exactly as the scalar division does.
using DoublePair = double __attribute__((vector_size(16)));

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
    DoublePair pair;
    std::memcpy(&pair, v + i, sizeof pair);
    pair = pair / divisor;
    std::memcpy(v + i, &pair, sizeof pair);
    if (times != nullptr) {
      DoublePair factor;
      std::memcpy(&factor, times + i, sizeof factor);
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
