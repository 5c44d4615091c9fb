// optimizers/core/vector_fit.hpp: does an optimizer's internal vector fit its player's gradient, and the failure that says why not.
#pragma once

#include <cstddef>

#include "optimizers/core/optimizer.hpp"

namespace kestrane {

/// The player whose gradient an internal vector meets: the row player's
/// (one entry per row) or the column player's (one entry per column).
enum class Player { row, column };

/// Which operand of the element-wise operation may be the one of length 1.
enum class Repeat {
  either,         // the length rule: equal lengths, or either operand of length 1
  internal_only,  // the result keeps the gradient's length
};

/// The shape-mismatch Failure of an internal vector that does not fit:
/// "operands of lengths <length> and <gradient> are not compatible for an
/// element-wise operation", then which vectors clashed and which `dim` fits
/// the game.
[[noreturn]] void throw_misfit(const char* name, std::size_t length, Player player,
                               const StepScratch& scratch);

/// Returns when the optimizer's vector `name` of `length` entries combines
/// with `player`'s gradient in `scratch` under `rule`; otherwise throws the
/// misfit failure. Checked where the two first meet, so a failure leaves
/// exactly what the step had stored before that point.
inline void require_fit(const char* name, std::size_t length, Player player,
                        const StepScratch& scratch, Repeat rule) {
  const std::size_t gradient =
      player == Player::row ? scratch.grad_x.size() : scratch.grad_y.size();
  if (length == gradient || length == 1 || (rule == Repeat::either && gradient == 1)) [[likely]] {
    return;
  }
  throw_misfit(name, length, player, scratch);
}

}  // namespace kestrane
