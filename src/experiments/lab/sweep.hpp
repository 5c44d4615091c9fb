// experiments/lab/sweep.hpp: every (game, optimizer) pair of a sweep run on the pool, in lanes where they fit.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "experiments/lab/lean_run.hpp"
#include "math/array.hpp"
#include "math/stop_check.hpp"
#include "optimizers/core/dynamic.hpp"

namespace kestrane::lab {

/// G games of one shape (r x c), each row-major, one after the other.
struct GameStack {
  std::size_t count = 0;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> entries;  // count * rows * cols
};

struct SweepSettings {
  std::uint64_t max_steps = 1;
  double threshold = 0.0;  // threshold_of(tol)
  bool record_gaps = false;
  std::optional<Vector> x0;  // projected like run_lean's start; absent: uniform
  std::optional<Vector> y0;
};

/// Results of pair (g, o) at position g * O + o.
struct SweepResult {
  std::vector<std::int64_t> steps;
  std::vector<std::uint8_t> converged;
  std::vector<double> gap;
  std::vector<double> x;     // (G, O, r)
  std::vector<double> y;     // (G, O, c)
  std::vector<double> gaps;  // (G, O, max_steps), NaN after each run's last step; when recorded
};

/// Runs every pair from the same start with a fresh copy of its optimizer
/// (not reset), in parallel on the pool: in lanes where they fit (without
/// gap histories, the pairs of consecutive optimizers of one kind share
/// them; with, up to kSampleLanes games of one optimizer go in lockstep),
/// alone otherwise (and for a lane given up), so each pair gives run_lean's
/// bits. `done` counts finished pairs. Throws Interrupted, the first
/// Failure of a run, or AllocationRefused.
SweepResult run_sweep(const GameStack& games, const std::vector<AnyDynamic>& optimizers,
                      const SweepSettings& settings, std::atomic<std::uint64_t>& done,
                      StopCheck interrupt = {});

}  // namespace kestrane::lab
