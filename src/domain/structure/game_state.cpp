// domain/structure/game_state.cpp: building game states, the players' gradients and the duality gap.
#include "domain/structure/game_state.hpp"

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

/// a[0..n) . b[0..n) with four running sums, so the compiler can keep them
/// in vector registers without reassociating anything itself.
inline double dot(const double* a, const double* b, std::size_t n) noexcept {
  double acc[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    acc[0] += a[j] * b[j];
    acc[1] += a[j + 1] * b[j + 1];
    acc[2] += a[j + 2] * b[j + 2];
    acc[3] += a[j + 3] * b[j + 3];
  }
  double tail = 0.0;
  for (; j < n; ++j) tail += a[j] * b[j];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + tail;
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

  const double* a = state.a.data();
  const double* x = state.x.data();
  const double* y = state.y.data();

  // grad_x = a . y: one dot product per row, reading the matrix in storage order.
  grad_x.resize_discarding(r);
  double* gx = grad_x.data();
  for (std::size_t i = 0; i < r; ++i) gx[i] = dot(a + i * c, y, c);

  // grad_y = -(a^T . x): accumulate x_i * row_i over the rows, again in
  // storage order, then flip every sign bit (so +0.0 becomes -0.0).
  grad_y.resize_discarding(c);
  double* gy = grad_y.data();
  for (std::size_t j = 0; j < c; ++j) gy[j] = 0.0;
  for (std::size_t i = 0; i < r; ++i) {
    const double xi = x[i];
    const double* row = a + i * c;
    for (std::size_t j = 0; j < c; ++j) gy[j] += xi * row[j];
  }
  for (std::size_t j = 0; j < c; ++j) gy[j] = -gy[j];
}

double duality_gap(std::span<const double> grad_x, std::span<const double> grad_y) {
  const double min_y = total_order_min(grad_y, "grad_y");
  const double min_x = total_order_min(grad_x, "grad_x");
  return (-min_y) - min_x;
}

}  // namespace kestrane
