// domain/structure/game_state.cpp: building game states, the players' gradients and the duality gap.
#include "domain/structure/game_state.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#include "math/failure.hpp"
#include "math/simplex_projection.hpp"
#include "optimizers/core/simplex_check.hpp"

namespace kestrane {

namespace {

Vector projected_or_throw(const Vector& v) {
  auto projected = project_onto_simplex(v, 1.0);
  if (!projected) throw Failure(projected.error());
  return std::move(projected).value();
}

Vector uniform_checked(std::size_t n, const char* context) {
  const double entry = 1.0 / static_cast<double>(n);
  auto checked = check_simplex(Vector(n, entry));
  if (!checked) throw Failure(context_message(context, checked.error()));
  return std::move(checked).value();
}

[[noreturn]] void throw_matmul_mismatch(std::size_t rows, std::size_t cols, bool transposed,
                                        std::size_t length) {
  const std::string matrix = transposed ? shape_text(cols, rows) : shape_text(rows, cols);
  throw Failure("operand shapes " + matrix + " and [" + std::to_string(length) +
                "] are not compatible for matrix multiplication");
}

/// Lanes of running sums in a dot product: enough independent additions to
/// fill the vector units, whose width the compiler picks per clone below.
constexpr std::size_t kLanes = 16;

/* Both products in one pass over the matrix, row by row in storage order:
 * grad_x[i] = row_i . y as kLanes strided running sums plus a sequential
 * tail, and grad_y accumulated as an axpy, grad_y += x_i * row_i, starting
 * from +0.0, then negated. Reading each row once halves the memory traffic
 * of two separate products.
 *
 * The clones let the compiler use the widest vectors the machine offers.
 * Every lane's arithmetic is fixed by the source, so all clones give the same
 * bits; fused multiply-adds are kept out for the same reason. */
[[gnu::target_clones("avx512f", "avx2", "default"), gnu::optimize("fp-contract=off")]]
void wide_matrix_products(const double* __restrict a, std::size_t r, std::size_t c,
                          const double* __restrict x, const double* __restrict y,
                          double* __restrict gx, double* __restrict gy) {
  for (std::size_t j = 0; j < c; ++j) gy[j] = 0.0 + x[0] * a[j];
  for (std::size_t i = 0; i < r; ++i) {
    const double* __restrict row = a + i * c;
    const double xi = x[i];
    double acc[kLanes] = {};
    std::size_t j = 0;
    if (i != 0) {
      for (; j + kLanes <= c; j += kLanes) {
        for (std::size_t l = 0; l < kLanes; ++l) acc[l] += row[j + l] * y[j + l];
        for (std::size_t l = 0; l < kLanes; ++l) gy[j + l] += xi * row[j + l];
      }
    } else {
      for (; j + kLanes <= c; j += kLanes) {
        for (std::size_t l = 0; l < kLanes; ++l) acc[l] += row[j + l] * y[j + l];
      }
    }
    double tail = 0.0;
    for (std::size_t t = j; t < c; ++t) tail += row[t] * y[t];
    if (i != 0) {
      for (std::size_t t = j; t < c; ++t) gy[t] += xi * row[t];
    }
    for (std::size_t width = kLanes / 2; width > 0; width /= 2) {
      for (std::size_t l = 0; l < width; ++l) acc[l] += acc[l + width];
    }
    gx[i] = acc[0] + tail;
  }
  for (std::size_t j = 0; j < c; ++j) gy[j] = -gy[j];
}

/// The same products for rows shorter than kLanes, where every lane sum is
/// +0.0 and only the tail counts: the same bits without the dispatch and the
/// lane bookkeeping, which would dominate a small game's step.
inline void narrow_matrix_products(const double* __restrict a, std::size_t r, std::size_t c,
                                   const double* __restrict x, const double* __restrict y,
                                   double* __restrict gx, double* __restrict gy) noexcept {
  for (std::size_t j = 0; j < c; ++j) gy[j] = 0.0 + x[0] * a[j];
  for (std::size_t i = 0; i < r; ++i) {
    const double* row = a + i * c;
    double tail = 0.0;
    for (std::size_t j = 0; j < c; ++j) tail += row[j] * y[j];
    gx[i] = 0.0 + tail;
  }
  for (std::size_t i = 1; i < r; ++i) {
    const double* row = a + i * c;
    const double xi = x[i];
    for (std::size_t j = 0; j < c; ++j) gy[j] += xi * row[j];
  }
  for (std::size_t j = 0; j < c; ++j) gy[j] = -gy[j];
}

/// A key whose signed order is the IEEE 754 total order of the doubles:
/// negative values (sign bit set, NaNs included) have their magnitude bits
/// flipped so that a larger magnitude sorts lower.
inline std::int64_t total_order_key(double value) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

double total_order_min(std::span<const double> v, const char* which) {
  if (v.empty()) throw Failure(std::string("duality gap of an empty gradient ") + which);
  std::int64_t best_key = total_order_key(v[0]);
  double best = v[0];
  for (std::size_t i = 1; i < v.size(); ++i) {
    const std::int64_t key = total_order_key(v[i]);
    if (key < best_key) {
      best_key = key;
      best = v[i];
    }
  }
  return best;
}

}  // namespace

GameState make_game_state(const Vector& x, const Vector& y, Matrix a) {
  Vector px = projected_or_throw(x);
  Vector py = projected_or_throw(y);
  return GameState{std::move(px), std::move(py), std::move(a)};
}

GameState game_state_from_matrix(Matrix a) {
  Vector x = uniform_checked(a.rows(), "unable to build x");
  Vector y = uniform_checked(a.cols(), "unable to build y");
  return GameState{std::move(x), std::move(y), std::move(a)};
}

void gradients(const GameState& state, Vector& grad_x, Vector& grad_y) {
  const std::size_t r = state.a.rows();
  const std::size_t c = state.a.cols();
  if (state.y.size() != c) throw_matmul_mismatch(r, c, false, state.y.size());
  if (state.x.size() != r) throw_matmul_mismatch(r, c, true, state.x.size());

  if (grad_x.size() != r) grad_x.resize_discarding(r);
  if (grad_y.size() != c) grad_y.resize_discarding(c);
  if (r == 0) {
    // No row to sum: every column of a^T . x is +0.0, negated to -0.0.
    std::fill(grad_y.begin(), grad_y.end(), -0.0);
    return;
  }
  if (c < kLanes) {
    narrow_matrix_products(state.a.data(), r, c, state.x.data(), state.y.data(), grad_x.data(),
                           grad_y.data());
  } else {
    wide_matrix_products(state.a.data(), r, c, state.x.data(), state.y.data(), grad_x.data(),
                         grad_y.data());
  }
}

double duality_gap(std::span<const double> grad_x, std::span<const double> grad_y) {
  const double min_y = total_order_min(grad_y, "grad_y");
  const double min_x = total_order_min(grad_x, "grad_x");
  return (-min_y) - min_x;
}

}  // namespace kestrane
