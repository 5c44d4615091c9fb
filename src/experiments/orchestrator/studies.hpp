// experiments/orchestrator/studies.hpp: the scattered, concentric and neighborhood study drivers.
#pragma once

#include <cstdint>
#include <vector>

#include "domain/structure/convergence_run.hpp"
#include "experiments/metrics/metric_method.hpp"
#include "experiments/orchestrator/norms.hpp"
#include "math/array.hpp"
#include "math/stop_check.hpp"
#include "optimizers/core/optimizer.hpp"

namespace kestrane {

/// What the scattered and concentric studies share: the metric of every run,
/// the sample count, each run's step budget and the magnitude range.
struct PerturbationParams {
  MetricMethod metric;
  std::uint64_t num_exploration;
  std::uint64_t num_steps;
  double inner_radius;
  double outer_radius;
};

struct ScatteredResult {
  Vector norms;
  Vector metrics;
};

/// Validates the magnitude range (Failure ending in "EmptyRange"/"NonFinite",
/// before any run) and runs one batch of num_exploration samples.
ScatteredResult run_scattered(const MatrixView& base, Optimizer optimizer,
                              const PerturbationParams& params, NormKind norm_kind,
                              StopCheck interrupt = {});

struct ConcentricResult {
  Matrix bounds;   // num_slices x 2: row w is (low, high) of slice w
  Matrix metrics;  // num_slices x per_slice: row w holds the metrics of slice w
};

/// Failure "attempt to divide by zero" for num_slices 0. Then every slice's
/// bounds, low = w*width + inner and high = (w+1)*width + inner, are drawn and
/// validated, slice 0 first and before anything is allocated, all of them
/// before any run. Then all per_slice * num_slices samples run as one batch,
/// sample i in slice i / per_slice, each metric written straight into its
/// place in `metrics`.
ConcentricResult run_concentric(const MatrixView& base, Optimizer optimizer,
                                const PerturbationParams& params, std::uint64_t num_slices,
                                StopCheck interrupt = {});

/// Rescales in place to (v - min) / (max - min), min and max skipping NaN.
void normalize_min_max(Matrix& matrix);

/// One neighborhood run: a contiguous copy of `matrix` (normalised when
/// asked), uniform (0.5, 0.5) strategies for both players, a private copy of
/// `optimizer` without reset, and a full convergence run.
GameResult run_neighborhood_matrix(const MatrixView& matrix, const Optimizer& optimizer,
                                   std::uint64_t num_steps, bool normalize_matrix,
                                   StopCheck stop = {});

/// Every matrix of the stack run in parallel on the pool; results in stack order.
std::vector<GameResult> run_neighborhood(const MatrixStackView& matrices,
                                         const Optimizer& optimizer, std::uint64_t num_steps,
                                         bool normalize_matrix, StopCheck interrupt = {});

}  // namespace kestrane
