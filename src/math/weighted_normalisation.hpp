// math/weighted_normalisation.hpp: a strategy reweighted and normalised, N(from ⊙ w), written once for a lone game and for lanes of games.
#pragma once

#include <cstddef>

#include "math/tiny_products.hpp"

namespace kestrane {

/* out := N(from ⊙ w): each product from[i] * w[i], their sum from +0.0 in
 * index order, then each product divided by the sum. T is a double (a lone
 * game) or a vector of doubles, one game per lane (the study lanes), whose
 * operators act lane by lane with the scalar rounding.
 *
 * Collapsing strategies and large steps give subnormal factors and tiny
 * products, whose plain products and quotients take microcode assists; they
 * are formed from normal numbers instead (math/tiny_products.hpp), with the
 * same bits. No target attribute, as for the short-row products: the lanes
 * inline it into code compiled for AVX-512. The caller tallies out. */
template <class T>
[[gnu::always_inline]] inline void normalise_weighted(const T* __restrict from,
                                                      const T* __restrict w, std::size_t n,
                                                      T* __restrict out) noexcept {
  const bool careful = any_subnormal(from, n) || any_subnormal(w, n);
  T sum{};
  detail::BitsOf<T> tiny{};
  for (std::size_t i = 0; i < n; ++i) {
    if (careful) [[unlikely]] {
      tiny_product_of_either(from[i], w[i], out[i]);
    } else {
      out[i] = from[i] * w[i];
    }
    sum += out[i];
    note_tiny(out[i], tiny);
  }
  divide_each(out, n, sum, detail::any_of(tiny));
}

}  // namespace kestrane
