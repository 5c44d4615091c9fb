// experiments/orchestrator/perturbed_batch.hpp: many randomly perturbed runs around one base matrix, in parallel.
#pragma once

#include <cstdint>

#include "experiments/metrics/metric_method.hpp"
#include "experiments/orchestrator/magnitude_range.hpp"
#include "experiments/orchestrator/norms.hpp"
#include "math/array.hpp"
#include "math/stop_check.hpp"
#include "optimizers/core/optimizer.hpp"

namespace kestrane {

/// What one batch reports, element i belonging to sample i: the norm of the
/// perturbation alone and the metric of the run on base + perturbation.
struct BatchOutcome {
  Vector norms;
  Vector metrics;
};

/// Runs `count` samples on the pool. Each stretch owns a workspace (optimizer
/// copy, game over a working matrix with uniform strategies checked as
/// "unable to build x"/"unable to build y", the thread's generator); each
/// sample resets the optimizer, sets uniform strategies, draws every entry
/// (magnitude, then a fair sign from a 64-bit draw), measures `norm`, adds
/// `base`, runs to convergence recording only the gaps and reduces them to
/// `metric` on the worker. Neither `base` nor `optimizer` is written.
/// Throws the first failure after all stretches end, or Interrupted.
BatchOutcome run_perturbed_batch(const MatrixView& base, const Optimizer& optimizer,
                                 std::uint64_t num_steps, const MagnitudeRange& magnitudes,
                                 NormFunction norm, const MetricMethod& metric, std::uint64_t count,
                                 StopCheck interrupt = {});

}  // namespace kestrane
