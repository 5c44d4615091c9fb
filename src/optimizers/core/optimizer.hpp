// optimizers/core/optimizer.hpp: the three optimistic dynamics as a tagged union, with construction, reset and step.
#pragma once

#include <cstdint>
#include <type_traits>
#include <variant>

#include "domain/structure/game_state.hpp"
#include "math/array.hpp"

namespace kestrane {

/* The dynamics by name. Python's name, the C++ record, and the one name the
 * code uses inside for the rule (function, pass and lane names):
 *
 *   Python         C++ record      inside
 *   ogda           Ogda            ogda    (projected steps from the hats)
 *   omwuoomd       OmwuOomd        mirror  (mirror descent from the hats)
 *   omwuoftrl      OmwuOftrl       leader  (follow the regularised leader)
 *   gda            Gda             gda
 *   mwu            Mwu             mwu
 *   extragradient  ExtraGradient   extragradient
 *   mirror_prox    MirrorProx      mirror_prox
 *
 * The first three are the optimistic kinds (this file); the four baselines
 * keep no internal vectors (optimizers/core/baseline_update.hpp). */

/// The step sizes of the two players: `x` moves the row player, `y` the
/// column player. kestrane's constructors set both to the one eta.
struct StepSizes {
  double x = 0.0;
  double y = 0.0;

  constexpr StepSizes() noexcept = default;
  /// One eta for both players. Implicit, so that a record built from one
  /// step size means the same for both players (no brace elision leaving y 0).
  constexpr StepSizes(double both) noexcept : x(both), y(both) {}  // NOLINT(google-explicit-constructor)
  constexpr StepSizes(double row, double column) noexcept : x(row), y(column) {}
  bool operator==(const StepSizes&) const = default;
};

/// Optimistic gradient descent-ascent with Euclidean projections.
struct Ogda {
  Vector x_hat;
  Vector y_hat;
  StepSizes eta;
};

/// Optimistic multiplicative weights, online-mirror-descent form.
struct OmwuOomd {
  Vector x_hat;
  Vector y_hat;
  StepSizes eta;
};

/// Optimistic multiplicative weights, follow-the-regularised-leader form.
struct OmwuOftrl {
  Vector x_grad_sum;
  Vector y_grad_sum;
  StepSizes eta;
};

using Optimizer = std::variant<Ogda, OmwuOomd, OmwuOftrl>;

/* Every kind keeps two internal vectors, the row player's (x side) and the
 * column player's (y side): x_hat and y_hat, or the gradient sums. These
 * name them once for the code that treats all kinds alike. */
template <class T>
concept OptimizerRecord = std::is_same_v<std::remove_const_t<T>, Ogda> ||
                          std::is_same_v<std::remove_const_t<T>, OmwuOomd> ||
                          std::is_same_v<std::remove_const_t<T>, OmwuOftrl>;

template <OptimizerRecord Record>
constexpr bool keeps_hats = !std::is_same_v<std::remove_const_t<Record>, OmwuOftrl>;

template <OptimizerRecord Record>
auto& x_side(Record& record) {
  if constexpr (keeps_hats<Record>) return record.x_hat;
  else return record.x_grad_sum;
}
template <OptimizerRecord Record>
auto& y_side(Record& record) {
  if constexpr (keeps_hats<Record>) return record.y_hat;
  else return record.y_grad_sum;
}
/// The two vectors' names, in messages and reprs.
template <OptimizerRecord Record>
constexpr const char* x_side_name = keeps_hats<Record> ? "x_hat" : "x_grad_sum";
template <OptimizerRecord Record>
constexpr const char* y_side_name = keeps_hats<Record> ? "y_hat" : "y_grad_sum";

/// Records as construction builds them: uniform `x_hat`/`y_hat` of length dim
/// (the projection of a zero vector; dim 0 fails with "Issue computing
/// theta"), or zero sums of length dim. Throws std::bad_alloc for a dim too
/// large to allocate.
Ogda make_ogda(double eta, std::uint64_t dim);
OmwuOomd make_omwu_oomd(double eta, std::uint64_t dim);
OmwuOftrl make_omwu_oftrl(double eta, std::uint64_t dim);

/// Buffers that one run reuses for every step, so that the step loop
/// allocates nothing once the lengths have settled.
struct StepScratch {
  Vector grad_x, grad_y;      // the frame's gradients
  Vector scaled_x, scaled_y;  // eta-scaled gradients / exponents
  Vector next_x, next_y;      // new strategies before they are stored
  Vector next_u, next_v;      // new internal vectors before they are stored
  Vector difference;          // input of a projection
  Vector sort_buffer;         // projection's working copy
  Vector half_grad_x, half_grad_y;  // gradients at an extra-gradient step's half point
};

/// One step: gradients at the current strategies, the kind's update (which
/// replaces x, y and the internal vectors in the documented order), and the
/// duality gap of the strategies the step began with. Throws Failure on a
/// refused check or a length mismatch, leaving what was already stored.
double step(Optimizer& optimizer, GameState& state, StepScratch& scratch);

/// Internal vectors back to their constructed values, keeping each vector's
/// current length (uniform 1/n, checked; or zeros). Throws Failure when a
/// uniform vector is empty.
void reset(Optimizer& optimizer);

/// Gives `target`'s vectors the lengths of `source`'s, which has the same
/// kind, in target's own storage: a run may have grown them (an optimizer
/// built with dim 1 takes the game's lengths), and shrinking them back reuses
/// that storage instead of allocating. The values are left to a `reset`
/// that follows, which writes every entry; the step size never changes in a run.
void restore_lengths(Optimizer& target, const Optimizer& source);

}  // namespace kestrane
