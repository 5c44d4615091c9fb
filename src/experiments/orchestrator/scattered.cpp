// experiments/orchestrator/scattered.cpp: the scattered study, one batch over a single magnitude range.
#include "experiments/orchestrator/magnitude_range.hpp"
#include "experiments/orchestrator/perturbed_batch.hpp"
#include "experiments/orchestrator/studies.hpp"

namespace kestrane {

ScatteredResult run_scattered(const MatrixView& base, Optimizer optimizer,
                              const PerturbationParams& params, NormKind norm_kind,
                              StopCheck interrupt) {
  const NormFunction norm = norm_function(norm_kind);
  // Checked before any run, also when there are no samples.
  const MagnitudeRange range = magnitude_range_or_fail(params.inner_radius, params.outer_radius);
  BatchOutcome batch = run_perturbed_batch(base, optimizer, params.num_steps, range, norm,
                                           params.metric, params.num_exploration, interrupt);
  return ScatteredResult{std::move(batch.norms), std::move(batch.metrics)};
}

}  // namespace kestrane
