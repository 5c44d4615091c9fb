// domain/structure/game_state.hpp: a matrix game with both players' current strategies.
#pragma once

#include "math/array.hpp"
#include "math/total_order_min.hpp"

namespace kestrane {

/// One two-player zero-sum game and the current mixed strategies. The row
/// player (x, r entries) minimises x^T a y, the column player (y, c entries)
/// maximises it. Lengths are not checked against `a` here; `gradients` does.
struct GameState {
  Vector x;
  Vector y;
  Matrix a;
};

/// A caller-given strategy projected onto the simplex (every vector is
/// projected, even one already on it). Throws Failure with the projection's
/// message when it refuses.
Vector project_strategy(const Vector& v);

/// A state from caller-given strategies: both are projected onto the
/// simplex (every vector is projected, even one already on it). Throws
/// Failure with the projection's message when it refuses.
GameState make_game_state(const Vector& x, const Vector& y, Matrix a);

/// A state over `a` with uniform strategies (1/r and 1/c), each checked to be
/// on the simplex: throws Failure "unable to build x: \"...\"" (or y) for an
/// empty strategy.
GameState game_state_from_matrix(Matrix a);

/// grad_x := a . y (r entries), grad_y := -(a^T . x) (c entries, negated by
/// flipping the sign bit). Writes into the given buffers, which keep their
/// storage when the length is unchanged. Throws Failure when y lacks c
/// entries (checked first) or x lacks r entries.
void gradients(const GameState& state, Vector& grad_x, Vector& grad_y);

namespace detail {
/// (-min grad_y) - min grad_x for gradients that are not empty; N is both
/// lengths when known at compile time (0: any).
template <std::size_t N>
inline double gap_of(std::span<const double> grad_x, std::span<const double> grad_y) noexcept {
  double min_y = 0.0;
  double min_x = 0.0;
  total_order_min<std::int64_t, N>(grad_y.data(), grad_y.size(), min_y);
  total_order_min<std::int64_t, N>(grad_x.data(), grad_x.size(), min_x);
  return (-min_y) - min_x;
}

/// duality_gap of gradients of any lengths, out of line.
double any_duality_gap(std::span<const double> grad_x, std::span<const double> grad_y);
}  // namespace detail

/// (-min grad_y) - min grad_x, both minima in the IEEE total order (-0.0
/// below +0.0; a NaN with the sign bit set below every number, one without
/// above). Throws Failure on an empty gradient (grad_y's checked first).
/// Two-action players' gradients, the commonest, take it inline, where a
/// 2 x 2 step (a few dozen nanoseconds) overlaps it with the update; longer
/// ones call the general form, which keeps their steps' code compact.
inline double duality_gap(std::span<const double> grad_x, std::span<const double> grad_y) {
  if (grad_x.size() != 2 || grad_y.size() != 2) return detail::any_duality_gap(grad_x, grad_y);
  return detail::gap_of<2>(grad_x, grad_y);
}

}  // namespace kestrane
