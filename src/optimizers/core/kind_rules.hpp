// optimizers/core/kind_rules.hpp: what a step, a reset and a length restore do for each kind, written once for every union of kinds.
#pragma once

#include <algorithm>
#include <type_traits>
#include <variant>

#include "math/failure.hpp"
#include "optimizers/core/baseline_update.hpp"
#include "optimizers/core/ogda_update.hpp"
#include "optimizers/core/omwu_update.hpp"
#include "optimizers/core/optimizer.hpp"
#include "math/simplex_check.hpp"

namespace kestrane::kind_rules {

/* One overload per kind. The unions visit them through the templates at the
 * end, so a kind without its overload does not compile: no kind can fall
 * into a silent default. */

inline void update(Ogda& kind, GameState& state, StepScratch& scratch) {
  ogda_update(kind, state, scratch);
}
inline void update(OmwuOomd& kind, GameState& state, StepScratch& scratch) {
  omwu_oomd_update(kind, state, scratch);
}
inline void update(OmwuOftrl& kind, GameState& state, StepScratch& scratch) {
  omwu_oftrl_update(kind, state, scratch);
}
inline void update(Gda& kind, GameState& state, StepScratch& scratch) {
  gda_update(kind, state, scratch);
}
inline void update(Mwu& kind, GameState& state, StepScratch& scratch) {
  mwu_update(kind, state, scratch);
}
inline void update(ExtraGradient& kind, GameState& state, StepScratch& scratch) {
  extragradient_update(kind, state, scratch);
}
inline void update(MirrorProx& kind, GameState& state, StepScratch& scratch) {
  mirror_prox_update(kind, state, scratch);
}

/// Makes v the checked uniform vector of its own length. Written in place:
/// the studies reset before every sample, and a fresh vector each time would
/// allocate per sample. Only an empty v is refused, and filling it changes nothing.
inline void reset_uniform(Vector& v) {
  std::fill(v.begin(), v.end(), 1.0 / static_cast<double>(v.size()));
  value_or_fail(check_on_simplex(v.span()), "unable to reset optimizer");
}

inline void reset_kind(Ogda& kind) {
  reset_uniform(kind.x_hat);
  reset_uniform(kind.y_hat);
}
inline void reset_kind(OmwuOomd& kind) {
  reset_uniform(kind.x_hat);
  reset_uniform(kind.y_hat);
}
inline void reset_kind(OmwuOftrl& kind) {
  std::fill(kind.x_grad_sum.begin(), kind.x_grad_sum.end(), 0.0);
  std::fill(kind.y_grad_sum.begin(), kind.y_grad_sum.end(), 0.0);
}
/// The baselines keep nothing between steps.
inline void reset_kind(Gda&) noexcept {}
inline void reset_kind(Mwu&) noexcept {}
inline void reset_kind(ExtraGradient&) noexcept {}
inline void reset_kind(MirrorProx&) noexcept {}

/// Gives target's internal vectors the lengths of source's (same kind).
template <OptimizerRecord Record>
void restore_kind(Record& target, const Record& source) {
  x_side(target).resize_discarding(x_side(source).size());
  y_side(target).resize_discarding(y_side(source).size());
}
inline void restore_kind(Gda&, const Gda&) noexcept {}
inline void restore_kind(Mwu&, const Mwu&) noexcept {}
inline void restore_kind(ExtraGradient&, const ExtraGradient&) noexcept {}
inline void restore_kind(MirrorProx&, const MirrorProx&) noexcept {}

/// The step frame: gradients at the current pair, the kind's update, and
/// the gap of the pair the step began with (the updates leave the gradients
/// alone, whatever else they evaluate).
template <class Union>
double step(Union& dynamic, GameState& state, StepScratch& scratch) {
  gradients(state, scratch.grad_x, scratch.grad_y);
  std::visit([&](auto& kind) { update(kind, state, scratch); }, dynamic);
  return duality_gap(scratch.grad_x.span(), scratch.grad_y.span());
}

template <class Union>
void reset(Union& dynamic) {
  std::visit([](auto& kind) { reset_kind(kind); }, dynamic);
}

template <class Union>
void restore_lengths(Union& target, const Union& source) {
  std::visit(
      [&](auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        restore_kind(kind, std::get<Kind>(source));
      },
      target);
}

}  // namespace kestrane::kind_rules
