// optimizers/core/ogda_update.cpp: optimistic gradient descent-ascent with Euclidean projections.
#include "optimizers/core/ogda_update.hpp"

#include <utility>

#include "math/elementwise.hpp"
#include "math/failure.hpp"
#include "math/simplex_projection.hpp"
#include "optimizers/core/vector_fit.hpp"

namespace kestrane {

namespace {

/// out := projection of (from - step) onto the simplex, the difference taken
/// under the length rule. Throws Failure with the projection's refusal.
void project_difference(std::span<const double> from, std::span<const double> step, Vector& out,
                        StepScratch& scratch) {
  combine_into(from, step, scratch.difference, [](double a, double b) { return a - b; });
  value_or_fail(project_onto_simplex_into(scratch.difference.span(), 1.0, out, scratch.sort_buffer));
}

}  // namespace

void ogda_update(Ogda& optimizer, GameState& state, StepScratch& scratch) {
  Vector& d_x = scratch.scaled_x;
  Vector& d_y = scratch.scaled_y;
  scale_into(scratch.grad_x.span(), optimizer.eta.x, d_x);
  scale_into(scratch.grad_y.span(), optimizer.eta.y, d_y);

  // Secondary iterates first, then the strategies from them with the same
  // gradients; every result lands in a scratch buffer and is swapped into
  // place, so the old buffers serve the next step.
  Vector& x_hat_next = scratch.next_u;
  Vector& y_hat_next = scratch.next_v;
  require_fit("x_hat", optimizer.x_hat.size(), Player::row, scratch, Repeat::either);
  project_difference(optimizer.x_hat.span(), d_x.span(), x_hat_next, scratch);
  require_fit("y_hat", optimizer.y_hat.size(), Player::column, scratch, Repeat::either);
  project_difference(optimizer.y_hat.span(), d_y.span(), y_hat_next, scratch);

  project_difference(x_hat_next.span(), d_x.span(), scratch.next_x, scratch);
  swap_values(state.x, scratch.next_x);
  project_difference(y_hat_next.span(), d_y.span(), scratch.next_y, scratch);
  swap_values(state.y, scratch.next_y);

  swap_values(optimizer.x_hat, x_hat_next);
  swap_values(optimizer.y_hat, y_hat_next);
}

}  // namespace kestrane
