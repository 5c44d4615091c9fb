// optimizers/core/omwu_update.cpp: optimistic multiplicative weights, mirror-descent and leader forms.
#include "optimizers/core/omwu_update.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "math/elementwise.hpp"
#include "math/failure.hpp"
#include "optimizers/core/simplex_check.hpp"

namespace kestrane {

namespace {

/// Largest entry, skipping NaN; -inf for an empty or all-NaN vector.
double nan_skipping_max(std::span<const double> v) noexcept {
  double m = -std::numeric_limits<double>::infinity();
  for (const double e : v) {
    if (e > m) m = e;  // false for NaN, which leaves m as it was
  }
  return m;
}

/// v := exp(v - max v), in place. The shift makes the largest weight exactly
/// 1.0, so large payoffs underflow the others instead of overflowing.
void shifted_exp_in_place(Vector& v) {
  const double m = nan_skipping_max(v.span());
  for (double& e : v) e = std::exp(e - m);
}

/// v := v / sum(v), a true division by the sum.
void normalise(Vector& v) noexcept {
  double s = 0.0;
  for (const double e : v) s += e;
  for (double& e : v) e = e / s;
}

/// Stores `candidate` into `target` when it lies on the simplex; otherwise
/// throws Failure with the context message. The old target buffer goes back
/// into `candidate` for reuse.
void check_and_store(Vector& candidate, Vector& target, const char* context) {
  if (auto violation = simplex_violation(candidate.span())) {
    throw Failure(context_message(context, *violation));
  }
  swap_values(target, candidate);
}

/// w := weight * hat (hat of the weight's length, or of length 1), then + eps.
void weighted_hat(std::span<const double> hat, const Vector& weight, Vector& w) {
  const std::size_t n = weight.size();
  // The result keeps the gradient's length: only the hat may be repeated.
  if (hat.size() != n && hat.size() != 1) throw_length_mismatch(hat.size(), n);
  combine_into(hat, weight.span(), w, [](double h, double e) { return h * e + kOmwuEpsilon; });
}

/// z := hat' * weight (same lengths), no epsilon.
void strategy_from(const Vector& hat_next, const Vector& weight, Vector& z) {
  combine_into(hat_next.span(), weight.span(), z, [](double h, double e) { return h * e; });
}

}  // namespace

void omwu_oomd_update(OmwuOomd& optimizer, GameState& state, StepScratch& scratch) {
  const double factor = -optimizer.eta;
  // Weights exp(u - max u) with u = -eta * g; kept for both uses below.
  Vector& weight_x = scratch.scaled_x;
  Vector& weight_y = scratch.scaled_y;
  scale_into(scratch.grad_x.span(), factor, weight_x);
  scale_into(scratch.grad_y.span(), factor, weight_y);
  shifted_exp_in_place(weight_x);
  shifted_exp_in_place(weight_y);

  // hat' = normalised (hat * weight + eps); the product is formed first and
  // epsilon added to the rounded product, as two separate operations.
  Vector& x_hat_next = scratch.next_u;
  Vector& y_hat_next = scratch.next_v;
  weighted_hat(optimizer.x_hat.span(), weight_x, x_hat_next);
  weighted_hat(optimizer.y_hat.span(), weight_y, y_hat_next);
  normalise(x_hat_next);
  normalise(y_hat_next);

  strategy_from(x_hat_next, weight_x, scratch.next_x);
  strategy_from(y_hat_next, weight_y, scratch.next_y);
  normalise(scratch.next_x);
  normalise(scratch.next_y);

  check_and_store(scratch.next_x, state.x, "x doesn't lie on the simplex");
  check_and_store(scratch.next_y, state.y, "y doesn't lie on the simplex");
  check_and_store(x_hat_next, optimizer.x_hat, "x_hat doesn't lie on the simplex");
  check_and_store(y_hat_next, optimizer.y_hat, "y_hat doesn't lie on the simplex");
}

void omwu_oftrl_update(OmwuOftrl& optimizer, GameState& state, StepScratch& scratch) {
  const auto add = [](double a, double b) { return a + b; };
  // Both sums advance before anything else and are stored at once.
  combine_into(optimizer.x_grad_sum.span(), scratch.grad_x.span(), scratch.next_u, add);
  swap_values(optimizer.x_grad_sum, scratch.next_u);
  combine_into(optimizer.y_grad_sum.span(), scratch.grad_y.span(), scratch.next_v, add);
  swap_values(optimizer.y_grad_sum, scratch.next_v);

  // Exponent -eta * (sum + g): the latest gradient counts once more as the
  // prediction of the next one.
  const double factor = -optimizer.eta;
  const auto exponent = [factor](double s, double g) { return (s + g) * factor; };
  combine_into(optimizer.x_grad_sum.span(), scratch.grad_x.span(), scratch.next_x, exponent);
  combine_into(optimizer.y_grad_sum.span(), scratch.grad_y.span(), scratch.next_y, exponent);
  shifted_exp_in_place(scratch.next_x);
  shifted_exp_in_place(scratch.next_y);
  normalise(scratch.next_x);
  normalise(scratch.next_y);

  check_and_store(scratch.next_x, state.x, "x doesn't lie on the simplex");
  check_and_store(scratch.next_y, state.y, "y doesn't lie on the simplex");
}

}  // namespace kestrane
