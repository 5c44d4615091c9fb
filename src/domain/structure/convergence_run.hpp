// domain/structure/convergence_run.hpp: the main loop, steps until the gap falls below a threshold (1e-8 for the fixed runs) or the budget is spent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "domain/structure/game_state.hpp"
#include "math/array.hpp"
#include "math/stop_check.hpp"
#include "optimizers/core/dynamic.hpp"
#include "optimizers/core/optimizer.hpp"

namespace kestrane {

inline constexpr double kConvergenceThreshold = 1e-8;

/// The most steps a run makes between two questions to its StopCheck; small
/// games ask this seldom, since a question costs more than one of their steps.
inline constexpr std::uint64_t kStopPollInterval = 1u << 14;

/// How many steps a run on an r x c game makes between two questions to its
/// StopCheck: about 2^21 matrix entries' worth of work (a few milliseconds
/// at most), so that a stop request is noticed promptly at any game size,
/// from every step at 1500 x 1500 to kStopPollInterval steps at 2 x 2.
std::uint64_t stop_poll_interval(std::size_t rows, std::size_t cols) noexcept;

/// The histories of one run, each of exactly N rows.
struct GameResult {
  Matrix x_history;     // N x r: x at the start of step k
  Matrix y_history;     // N x c: y at the start of step k
  Vector gaps_history;  // N: the gap of row k's strategies
};

/// Runs `step` on state and optimizer until a gap < 1e-8 (rows after the
/// converged one repeat it) or num_steps steps. Histories are allocated
/// before the first step (Failure when too large, std::bad_alloc when memory
/// is refused). Throws Interrupted when `stop` answers true, Failure from a
/// step; either way state and optimizer keep what was already applied.
GameResult run_until_convergence(GameState& state, Optimizer& optimizer, std::uint64_t num_steps,
                                 StopCheck stop = {});

/// The same run recording only the gap history: the exploration studies
/// reduce each run to a metric of its gaps, so the strategy rows are not kept.
Vector run_until_convergence_gaps(GameState& state, Optimizer& optimizer, std::uint64_t num_steps,
                                  StopCheck stop = {});

/// The gap-only run over `gaps.size()` steps, written into the caller's
/// storage (a worker reuses one buffer for all its runs), stopping at the
/// first gap < threshold; later entries repeat it. Returns the steps taken.
std::uint64_t run_until_convergence_gaps_into(std::span<double> gaps, GameState& state,
                                              Optimizer& optimizer, double threshold,
                                              StopCheck stop = {});

/// The two gap-only runs for any of the lab's dynamics.
Vector run_until_convergence_gaps(GameState& state, AnyDynamic& dynamic, std::uint64_t num_steps,
                                  StopCheck stop = {});
std::uint64_t run_until_convergence_gaps_into(std::span<double> gaps, GameState& state,
                                              AnyDynamic& dynamic, double threshold,
                                              StopCheck stop = {});

}  // namespace kestrane
