// math/total_order_min.hpp: the smallest entry in the IEEE total order, written once for a lone vector and for lanes of vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace kestrane {

/* min := the smallest of v's n entries (n >= 1) in the IEEE 754 total
 * order, -0.0 below +0.0 and NaNs at the ends, by their bits. Each entry's bits become a
 * key whose signed order is the total order (negative values, sign bit set,
 * have their magnitude bits flipped, so that a larger magnitude sorts
 * lower); the key is its own inverse, so the smallest key gives back the
 * entry's exact bits, and which of several equal entries won does not
 * matter. T is a double with Bits std::int64_t (a lone gradient), or a
 * vector of doubles with Bits the int64 vector of its size (the study
 * lanes, one gradient per lane): the same lines, without a branch per
 * entry. N is n when it is known at compile time (0: given at run time).
 * No target attribute, so that plain code can inline it; the lanes inline
 * it whole into code compiled for AVX-512 (and it hands back its result
 * through `min`, and casts bits with the builtin rather than std::bit_cast,
 * since a wide vector returned from a plain function would change the
 * calling convention). */
template <class Bits, std::size_t N, class T>
[[gnu::always_inline]] inline void total_order_min(const T* v, std::size_t n_runtime,
                                                   T& min) noexcept {
  constexpr std::int64_t kMagnitude = std::numeric_limits<std::int64_t>::max();
  const std::size_t n = N != 0 ? N : n_runtime;
  Bits bits = __builtin_bit_cast(Bits, v[0]);
  Bits best = bits ^ ((bits >> 63) & kMagnitude);
  std::size_t i = 1;
  if (n >= 8) {
    // Three more running minima over interleaved entries: one fold would
    // chain n dependent comparisons, and the smallest key is the same in
    // any order.
    Bits more[3];
    for (std::size_t l = 0; l < 3; ++l) {
      bits = __builtin_bit_cast(Bits, v[1 + l]);
      more[l] = bits ^ ((bits >> 63) & kMagnitude);
    }
    for (i = 4; i + 4 <= n; i += 4) {
      bits = __builtin_bit_cast(Bits, v[i]);
      Bits key = bits ^ ((bits >> 63) & kMagnitude);
      best = key < best ? key : best;
      for (std::size_t l = 0; l < 3; ++l) {
        bits = __builtin_bit_cast(Bits, v[i + 1 + l]);
        key = bits ^ ((bits >> 63) & kMagnitude);
        more[l] = key < more[l] ? key : more[l];
      }
    }
    for (std::size_t l = 0; l < 3; ++l) best = more[l] < best ? more[l] : best;
  }
  for (; i < n; ++i) {
    bits = __builtin_bit_cast(Bits, v[i]);
    const Bits key = bits ^ ((bits >> 63) & kMagnitude);
    best = key < best ? key : best;
  }
  min = __builtin_bit_cast(T, best ^ ((best >> 63) & kMagnitude));
}

}  // namespace kestrane
