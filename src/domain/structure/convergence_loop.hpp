// domain/structure/convergence_loop.hpp: the one step loop, generic over what a run records and where it stops.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "domain/structure/convergence_run.hpp"
#include "math/failure.hpp"

namespace kestrane {

/* What a run keeps is a policy: the fixed run records every row and fills
 * the rows after convergence, the lab's lean runs grow their histories or
 * keep only the last step. The loop below is the same for all of them. */
template <class R>
concept RunRecorder = requires(R& recorder, std::size_t k, const GameState& state, double gap,
                               StopCheck stop) {
  recorder.record_strategies(k, state);  // before step k: the pair it begins with
  recorder.record_gap(k, gap);           // after step k: that pair's gap
  recorder.converged_at(k, stop);        // step k's gap fell below the threshold
};

/// Runs `step` (of an Optimizer or any other union of kinds with a step
/// overload) until a gap < threshold (a strict comparison, never true for
/// NaN) or num_steps steps; returns the number of steps taken, the converged
/// one included. Asks `stop` every stop_poll_interval steps and throws
/// Interrupted when it answers true; a Failure of a step propagates. Either
/// way state and optimizer keep what was already applied.
template <RunRecorder Recorder, class Dynamic>
std::uint64_t run_steps(Recorder& recorder, GameState& state, Dynamic& optimizer,
                        std::uint64_t num_steps, double threshold, StopCheck stop) {
  StepScratch scratch;  // reused by every step; allocates only while lengths grow
  const std::uint64_t poll_interval = stop_poll_interval(state.a.rows(), state.a.cols());
  std::uint64_t steps_to_poll = poll_interval;
  for (std::uint64_t k = 0; k < num_steps; ++k) {
    // A countdown, not a clock: the loop's own work decides, nothing is timed.
    if (--steps_to_poll == 0) {
      steps_to_poll = poll_interval;
      if (stop()) throw Interrupted();
    }
    const auto row = static_cast<std::size_t>(k);
    recorder.record_strategies(row, state);
    const double gap = step(optimizer, state, scratch);
    recorder.record_gap(row, gap);
    if (gap < threshold) {
      recorder.converged_at(row, stop);
      return k + 1;
    }
  }
  return num_steps;
}

}  // namespace kestrane
