// optimizers/core/optimizer.cpp: construction of the three kinds; step, reset and lengths through the shared kind rules.
#include "optimizers/core/optimizer.hpp"

#include "math/failure.hpp"
#include "math/simplex_projection.hpp"
#include "optimizers/core/kind_rules.hpp"

namespace kestrane {

namespace {

/// The uniform vector of length dim, as the projection of a zero vector.
Vector projected_zeros(std::uint64_t dim) {
  return value_or_fail(project_onto_simplex(Vector(static_cast<std::size_t>(dim)), 1.0));
}

}  // namespace

Ogda make_ogda(double eta, std::uint64_t dim) {
  Vector x_hat = projected_zeros(dim);
  Vector y_hat = projected_zeros(dim);
  return Ogda{std::move(x_hat), std::move(y_hat), {eta, eta}};
}

OmwuOomd make_omwu_oomd(double eta, std::uint64_t dim) {
  Vector x_hat = projected_zeros(dim);
  Vector y_hat = projected_zeros(dim);
  return OmwuOomd{std::move(x_hat), std::move(y_hat), {eta, eta}};
}

OmwuOftrl make_omwu_oftrl(double eta, std::uint64_t dim) {
  const auto n = static_cast<std::size_t>(dim);
  return OmwuOftrl{Vector(n), Vector(n), {eta, eta}};
}

double step(Optimizer& optimizer, GameState& state, StepScratch& scratch) {
  return kind_rules::step(optimizer, state, scratch);
}

void reset(Optimizer& optimizer) { kind_rules::reset(optimizer); }

void restore_lengths(Optimizer& target, const Optimizer& source) {
  kind_rules::restore_lengths(target, source);
}

}  // namespace kestrane
