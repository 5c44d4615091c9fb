// experiments/orchestrator/concentric.cpp: the concentric study, all rings of magnitudes run as one batch.
#include <cstddef>
#include <limits>
#include <new>
#include <vector>

#include "experiments/orchestrator/magnitude_range.hpp"
#include "experiments/orchestrator/perturbed_batch.hpp"
#include "experiments/orchestrator/studies.hpp"
#include "math/failure.hpp"

namespace kestrane {

namespace {

/// Bounds of slice w: both from the same operands (product rounded, then the
/// sum), so that adjacent slices share their bound exactly.
double slice_bound(std::uint64_t w, double width, double inner) {
  return static_cast<double>(w) * width + inner;
}

/// A zeroed result matrix. Its size comes from the caller's counts, so a
/// shape beyond any memory is reported as memory refused, like one that the
/// system cannot supply.
Matrix result_matrix(std::uint64_t rows, std::uint64_t cols) {
  if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / sizeof(double) / cols) {
    throw std::bad_alloc();
  }
  return Matrix(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
}

}  // namespace

ConcentricResult run_concentric(const MatrixView& base, Optimizer optimizer,
                                const PerturbationParams& params, std::uint64_t num_slices,
                                StopCheck interrupt) {
  if (num_slices == 0) throw Failure("attempt to divide by zero");
  const std::uint64_t per_slice = params.num_exploration / num_slices;
  const double width =
      (params.outer_radius - params.inner_radius) / static_cast<double>(num_slices);

  /* Slice 0 is checked before anything is allocated: an empty, reversed or
     infinite interval fails as a range, whatever the number of slices. */
  (void)magnitude_range_or_fail(slice_bound(0, width, params.inner_radius),
                                slice_bound(1, width, params.inner_radius));
  ConcentricResult result{result_matrix(num_slices, 2), result_matrix(num_slices, per_slice)};
  std::vector<MagnitudeRange> rings;
  rings.reserve(static_cast<std::size_t>(num_slices));
  for (std::uint64_t w = 0; w < num_slices; ++w) {
    const double low = slice_bound(w, width, params.inner_radius);
    const double high = slice_bound(w + 1, width, params.inner_radius);
    result.bounds(w, 0) = low;
    result.bounds(w, 1) = high;
    // Every slice before any run: a later slice whose bounds coincide fails here.
    rings.push_back(magnitude_range_or_fail(low, high));
  }

  // The norms are not part of this study's result: none is measured.
  run_perturbed_samples(base, optimizer, params.num_steps, nullptr, params.metric,
                        SampleTargets{num_slices * per_slice, per_slice == 0 ? 1 : per_slice,
                                      rings, nullptr, result.metrics.data()},
                        interrupt);
  return result;
}

}  // namespace kestrane
