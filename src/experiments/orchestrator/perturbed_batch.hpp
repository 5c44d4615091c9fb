// experiments/orchestrator/perturbed_batch.hpp: many randomly perturbed runs around one base matrix, in parallel.
#pragma once

#include <cstdint>
#include <span>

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

/// Where the samples of a batch draw their magnitudes and where their results
/// go. Sample i draws from rings[i / per_ring]. Results are written straight
/// to `norms` (not measured at all when null) and `metrics`, element i
/// belonging to sample i.
struct SampleTargets {
  std::uint64_t count = 0;
  std::uint64_t per_ring = 1;
  std::span<const MagnitudeRange> rings;
  double* norms = nullptr;
  double* metrics = nullptr;
};

/// Runs the samples of `targets` on the pool. Each stretch owns a workspace
/// (optimizer copy, game over a working matrix with uniform strategies
/// checked as "unable to build x"/"unable to build y", the thread's
/// generator); each sample starts from the reset of `optimizer` as given
/// (whatever earlier samples of the stretch left), sets uniform strategies,
/// draws every entry (magnitude, then a fair sign from a 64-bit draw),
/// measures `norm` (which may be null when no norm is stored), adds `base`, runs to convergence recording only the gaps
/// and reduces them to `metric` on the worker. Where lanes_fit allows, a
/// stretch runs its samples up to kSampleLanes at a time in vector lanes,
/// drawn in sample order and finished in sample order, each with its lone
/// run's gaps (a lane given up runs its game alone). Neither `base` nor
/// `optimizer` is written. Throws, after all stretches end, Interrupted, or
/// the first failure of a run, or else the first failure of a metric: a
/// failed run always wins over a failed metric.
void run_perturbed_samples(const MatrixView& base, const Optimizer& optimizer,
                           std::uint64_t num_steps, NormFunction norm, const MetricMethod& metric,
                           const SampleTargets& targets, StopCheck interrupt = {});

/// `count` samples all drawn from `magnitudes`, with their norms and metrics.
BatchOutcome run_perturbed_batch(const MatrixView& base, const Optimizer& optimizer,
                                 std::uint64_t num_steps, const MagnitudeRange& magnitudes,
                                 NormFunction norm, const MetricMethod& metric, std::uint64_t count,
                                 StopCheck interrupt = {});

}  // namespace kestrane
