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

/// The multiplications of one column entry: whether y_j may be subnormal.
struct TinyColumns {
  bool y[kMostShortRowColumns] = {};
  bool operator()(std::size_t j) const noexcept { return j >= kMostShortRowColumns || y[j]; }
};

/* gx[i .. i + K) := the sums of K rows, each from -0.0 in column order,
 * plus +0.0. The K chains of additions are independent, and K of them side
 * by side overlap in the core.
 *
 * A row's sum starts from -0.0, the identity of addition, instead of
 * +0.0, so that a known length adds its first product to nothing. The
 * +0.0 start only turns a leading run of -0.0 into +0.0, and so only the
 * sign of a zero sum, which the final +0.0 sets to + either way: the same
 * bits, one addition shorter in the chain from y to the gradient. */
template <std::size_t K, bool Careful, class T>
[[gnu::always_inline]] inline void row_sums(const T* __restrict a, std::size_t i, std::size_t c,
                                            const T* __restrict y, const TinyColumns& tiny_y,
                                            T* __restrict gx) noexcept {
  T tail[K];
#pragma GCC unroll 4
  for (std::size_t k = 0; k < K; ++k) tail[k] = -T{};
  T product;
  for (std::size_t j = 0; j < c; ++j) {
    const bool tiny = Careful && tiny_y(j);
#pragma GCC unroll 4
    for (std::size_t k = 0; k < K; ++k) {
      strategy_product<Careful>(a[(i + k) * c + j], y[j], tiny, product);
      tail[k] += product;
    }
  }
#pragma GCC unroll 4
  for (std::size_t k = 0; k < K; ++k) gx[i + k] = 0.0 + tail[k];
}

/* gy[j] += the products of rows i .. i + K - 1, one row after another, for
 * every column: each column's sum in row order, through memory once for K
 * rows. */
template <std::size_t K, bool Careful, class T>
[[gnu::always_inline]] inline void column_sums(const T* __restrict a, std::size_t i, std::size_t c,
                                               const T* __restrict x, T* __restrict gy) noexcept {
  T entry[K];
  bool tiny[K];
#pragma GCC unroll 4
  for (std::size_t k = 0; k < K; ++k) {
    entry[k] = x[i + k];
    tiny[k] = Careful && is_subnormal(entry[k]);
  }
  T product;
  for (std::size_t j = 0; j < c; ++j) {
    T sum = gy[j];
#pragma GCC unroll 4
    for (std::size_t k = 0; k < K; ++k) {
      strategy_product<Careful>(a[(i + k) * c + j], entry[k], tiny[k], product);
      sum = sum + product;
    }
    gy[j] = sum;
  }
}

template <bool Careful, class T, std::size_t R, std::size_t C>
[[gnu::always_inline]] inline void short_row_products_with(const T* __restrict a, std::size_t r,
                                                           std::size_t c, const T* __restrict x,
                                                           const T* __restrict y,
                                                           T* __restrict gx,
                                                           T* __restrict gy) noexcept {
  TinyColumns tiny_y;
  if constexpr (Careful) {
    for (std::size_t j = 0; j < c && j < kMostShortRowColumns; ++j) {
      tiny_y.y[j] = is_subnormal(y[j]);
    }
  }
  const bool tiny_x0 = Careful && is_subnormal(x[0]);
  T product;
  for (std::size_t j = 0; j < c; ++j) {
    strategy_product<Careful>(a[j], x[0], tiny_x0, product);
    gy[j] = 0.0 + product;
  }
  // Rows four, then two, then one at a time.
  std::size_t i = 0;
  for (; i + 4 <= r; i += 4) row_sums<4, Careful>(a, i, c, y, tiny_y, gx);
  if (i + 2 <= r) {
    row_sums<2, Careful>(a, i, c, y, tiny_y, gx);
    i += 2;
  }
  if (i < r) row_sums<1, Careful>(a, i, c, y, tiny_y, gx);
  i = 1;
  for (; i + 4 <= r; i += 4) column_sums<4, Careful>(a, i, c, x, gy);
  if (i + 2 <= r) {
    column_sums<2, Careful>(a, i, c, x, gy);
    i += 2;
  }
  if (i < r) column_sums<1, Careful>(a, i, c, x, gy);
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
