// math/short_row_products.hpp: the short-row order of a game's products, written once for a lone game and for lanes of games.
#pragma once

#include <cstddef>

namespace kestrane {

/* grad_x := a . y, grad_y := -(a^T . x) in the short-row order (see
 * math/matrix_products.hpp): each row's dot product from +0.0 in column
 * order, plus +0.0; each column from 0.0 + x_0 * a_0j, then row after row;
 * then the sign flipped. T is a double (a lone game: small_matrix_products)
 * or a vector of doubles, one game per lane (the study lanes), whose
 * operators act lane by lane with the scalar rounding, so every lane gets
 * a lone game's bits. R and C are the shape when it is known at compile
 * time (0: given at run time), so that a 2 x 2 game's products unroll into
 * a handful of instructions. No target attribute, so that the plain
 * kernel can inline it; the lanes inline it whole into code compiled for
 * AVX-512, which then holds a lane vector in one register. gx, gy must not
 * alias a, x or y. */
template <class T, std::size_t R, std::size_t C>
[[gnu::always_inline]] inline void short_row_products(const T* __restrict a, std::size_t r_runtime,
                                                      std::size_t c_runtime,
                                                      const T* __restrict x,
                                                      const T* __restrict y, T* __restrict gx,
                                                      T* __restrict gy) noexcept {
  const std::size_t r = R != 0 ? R : r_runtime;
  const std::size_t c = C != 0 ? C : c_runtime;
  for (std::size_t j = 0; j < c; ++j) gy[j] = 0.0 + x[0] * a[j];
  for (std::size_t i = 0; i < r; ++i) {
    const T* row = a + i * c;
    T tail{};
    for (std::size_t j = 0; j < c; ++j) tail += row[j] * y[j];
    gx[i] = 0.0 + tail;
  }
  for (std::size_t i = 1; i < r; ++i) {
    const T* row = a + i * c;
    const T xi = x[i];
    for (std::size_t j = 0; j < c; ++j) gy[j] += xi * row[j];
  }
  for (std::size_t j = 0; j < c; ++j) gy[j] = -gy[j];
}

}  // namespace kestrane
