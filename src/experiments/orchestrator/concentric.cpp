// experiments/orchestrator/concentric.cpp: the concentric study, one batch per ring of magnitudes.
#include "experiments/orchestrator/magnitude_range.hpp"
#include "experiments/orchestrator/perturbed_batch.hpp"
#include "experiments/orchestrator/studies.hpp"
#include "math/failure.hpp"

namespace kestrane {

ConcentricResult run_concentric(const MatrixView& base, Optimizer optimizer,
                                const PerturbationParams& params, std::uint64_t num_slices,
                                StopCheck interrupt) {
  if (num_slices == 0) throw Failure("attempt to divide by zero");
  ConcentricResult result;
  result.per_slice = params.num_exploration / num_slices;
  const double width =
      (params.outer_radius - params.inner_radius) / static_cast<double>(num_slices);
  result.bounds.reserve(num_slices);
  result.slice_metrics.reserve(num_slices);

  for (std::uint64_t w = 0; w < num_slices; ++w) {
    /* Both bounds from the same operands (product rounded, then the sum), so
       adjacent slices share their bound exactly. */
    const double low = static_cast<double>(w) * width + params.inner_radius;
    const double high = static_cast<double>(w + 1) * width + params.inner_radius;
    result.bounds.emplace_back(low, high);
    // Validated only when the slice is reached: earlier slices have run.
    const MagnitudeRange range = magnitude_range_or_fail(low, high);
    // The norms are not part of this study's result; any norm serves.
    BatchOutcome batch = run_perturbed_batch(base, optimizer, params.num_steps, range, &max_norm,
                                             params.metric, result.per_slice, interrupt);
    result.slice_metrics.push_back(std::move(batch.metrics));
  }
  return result;
}

}  // namespace kestrane
