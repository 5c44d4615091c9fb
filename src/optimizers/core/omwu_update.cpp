// optimizers/core/omwu_update.cpp: optimistic multiplicative weights, mirror-descent and leader forms.
#include "optimizers/core/omwu_update.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "math/elementwise.hpp"
#include "math/failure.hpp"
#include "optimizers/core/simplex_check.hpp"
#include "optimizers/core/vector_fit.hpp"

namespace kestrane {

namespace {

/// Step between the entries of an operand that the length rule pairs with a
/// result of n entries: 0 when its single entry is repeated.
inline std::size_t operand_step(std::size_t size, std::size_t n) noexcept {
  return size == n ? 1 : 0;
}

/// exp(d) for a shifted exponent d = v - max v. The largest entry's exponent
/// is exactly zero, and exp(+-0.0) is exactly 1.0, so the call is skipped
/// there: for a two-action player that halves the calls. A NaN d is not
/// zero and still goes through exp.
inline double shifted_weight(double d) noexcept { return d == 0.0 ? 1.0 : std::exp(d); }

/// Largest entry, skipping NaN (-inf for an empty or all-NaN vector), as a
/// running fold: a NaN entry compares false and leaves the running value.
inline double running_max(double m, double e) noexcept { return e > m ? e : m; }

/// v := exp(v - max v) in place, returning the sum of the new entries in
/// index order from +0.0. The shift makes the largest weight exactly 1.0, so
/// large payoffs underflow the others instead of overflowing.
double shifted_exp_in_place(Vector& v, double m) noexcept {
  double s = 0.0;
  for (double& e : v) {
    e = shifted_weight(e - m);
    s += e;
  }
  return s;
}

/// v := v / s, a true division by the sum.
void divide_by(Vector& v, double s) noexcept {
  for (double& e : v) e = e / s;
}

/// Stores `candidate` into `target` when it lies on the simplex; otherwise
/// throws Failure with the context message. The old target buffer goes back
/// into `candidate` for reuse.
void check_and_store(Vector& candidate, Vector& target, const char* context) {
  value_or_fail(check_on_simplex(candidate.span()), context);
  swap_values(target, candidate);
}

/* One player's mirror-descent update, in passes that each finish what the
 * next one needs:
 *   weight := g * (-eta), and its NaN-skipping maximum m;
 *   weight := exp(weight - m); hat' := hat * weight + eps (the product rounded
 *     before epsilon is added), with its sum;
 *   hat' := hat' / sum; z := hat' * weight (the same weights), with its sum;
 *   z := z / sum.
 * Every sum runs in index order from +0.0, as separate passes would form it.
 * The hat has the gradient's length or length 1 (its entry repeated); the
 * results keep the gradient's length. */
void oomd_player(std::span<const double> grad, double factor, std::span<const double> hat,
                 Vector& weight, Vector& hat_next, Vector& z) {
  const std::size_t n = grad.size();
  if (hat.size() != n && hat.size() != 1) throw_length_mismatch(hat.size(), n);
  if (weight.size() != n) weight.resize_discarding(n);
  if (hat_next.size() != n) hat_next.resize_discarding(n);
  if (z.size() != n) z.resize_discarding(n);
  double* w = weight.data();
  double* h = hat_next.data();
  double* zz = z.data();
  const double* old_hat = hat.data();
  const std::size_t hat_step = operand_step(hat.size(), n);

  double m = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = grad[i] * factor;
    m = running_max(m, w[i]);
  }
  double hat_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = shifted_weight(w[i] - m);
    h[i] = old_hat[i * hat_step] * w[i] + kOmwuEpsilon;
    hat_sum += h[i];
  }
  double z_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    h[i] = h[i] / hat_sum;
    zz[i] = h[i] * w[i];
    z_sum += zz[i];
  }
  divide_by(z, z_sum);
}

/// v := (sum + g) * factor under the length rule, returning max v (NaN skipped).
double leader_exponent(std::span<const double> sum, std::span<const double> grad, double factor,
                       Vector& v) {
  const std::size_t n = broadcast_length(sum.size(), grad.size());
  if (v.size() != n) v.resize_discarding(n);
  double* out = v.data();
  const std::size_t sum_step = operand_step(sum.size(), n);
  const std::size_t grad_step = operand_step(grad.size(), n);
  double m = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = (sum[i * sum_step] + grad[i * grad_step]) * factor;
    m = running_max(m, out[i]);
  }
  return m;
}

}  // namespace

void omwu_oomd_update(OmwuOomd& optimizer, GameState& state, StepScratch& scratch) {
  const double factor = -optimizer.eta;
  // Weights exp(u - max u) with u = -eta * g, kept for both of their uses.
  Vector& x_hat_next = scratch.next_u;
  Vector& y_hat_next = scratch.next_v;
  require_fit("x_hat", optimizer.x_hat.size(), Player::row, scratch, Repeat::internal_only);
  oomd_player(scratch.grad_x.span(), factor, optimizer.x_hat.span(), scratch.scaled_x, x_hat_next,
              scratch.next_x);
  require_fit("y_hat", optimizer.y_hat.size(), Player::column, scratch, Repeat::internal_only);
  oomd_player(scratch.grad_y.span(), factor, optimizer.y_hat.span(), scratch.scaled_y, y_hat_next,
              scratch.next_y);

  check_and_store(scratch.next_x, state.x, "x doesn't lie on the simplex");
  check_and_store(scratch.next_y, state.y, "y doesn't lie on the simplex");
  check_and_store(x_hat_next, optimizer.x_hat, "x_hat doesn't lie on the simplex");
  check_and_store(y_hat_next, optimizer.y_hat, "y_hat doesn't lie on the simplex");
}

void omwu_oftrl_update(OmwuOftrl& optimizer, GameState& state, StepScratch& scratch) {
  const auto add = [](double a, double b) { return a + b; };
  // Both sums advance before anything else and are stored at once.
  require_fit("x_grad_sum", optimizer.x_grad_sum.size(), Player::row, scratch, Repeat::either);
  combine_into(optimizer.x_grad_sum.span(), scratch.grad_x.span(), scratch.next_u, add);
  swap_values(optimizer.x_grad_sum, scratch.next_u);
  require_fit("y_grad_sum", optimizer.y_grad_sum.size(), Player::column, scratch, Repeat::either);
  combine_into(optimizer.y_grad_sum.span(), scratch.grad_y.span(), scratch.next_v, add);
  swap_values(optimizer.y_grad_sum, scratch.next_v);

  // Exponent -eta * (sum + g): the latest gradient counts once more as the
  // prediction of the next one.
  const double factor = -optimizer.eta;
  const double m_x =
      leader_exponent(optimizer.x_grad_sum.span(), scratch.grad_x.span(), factor, scratch.next_x);
  const double m_y =
      leader_exponent(optimizer.y_grad_sum.span(), scratch.grad_y.span(), factor, scratch.next_y);
  const double s_x = shifted_exp_in_place(scratch.next_x, m_x);
  const double s_y = shifted_exp_in_place(scratch.next_y, m_y);
  divide_by(scratch.next_x, s_x);
  divide_by(scratch.next_y, s_y);

  check_and_store(scratch.next_x, state.x, "x doesn't lie on the simplex");
  check_and_store(scratch.next_y, state.y, "y doesn't lie on the simplex");
}

}  // namespace kestrane
