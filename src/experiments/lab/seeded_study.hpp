// experiments/lab/seeded_study.hpp: a study whose samples draw from (seed, sample index) alone, reduced to several metrics in one pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "experiments/lab/sample_draw.hpp"
#include "experiments/metrics/metric_method.hpp"
#include "experiments/orchestrator/magnitude_range.hpp"
#include "experiments/orchestrator/norms.hpp"
#include "math/array.hpp"
#include "math/stop_check.hpp"
#include "optimizers/core/dynamic.hpp"
#include "optimizers/core/optimizer.hpp"

namespace kestrane::lab {

/// A value read off a run's last step, as a lean run reports it.
enum class RunValue { steps, converged, gap };

/// One requested metric: a run value, or a reduction of the gap history
/// (filled after convergence with the converged gap, as the fixed studies do).
using StudyMetric = std::variant<RunValue, MetricMethod>;

struct StudySettings {
  std::uint64_t seed = 0;
  std::uint64_t first_index = 0;  // global index of the first sample
  std::uint64_t count = 0;
  std::vector<MagnitudeRange> rings;  // sample i draws from rings[i / per_ring]
  std::uint64_t per_ring = 1;
  std::uint64_t max_steps = 1;
  double threshold = 0.0;  // threshold_of(tol)
  NormFunction norm = nullptr;  // null: no norms
  PerturbationDesign design = PerturbationDesign::entrywise;  // radial needs a norm
  std::vector<StudyMetric> metrics;
  std::optional<Vector> x0;  // projected; absent: uniform
  std::optional<Vector> y0;
};

/// One output column, filled in the member that fits its metric: `counts`
/// for steps, `flags` for converged, `values` otherwise.
struct StudyColumn {
  std::vector<std::int64_t> counts;
  std::vector<std::uint8_t> flags;
  std::vector<double> values;
};

struct StudyResult {
  std::vector<double> norms;  // empty when no norm is measured
  std::vector<StudyColumn> columns;  // in the order of settings.metrics
};

/// Runs samples first_index .. first_index + count - 1 on the pool. Sample i
/// draws its perturbation with draw_sample(seed, i, its ring), measures its
/// norm, adds `base`, and runs from the start strategies with a copy of
/// `optimizer` reset as the fixed studies reset it, until a gap below the
/// threshold or max_steps. Up to kSampleLanes samples run in lanes where they
/// fit (drawn first, then run together), each giving its lone run's bits.
/// Memory: one gap buffer of max_steps per worker, and only when a history
/// metric is asked. `done` counts finished samples. Throws Failure for a ring
/// index out of range, a failed run or metric; AllocationRefused; Interrupted.
StudyResult run_seeded_study(const Matrix& base, const AnyDynamic& dynamic,
                             const StudySettings& settings, std::atomic<std::uint64_t>& done,
                             StopCheck interrupt = {});
StudyResult run_seeded_study(const Matrix& base, const Optimizer& optimizer,
                             const StudySettings& settings, std::atomic<std::uint64_t>& done,
                             StopCheck interrupt = {});

}  // namespace kestrane::lab
