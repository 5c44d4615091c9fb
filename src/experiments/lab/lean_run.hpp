// experiments/lab/lean_run.hpp: one run that stops at a chosen tolerance and keeps only what it is asked to record.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "domain/structure/game_state.hpp"
#include "math/array.hpp"
#include "math/stop_check.hpp"
#include "optimizers/core/dynamic.hpp"
#include "optimizers/core/optimizer.hpp"

namespace kestrane::lab {

/// What a run keeps besides its last step.
enum class RecordMode { none = 0, gaps = 1, all = 2 };

/// The threshold that the loop compares with: tol itself, except that a
/// tolerance of 0 never stops a run (no gap counts as converged, even a
/// rounding-negative one).
double threshold_of(double tol) noexcept;

/// The start of a lab run over `a`: each strategy given is projected onto
/// the simplex as GameState's constructor projects it; an absent one is
/// exactly 1.0 / n in every entry, checked ("unable to build x", "... y").
GameState start_state(Matrix a, const std::optional<Vector>& x0, const std::optional<Vector>& y0);

/// One run's outcome. `steps` rows in each kept history, no rows after the
/// last step; x, y are the pair that last step began with (the start pair
/// when no step was taken, gap NaN then).
struct LeanRun {
  std::uint64_t steps = 0;
  bool converged = false;
  double gap = 0.0;
  Vector x;
  Vector y;
  Vector gaps;       // steps entries (gaps and all)
  Vector x_history;  // steps x r, row-major (all)
  Vector y_history;  // steps x c, row-major (all)
};

/// Runs the shared convergence loop on `state` with `optimizer` (both
/// changed in place) for at most max_steps steps, stopping at the first gap
/// below `threshold`. Histories grow geometrically as the run goes, so a
/// huge budget that converges early allocates little; AllocationRefused
/// names the bytes when they cannot grow. Failures of a step propagate.
LeanRun run_lean(GameState& state, AnyDynamic& dynamic, std::uint64_t max_steps,
                 double threshold, RecordMode record, StopCheck stop = {});
LeanRun run_lean(GameState& state, Optimizer& optimizer, std::uint64_t max_steps,
                 double threshold, RecordMode record, StopCheck stop = {});

}  // namespace kestrane::lab
