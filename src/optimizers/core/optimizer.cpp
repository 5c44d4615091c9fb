// optimizers/core/optimizer.cpp: construction, reset and the step frame shared by the three kinds.
#include "optimizers/core/optimizer.hpp"

#include <algorithm>
#include <type_traits>

#include "math/failure.hpp"
#include "math/simplex_projection.hpp"
#include "optimizers/core/ogda_update.hpp"
#include "optimizers/core/omwu_update.hpp"
#include "optimizers/core/simplex_check.hpp"

namespace kestrane {

namespace {

/// The uniform vector of length dim, as the projection of a zero vector.
Vector projected_zeros(std::uint64_t dim) {
  return value_or_fail(project_onto_simplex(Vector(static_cast<std::size_t>(dim)), 1.0));
}

/// Makes v the checked uniform vector of its own length. Written in place:
/// the studies reset before every sample, and a fresh vector each time would
/// allocate per sample. Only an empty v is refused, and filling it changes nothing.
void reset_uniform(Vector& v) {
  std::fill(v.begin(), v.end(), 1.0 / static_cast<double>(v.size()));
  value_or_fail(check_on_simplex(v.span()), "unable to reset optimizer");
}

}  // namespace

Ogda make_ogda(double eta, std::uint64_t dim) {
  Vector x_hat = projected_zeros(dim);
  Vector y_hat = projected_zeros(dim);
  return Ogda{std::move(x_hat), std::move(y_hat), eta};
}

OmwuOomd make_omwu_oomd(double eta, std::uint64_t dim) {
  Vector x_hat = projected_zeros(dim);
  Vector y_hat = projected_zeros(dim);
  return OmwuOomd{std::move(x_hat), std::move(y_hat), eta};
}

OmwuOftrl make_omwu_oftrl(double eta, std::uint64_t dim) {
  const auto n = static_cast<std::size_t>(dim);
  return OmwuOftrl{Vector(n), Vector(n), eta};
}

double step(Optimizer& optimizer, GameState& state, StepScratch& scratch) {
  gradients(state, scratch.grad_x, scratch.grad_y);
  std::visit(
      [&](auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, Ogda>) {
          ogda_update(kind, state, scratch);
        } else if constexpr (std::is_same_v<Kind, OmwuOomd>) {
          omwu_oomd_update(kind, state, scratch);
        } else {
          static_assert(std::is_same_v<Kind, OmwuOftrl>);
          omwu_oftrl_update(kind, state, scratch);
        }
      },
      optimizer);
  // The updates leave the gradients alone, so this is the gap of the
  // strategies the step began with.
  return duality_gap(scratch.grad_x.span(), scratch.grad_y.span());
}

void reset(Optimizer& optimizer) {
  std::visit(
      [](auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, OmwuOftrl>) {
          std::fill(kind.x_grad_sum.begin(), kind.x_grad_sum.end(), 0.0);
          std::fill(kind.y_grad_sum.begin(), kind.y_grad_sum.end(), 0.0);
        } else {
          reset_uniform(kind.x_hat);
          reset_uniform(kind.y_hat);
        }
      },
      optimizer);
}

void restore_lengths(Optimizer& target, const Optimizer& source) {
  std::visit(
      [&](auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        const Kind& from = std::get<Kind>(source);
        x_side(kind).resize_discarding(x_side(from).size());
        y_side(kind).resize_discarding(y_side(from).size());
      },
      target);
}

}  // namespace kestrane
