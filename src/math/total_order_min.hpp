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
  // Four running minima over interleaved entries: one fold would chain n
  // dependent comparisons. All four start from the first entry's key, which
  // changes nothing (the minimum of a key and itself is the key), and the
  // smallest key is the same in any order.
  const Bits first = __builtin_bit_cast(Bits, v[0]);
  Bits folds[4];
  for (Bits& fold : folds) fold = first ^ ((first >> 63) & kMagnitude);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t l = 0; l < 4; ++l) {
      const Bits bits = __builtin_bit_cast(Bits, v[i + l]);
      const Bits key = bits ^ ((bits >> 63) & kMagnitude);
      folds[l] = key < folds[l] ? key : folds[l];
    }
  }
  for (; i < n; ++i) {
    const Bits bits = __builtin_bit_cast(Bits, v[i]);
    const Bits key = bits ^ ((bits >> 63) & kMagnitude);
    folds[0] = key < folds[0] ? key : folds[0];
  }
  const Bits low = folds[0] < folds[1] ? folds[0] : folds[1];
  const Bits high = folds[2] < folds[3] ? folds[2] : folds[3];
  const Bits best = low < high ? low : high;
  min = __builtin_bit_cast(T, best ^ ((best >> 63) & kMagnitude));
}

}  // namespace kestrane
