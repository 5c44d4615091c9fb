// optimizers/core/omwu_update.hpp: the two optimistic multiplicative-weights updates inside a step.
#pragma once

#include "domain/structure/game_state.hpp"
#include "optimizers/core/optimizer.hpp"

namespace kestrane {

/// Machine epsilon added to the new secondary iterates of the mirror-descent form.
inline constexpr double kOmwuEpsilon = 2.220446049250313e-16;

/// Online-mirror-descent form: new x_hat, y_hat from the old ones and the
/// shifted exponential weights, new x, y from the new secondary iterates and
/// the same weights. Each result is checked and stored in the order x, y,
/// x_hat, y_hat; a refused check throws Failure and leaves earlier stores.
void omwu_oomd_update(OmwuOomd& optimizer, GameState& state, StepScratch& scratch);

/// Follow-the-regularised-leader form: both gradient sums advance first, then
/// x, y := normalised exp(-eta * (sum + gradient)), checked and stored x then y.
void omwu_oftrl_update(OmwuOftrl& optimizer, GameState& state, StepScratch& scratch);

}  // namespace kestrane
