// math/short_row_products.hpp: the short-row order of a game's products, written once for a lone game and for lanes of games.
#pragma once

#include <cstddef>

#include "math/tiny_products.hpp"

namespace kestrane {

namespace detail {

/// Columns the short-row order serves (the small kernel's bound).
inline constexpr std::size_t kMostShortRowColumns = 16;

/// product := a * b, where b is a strategy's entry: the plain
/// multiplication, or, when b may be subnormal, the product formed from
/// normal numbers (math/tiny_products.hpp); the same bits either way.
template <bool Careful, class T>
[[gnu::always_inline]] inline void strategy_product(const T& a, const T& b, bool b_may_be_tiny,
                                                    T& product) noexcept {
  if constexpr (Careful) {
    if (b_may_be_tiny) {
      tiny_product(a, b, product);
      return;
    }
  }
  product = a * b;
}

template <bool Careful, class T, std::size_t R, std::size_t C>
[[gnu::always_inline]] inline void short_row_products_with(const T* __restrict a, std::size_t r,
                                                           std::size_t c, const T* __restrict x,
                                                           const T* __restrict y,
                                                           T* __restrict gx,
                                                           T* __restrict gy) noexcept {
  bool tiny_y[kMostShortRowColumns] = {};
  if constexpr (Careful) {
    for (std::size_t j = 0; j < c && j < kMostShortRowColumns; ++j) {
      tiny_y[j] = is_subnormal(y[j]);
    }
  }
  const auto y_may_be_tiny = [&](std::size_t j) { return j >= kMostShortRowColumns || tiny_y[j]; };
  const bool tiny_x0 = Careful && is_subnormal(x[0]);
  T product;
  for (std::size_t j = 0; j < c; ++j) {
    strategy_product<Careful>(a[j], x[0], tiny_x0, product);
    gy[j] = 0.0 + product;
  }
  /* Two rows at a time, each row's sum and each column's in their own
   * order: the two rows' chains of additions overlap, and each column sum
   * goes through memory once for both.
   *
   * A row's sum starts from -0.0, the identity of addition, instead of
   * +0.0, so that a known length adds its first product to nothing. The
   * +0.0 start only turns a leading run of -0.0 into +0.0, and so only the
   * sign of a zero sum, which the final +0.0 sets to + either way: the same
   * bits, one addition shorter in the chain from y to the gradient. */
  std::size_t i = 0;
  for (; i + 2 <= r; i += 2) {
    const T* first = a + i * c;
    const T* second = first + c;
    T first_tail = -T{}, second_tail = -T{};
    for (std::size_t j = 0; j < c; ++j) {
      const bool tiny = Careful && y_may_be_tiny(j);
      strategy_product<Careful>(first[j], y[j], tiny, product);
      first_tail += product;
      strategy_product<Careful>(second[j], y[j], tiny, product);
      second_tail += product;
    }
    gx[i] = 0.0 + first_tail;
    gx[i + 1] = 0.0 + second_tail;
  }
  if (i < r) {
    const T* row = a + i * c;
    T tail = -T{};
    for (std::size_t j = 0; j < c; ++j) {
      strategy_product<Careful>(row[j], y[j], Careful && y_may_be_tiny(j), product);
      tail += product;
    }
    gx[i] = 0.0 + tail;
  }
  i = 1;
  for (; i + 2 <= r; i += 2) {
    const T* first = a + i * c;
    const T* second = first + c;
    const T x_first = x[i];
    const T x_second = x[i + 1];
    const bool tiny_first = Careful && is_subnormal(x_first);
    const bool tiny_second = Careful && is_subnormal(x_second);
    for (std::size_t j = 0; j < c; ++j) {
      strategy_product<Careful>(first[j], x_first, tiny_first, product);
      T sum = gy[j] + product;
      strategy_product<Careful>(second[j], x_second, tiny_second, product);
      gy[j] = sum + product;
    }
  }
  if (i < r) {
    const T* row = a + i * c;
    const T xi = x[i];
    const bool tiny_xi = Careful && is_subnormal(xi);
    for (std::size_t j = 0; j < c; ++j) {
      strategy_product<Careful>(row[j], xi, tiny_xi, product);
      gy[j] += product;
    }
  }
  for (std::size_t j = 0; j < c; ++j) gy[j] = -gy[j];
}

}  // namespace detail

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
  detail::short_row_products_with<false, T, R, C>(a, r, c, x, y, gx, gy);
}

/* The same products, bit for bit, for strategies that hold subnormal
 * entries (say, collapsed onto a few actions): the products of an entry
 * that is subnormal (in some lane) are formed from normal numbers, since a
 * multiplication with a subnormal operand takes a microcode assist. Callers
 * check for such entries first and keep this longer code out of line. */
template <class T, std::size_t R, std::size_t C>
[[gnu::always_inline]] inline void careful_short_row_products(
    const T* __restrict a, std::size_t r_runtime, std::size_t c_runtime, const T* __restrict x,
    const T* __restrict y, T* __restrict gx, T* __restrict gy) noexcept {
  const std::size_t r = R != 0 ? R : r_runtime;
  const std::size_t c = C != 0 ? C : c_runtime;
  detail::short_row_products_with<true, T, R, C>(a, r, c, x, y, gx, gy);
}

}  // namespace kestrane
