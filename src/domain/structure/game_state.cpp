// domain/structure/game_state.cpp: building game states, the players' gradients and the duality gap.
#include "domain/structure/game_state.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#include "math/failure.hpp"
#include "math/matrix_products.hpp"
#include "math/simplex_projection.hpp"
#include "math/simplex_check.hpp"

namespace kestrane {

namespace {

Vector uniform_checked(std::size_t n, const char* context) {
  const double entry = 1.0 / static_cast<double>(n);
  return value_or_fail(check_simplex(Vector(n, entry)), context);
}

[[noreturn]] void throw_matmul_mismatch(std::size_t rows, std::size_t cols, bool transposed,
                                        std::size_t length) {
  const std::string matrix = transposed ? shape_text(cols, rows) : shape_text(rows, cols);
  throw Failure("operand shapes " + matrix + " and [" + std::to_string(length) +
                "] are not compatible for matrix multiplication");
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
  // The smallest key, without a branch per entry; the key is its own
  // inverse, so it gives back the entry's exact bits (equal keys are equal
  // bit patterns, so which of several equal entries won does not matter).
  std::int64_t best_key = total_order_key(v[0]);
  for (std::size_t i = 1; i < v.size(); ++i) best_key = std::min(best_key, total_order_key(v[i]));
  return std::bit_cast<double>(
      best_key ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(best_key >> 63) >> 1));
}

}  // namespace

Vector project_strategy(const Vector& v) { return value_or_fail(project_onto_simplex(v, 1.0)); }

GameState make_game_state(const Vector& x, const Vector& y, Matrix a) {
  Vector px = project_strategy(x);
  Vector py = project_strategy(y);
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
  matrix_products(state.a.data(), r, c, state.x.data(), state.y.data(), grad_x.data(),
                  grad_y.data());
}

double duality_gap(std::span<const double> grad_x, std::span<const double> grad_y) {
  const double min_y = total_order_min(grad_y, "grad_y");
  const double min_x = total_order_min(grad_x, "grad_x");
  return (-min_y) - min_x;
}

}  // namespace kestrane
