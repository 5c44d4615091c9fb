// optimizers/core/baseline_update.cpp: projected and multiplicative steps, plain and extra-gradient.
#include "optimizers/core/baseline_update.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "math/cpu_features.hpp"
#include "math/elementwise.hpp"
#include "math/exact_exp.hpp"
#include "math/failure.hpp"
#include "math/matrix_products.hpp"
#include "math/quotients.hpp"
#include "math/simplex_projection.hpp"
#include "math/simplex_check.hpp"
#include "math/tiny_products.hpp"

namespace kestrane {

namespace {

/// out := Π(from - eta * g): the product rounded, then the difference, then
/// the projection. Throws Failure with the projection's refusal.
void projected_step(std::span<const double> from, std::span<const double> g, double eta,
                    Vector& out, StepScratch& scratch, Vector& scaled) {
  scale_into(g, eta, scaled);
  combine_into(from, scaled.span(), scratch.difference, [](double a, double b) { return a - b; });
  value_or_fail(project_onto_simplex_into(scratch.difference.span(), 1.0, out, scratch.sort_buffer));
}

/// Exponent spans (largest minus smallest exponent of exp's arguments)
/// beyond which some weight may lie below 2^-100.
constexpr double kWideExponentSpan = 69.0;
/// Exponents of the weights: their largest (NaN skipped; -inf when there
/// is none), and whether they span more than kWideExponentSpan.
struct ExponentRange {
  double largest;
  bool wide;
};

/// w[i] := g[i] * factor, with their range (running folds in index order).
ExponentRange exponents(std::span<const double> g, double factor, Vector& w) {
  if (w.size() != g.size()) w.resize_discarding(g.size());
  double m = -std::numeric_limits<double>::infinity();
  double least = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < g.size(); ++i) {
    w[i] = g[i] * factor;
    m = w[i] > m ? w[i] : m;
    least = w[i] < least ? w[i] : least;
  }
  return {m, m - least > kWideExponentSpan};
}

/// Strategy entries below this (2^-900) may make products below 2^-1000.
constexpr std::int64_t kSmallEntryBits = 0x07b0000000000000;

/* out := N(from ⊙ w): each product, their sum from +0.0 in index order
 * (as kDivisorSumStart gives it), then each product divided by the sum.
 * Collapsing strategies and large steps give subnormal factors and tiny
 * products, whose plain products and quotients take microcode assists; the
 * careful form forms them from normal numbers (math/tiny_products.hpp),
 * with the same bits. */
template <bool Careful>
void normalise_weighted(const double* from, const double* w, std::size_t n, double* out) noexcept {
  double sum = kDivisorSumStart;
  for (std::size_t i = 0; i < n; ++i) {
    if constexpr (Careful) {
      tiny_product_of_either(from[i], w[i], out[i]);
    } else {
      out[i] = from[i] * w[i];
    }
    sum += out[i];
  }
  if constexpr (Careful) {
    divide_tiny_entries(out, n, sum);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = out[i] / sum;
  }
}

/// out := N(from ⊙ w), careful where some product may lie below 2^-1000: a
/// nonzero entry of from below 2^-900, or weights below 2^-100 (their
/// exponents span more than kWideExponentSpan). Returns whether out passes
/// the simplex check.
bool weighted(std::span<const double> from, const Vector& w, bool wide_span, Vector& out) {
  const std::size_t n = w.size();
  if (out.size() != n) out.resize_discarding(n);
  if (careful_subnormals() && (wide_span || any_nonzero_below(from.data(), n, kSmallEntryBits)))
      [[unlikely]] {
    normalise_weighted<true>(from.data(), w.data(), n, out.data());
  } else {
    normalise_weighted<false>(from.data(), w.data(), n, out.data());
  }
  SimplexTally tally;
  for (std::size_t i = 0; i < n; ++i) tally.add(out[i]);
  return tally.passes();
}

/// x_out := N(x ⊙ exp(-η_x gx - max)), y_out alike, both exponentials in one
/// call so that their work overlaps. Returns whether each passed its check.
std::pair<bool, bool> multiplicative_step(const GameState& state, std::span<const double> gx,
                                          std::span<const double> gy, StepSizes eta,
                                          StepScratch& scratch, Vector& x_out, Vector& y_out) {
  const ExponentRange ex = exponents(gx, -eta.x, scratch.scaled_x);
  const ExponentRange ey = exponents(gy, -eta.y, scratch.scaled_y);
  exp_in_place({scratch.scaled_x.data(), scratch.scaled_x.size(), ex.largest},
               {scratch.scaled_y.data(), scratch.scaled_y.size(), ey.largest});
  return {weighted(state.x.span(), scratch.scaled_x, ex.wide, x_out),
          weighted(state.y.span(), scratch.scaled_y, ey.wide, y_out)};
}

/// Stores a checked candidate: throws Failure with `context` when it failed.
void store_checked(bool passed, Vector& candidate, Vector& target, const char* context) {
  if (!passed) [[unlikely]] value_or_fail(check_on_simplex(candidate.span()), context);
  swap_values(target, candidate);
}

void check_half(bool passed, const Vector& half, const char* context) {
  if (!passed) [[unlikely]] value_or_fail(check_on_simplex(half.span()), context);
}

/// The gradients at the half point (x½, y½) into scratch.half_grad_x / _y,
/// summed as `gradients` sums the current pair's.
void half_point_gradients(const GameState& state, const Vector& x_half, const Vector& y_half,
                          StepScratch& scratch) {
  const std::size_t r = state.a.rows();
  const std::size_t c = state.a.cols();
  if (scratch.half_grad_x.size() != r) scratch.half_grad_x.resize_discarding(r);
  if (scratch.half_grad_y.size() != c) scratch.half_grad_y.resize_discarding(c);
  if (r == 0) {
    std::fill(scratch.half_grad_y.begin(), scratch.half_grad_y.end(), -0.0);
    return;
  }
  matrix_products(state.a.data(), r, c, x_half.data(), y_half.data(), scratch.half_grad_x.data(),
                  scratch.half_grad_y.data());
}

}  // namespace

void gda_update(const Gda& dynamic, GameState& state, StepScratch& scratch) {
  projected_step(state.x.span(), scratch.grad_x.span(), dynamic.eta.x, scratch.next_x, scratch,
                 scratch.scaled_x);
  swap_values(state.x, scratch.next_x);
  projected_step(state.y.span(), scratch.grad_y.span(), dynamic.eta.y, scratch.next_y, scratch,
                 scratch.scaled_y);
  swap_values(state.y, scratch.next_y);
}

void mwu_update(const Mwu& dynamic, GameState& state, StepScratch& scratch) {
  const auto [x_passed, y_passed] = multiplicative_step(
      state, scratch.grad_x.span(), scratch.grad_y.span(), dynamic.eta, scratch, scratch.next_x,
      scratch.next_y);
  store_checked(x_passed, scratch.next_x, state.x, "x doesn't lie on the simplex");
  store_checked(y_passed, scratch.next_y, state.y, "y doesn't lie on the simplex");
}

void extragradient_update(const ExtraGradient& dynamic, GameState& state, StepScratch& scratch) {
  Vector& x_half = scratch.next_u;
  Vector& y_half = scratch.next_v;
  projected_step(state.x.span(), scratch.grad_x.span(), dynamic.eta.x, x_half, scratch,
                 scratch.scaled_x);
  projected_step(state.y.span(), scratch.grad_y.span(), dynamic.eta.y, y_half, scratch,
                 scratch.scaled_y);
  half_point_gradients(state, x_half, y_half, scratch);
  projected_step(state.x.span(), scratch.half_grad_x.span(), dynamic.eta.x, scratch.next_x,
                 scratch, scratch.scaled_x);
  swap_values(state.x, scratch.next_x);
  projected_step(state.y.span(), scratch.half_grad_y.span(), dynamic.eta.y, scratch.next_y,
                 scratch, scratch.scaled_y);
  swap_values(state.y, scratch.next_y);
}

void mirror_prox_update(const MirrorProx& dynamic, GameState& state, StepScratch& scratch) {
  Vector& x_half = scratch.next_u;
  Vector& y_half = scratch.next_v;
  const auto [x_half_passed, y_half_passed] = multiplicative_step(
      state, scratch.grad_x.span(), scratch.grad_y.span(), dynamic.eta, scratch, x_half, y_half);
  check_half(x_half_passed, x_half, "x_half doesn't lie on the simplex");
  check_half(y_half_passed, y_half, "y_half doesn't lie on the simplex");
  half_point_gradients(state, x_half, y_half, scratch);
  const auto [x_passed, y_passed] =
      multiplicative_step(state, scratch.half_grad_x.span(), scratch.half_grad_y.span(),
                          dynamic.eta, scratch, scratch.next_x, scratch.next_y);
  store_checked(x_passed, scratch.next_x, state.x, "x doesn't lie on the simplex");
  store_checked(y_passed, scratch.next_y, state.y, "y doesn't lie on the simplex");
}

}  // namespace kestrane
