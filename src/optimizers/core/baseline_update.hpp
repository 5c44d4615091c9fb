// optimizers/core/baseline_update.hpp: the four memoryless dynamics, plain and extra-gradient, as records and step updates.
#pragma once

#include "domain/structure/game_state.hpp"
#include "optimizers/core/optimizer.hpp"

namespace kestrane {

/* The dynamics that optimistic methods are compared with. They keep no
 * internal vectors: a step depends on the current pair alone. g = a . y and
 * h = -(a^T . x) are the gradients at the pair a step begins with; Π is the
 * Euclidean projection onto the simplex and N the division by the sum. */

/// Simultaneous projected gradient descent-ascent: x' = Π(x - η_x g), y' = Π(y - η_y h).
struct Gda {
  StepSizes eta;
};

/// Simultaneous multiplicative weights: x' = N(x ⊙ exp(-η_x g - max(-η_x g))), y alike.
struct Mwu {
  StepSizes eta;
};

/// Euclidean extra-gradient: a projected half step x½, y½ from the gradients at
/// (x, y), then x' = Π(x - η_x g½), y' = Π(y - η_y h½) with the half point's
/// gradients. Two gradient evaluations per step.
struct ExtraGradient {
  StepSizes eta;
};

/// Entropic extra-gradient: the extra-gradient stages with multiplicative
/// weights in place of the projected steps. Two gradient evaluations per step.
struct MirrorProx {
  StepSizes eta;
};

/// The kinds that keep no internal vectors between steps.
template <class T>
concept BaselineRecord = std::is_same_v<std::remove_const_t<T>, Gda> ||
                         std::is_same_v<std::remove_const_t<T>, Mwu> ||
                         std::is_same_v<std::remove_const_t<T>, ExtraGradient> ||
                         std::is_same_v<std::remove_const_t<T>, MirrorProx>;

/* Each update reads the gradients in scratch.grad_x / grad_y (taken at the
 * current pair, which they leave alone for the step's gap) and replaces x,
 * then y. A refused projection or simplex check throws Failure and leaves
 * what was stored before it. The multiplicative updates check every result,
 * the half point's first, with the messages "x_half doesn't lie on the
 * simplex", "x doesn't lie on the simplex" and the y alike. */
void gda_update(const Gda& dynamic, GameState& state, StepScratch& scratch);
void mwu_update(const Mwu& dynamic, GameState& state, StepScratch& scratch);
void extragradient_update(const ExtraGradient& dynamic, GameState& state, StepScratch& scratch);
void mirror_prox_update(const MirrorProx& dynamic, GameState& state, StepScratch& scratch);

}  // namespace kestrane
