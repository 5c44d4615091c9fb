// optimizers/core/ogda_update.hpp: the optimistic gradient descent-ascent update inside a step.
#pragma once

#include "domain/structure/game_state.hpp"
#include "optimizers/core/optimizer.hpp"

namespace kestrane {

/// Moves x_hat, y_hat and the game's x, y by the gradients in scratch.grad_x /
/// scratch.grad_y (taken at the current strategies), projecting each result
/// onto the simplex. Stores x, then y, then x_hat and y_hat; a failure leaves
/// whatever was stored before it.
void ogda_update(Ogda& optimizer, GameState& state, StepScratch& scratch);

}  // namespace kestrane
