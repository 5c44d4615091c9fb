// domain/structure/game_state.cpp: building game states, the players' gradients and the duality gap.
#include "domain/structure/game_state.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "math/failure.hpp"
#include "math/matrix_products.hpp"
#include "math/simplex_projection.hpp"
#include "math/simplex_check.hpp"

namespace kestrane {

namespace {

// For n = 0 the division gives infinity, but no entry ever holds it: the vector is empty, and
// refusing it is left to check_simplex. For n = 4 every entry is 0.25.
Vector uniform_checked(std::size_t n, const char* context) {
  const double entry = 1.0 / static_cast<double>(n);
  return value_or_fail(check_simplex(Vector(n, entry)), context);
}

// `rows` and `cols` are those of a itself; with `transposed` the message swaps them, so a 2 x 3
// game whose x has the wrong length is reported with the 3 x 2 shape of a^T.
[[noreturn]] void throw_matmul_mismatch(std::size_t rows, std::size_t cols, bool transposed,
                                        std::size_t length) {
  const std::string matrix = transposed ? shape_text(cols, rows) : shape_text(rows, cols);
  throw Failure("operand shapes " + matrix + " and [" + std::to_string(length) +
                "] are not compatible for matrix multiplication");
}

// Kept out of line so that building the message adds no code to the gap computation that calls it.
[[noreturn, gnu::noinline, gnu::cold]] void throw_empty_gradient(const char* which) {
  throw Failure(std::string("duality gap of an empty gradient ") + which);
}

}  // namespace

Vector project_strategy(const Vector& v) { return value_or_fail(project_onto_simplex(v, 1.0)); }

GameState make_game_state(const Vector& x, const Vector& y, Matrix a) {
  Vector px = project_strategy(x);
  Vector py = project_strategy(y);
  return GameState{std::move(px), std::move(py), std::move(a)};
}

GameState game_state_from_matrix(Matrix a) {
  // Both strategies take their lengths from `a`, so they must be built before it is moved into the
  // state.
  Vector x = uniform_checked(a.rows(), "unable to build x");
  Vector y = uniform_checked(a.cols(), "unable to build y");
  return GameState{std::move(x), std::move(y), std::move(a)};
}

void gradients(const GameState& state, Vector& grad_x, Vector& grad_y) {
  const std::size_t r = state.a.rows();
  const std::size_t c = state.a.cols();
  // The kernel gets bare pointers with r and c alone, so these checks are what ties the
  // strategies' lengths to the matrix. They come before any resize: a mismatch leaves both buffers
  // as they were.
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

double detail::any_duality_gap(std::span<const double> grad_x, std::span<const double> grad_y) {
  if (grad_y.empty()) [[unlikely]] throw_empty_gradient("grad_y");
  if (grad_x.empty()) [[unlikely]] throw_empty_gradient("grad_x");
  // The two lengths may differ: grad_x = {2, 5, 4} and grad_y = {-3, -1} have minima 2 and -3,
  // giving 3 - 2 = 1.
  return gap_of<0>(grad_x, grad_y);
}

}  // namespace kestrane
