// optimizers/core/vector_fit.cpp: does an optimizer's internal vector fit its player's gradient, and the failure that says why not.
#include "optimizers/core/vector_fit.hpp"

#include <string>

#include "math/elementwise.hpp"

namespace kestrane {

namespace {

/// What to build instead, for a game of `rows` x `columns`: dim 1 always
/// fits; any other dim needs both players to have dim actions.
std::string dim_advice(std::size_t rows, std::size_t columns) {
  const std::string shape =
      "the game has " + std::to_string(rows) + " rows and " + std::to_string(columns) + " columns";
  if (rows == columns) {
    return shape + ": build the optimizer with dim " + std::to_string(rows) +
           ", or dim 1 to adapt";
  }
  return shape + ": build the optimizer with dim 1 to adapt (any other dim needs both players "
                 "to have dim actions)";
}

}  // namespace

void throw_misfit(const char* name, std::size_t length, Player player,
                  const StepScratch& scratch) {
  const std::size_t rows = scratch.grad_x.size();
  const std::size_t columns = scratch.grad_y.size();
  const std::size_t gradient = player == Player::row ? rows : columns;
  const char* owner = player == Player::row ? "the row player's" : "the column player's";
  throw_length_mismatch(length, gradient,
                        std::string("the optimizer's ") + name + " has " +
                            std::to_string(length) + " entries but " + owner + " gradient has " +
                            std::to_string(gradient) + "; " + dim_advice(rows, columns));
}

}  // namespace kestrane
