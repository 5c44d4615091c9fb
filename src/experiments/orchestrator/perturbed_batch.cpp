// experiments/orchestrator/perturbed_batch.cpp: per-worker workspaces that run perturbed samples and reduce each to its metric.
#include "experiments/orchestrator/perturbed_batch.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include "domain/structure/convergence_run.hpp"
#include "domain/structure/game_state.hpp"
#include "experiments/orchestrator/lane_workspaces.hpp"
#include "experiments/orchestrator/perturbation_draw.hpp"
#include "experiments/orchestrator/sample_lanes.hpp"
#include "parallel/random.hpp"
#include "parallel/thread_pool.hpp"

namespace kestrane {

namespace {

/// The private state of one worker for one stretch of samples. Everything
/// but the generator is reset or overwritten at the start of every sample.
struct SampleWorkspace {
  Optimizer optimizer;
  MatrixView base;
  GameState game;
  RandomGenerator& generator;
  NormFunction norm;  // null when no norm is stored
  std::uint64_t num_steps;
};

/// The first failure of the metrics; the batch reports it only when no run failed.
struct MetricFailure {
  std::atomic<bool> taken{false};
  std::exception_ptr error;

  bool happened() const noexcept { return taken.load(std::memory_order_relaxed); }
  void record(std::exception_ptr failure) noexcept {
    if (!taken.exchange(true)) error = std::move(failure);
  }
};

/// Draws the perturbation of a sample into the working matrix, from the
/// sample's ring, and returns its norm (0.0 when none is measured); the
/// matrix then holds base + perturbation.
double draw_game(SampleWorkspace& ws, const SampleTargets& targets, std::size_t sample) {
  Matrix& a = ws.game.a;
  draw_perturbation(a, ws.generator, targets.rings[sample / targets.per_ring]);
  const double norm = ws.norm != nullptr ? ws.norm(a.view()) : 0.0;
  for (std::size_t i = 0; i < a.rows(); ++i) {
    for (std::size_t j = 0; j < a.cols(); ++j) a(i, j) += ws.base.at(i, j);
  }
  return norm;
}

/// The lone run of the game in the working matrix: from the reset of the
/// optimizer as handed and uniform strategies, to convergence, its gaps.
Vector run_alone(SampleWorkspace& ws, const Optimizer& handed, StopCheck stop) {
  // Every sample starts from the same optimizer state, wherever it runs.
  restore_lengths(ws.optimizer, handed);
  reset(ws.optimizer);
  const double x_entry = 1.0 / static_cast<double>(ws.game.x.size());
  const double y_entry = 1.0 / static_cast<double>(ws.game.y.size());
  for (double& v : ws.game.x) v = x_entry;
  for (double& v : ws.game.y) v = y_entry;
  return run_until_convergence_gaps(ws.game, ws.optimizer, ws.num_steps, stop);
}

/// Reduces sample i's gaps to its metric, unless a metric already failed.
void record_metric(std::span<const double> gaps, const MetricMethod& metric,
                   const SampleTargets& targets, std::size_t i, MetricFailure& metric_failure) {
  // Runs come before metrics: a metric failure waits until every run has ended.
  if (metric_failure.happened()) return;
  try {
    targets.metrics[i] = compute_metric(gaps, metric);
  } catch (...) {
    metric_failure.record(std::current_exception());
  }
}

/* A stretch in groups of up to kSampleLanes samples, run in lockstep. The
 * group's perturbations are drawn first, sample after sample, so each
 * sample takes the same draws from the generator as when the stretch runs
 * one sample at a time. Then the samples are finished in order: a sample
 * whose lane was given up runs alone (giving the lone run's failure, if
 * any, before any later sample's metric), the others take their lane's
 * gaps, which are the lone run's. */
void run_stretch_in_lanes(SampleWorkspace& ws, SampleLanes& lanes, const Optimizer& handed,
                          const MetricMethod& metric, const SampleTargets& targets,
                          const Stretch& stretch, MetricFailure& metric_failure) {
  for (std::size_t first = stretch.begin; first < stretch.end; first += kSampleLanes) {
    if (stretch.is_cancelled()) return;
    const std::size_t count = std::min(kSampleLanes, stretch.end - first);
    for (std::size_t l = 0; l < count; ++l) {
      const double norm = draw_game(ws, targets, first + l);
      if (targets.norms != nullptr) targets.norms[first + l] = norm;
      lanes.load(l, ws.game.a.data());
    }
    lanes.run(count, stretch.stop());
    for (std::size_t l = 0; l < count; ++l) {
      if (lanes.given_up(l)) {
        lanes.game(l, ws.game.a.data());
        const Vector gaps = run_alone(ws, handed, stretch.stop());
        record_metric(gaps.span(), metric, targets, first + l, metric_failure);
      } else {
        record_metric(lanes.gaps(l), metric, targets, first + l, metric_failure);
      }
    }
  }
}

}  // namespace

void run_perturbed_samples(const MatrixView& base, const Optimizer& optimizer,
                           std::uint64_t num_steps, NormFunction norm, const MetricMethod& metric,
                           const SampleTargets& targets, StopCheck interrupt) {
  MetricFailure metric_failure;
  const AnyDynamic dynamic = widen(optimizer);
  const bool in_lanes = lanes_fit(dynamic, base.rows, base.cols, num_steps);
  LaneWorkspaces shelf(base.rows, base.cols, num_steps, {});
  ThreadPool::instance().run_stretches(
      targets.count,
      [&](const Stretch& stretch) {
        SampleWorkspace ws{optimizer,
                           base,
                           game_state_from_matrix(Matrix::copy_of(base)),
                           thread_generator(),
                           norm,
                           num_steps};
        if (in_lanes) {
          const LaneWorkspaces::Loan loan = shelf.borrow(dynamic);
          run_stretch_in_lanes(ws, *loan, optimizer, metric, targets, stretch, metric_failure);
          return;
        }
        for (std::size_t i = stretch.begin; i < stretch.end; ++i) {
          if (stretch.is_cancelled()) return;
          /* Only the gaps of a run are kept, and only until its metric is
             known: the batch holds two numbers per sample, not histories. */
          const double drawn_norm = draw_game(ws, targets, i);
          const Vector gaps = run_alone(ws, optimizer, stretch.stop());
          if (targets.norms != nullptr) targets.norms[i] = drawn_norm;
          record_metric(gaps.span(), metric, targets, i, metric_failure);
        }
      },
      interrupt);
  // The pool's lock, taken by every worker after its stretch, orders the record before this read.
  if (metric_failure.error) std::rethrow_exception(metric_failure.error);
}

BatchOutcome run_perturbed_batch(const MatrixView& base, const Optimizer& optimizer,
                                 std::uint64_t num_steps, const MagnitudeRange& magnitudes,
                                 NormFunction norm, const MetricMethod& metric, std::uint64_t count,
                                 StopCheck interrupt) {
  BatchOutcome outcome{Vector(count), Vector(count)};
  run_perturbed_samples(base, optimizer, num_steps, norm, metric,
                        SampleTargets{count, count == 0 ? 1 : count, {&magnitudes, 1},
                                      outcome.norms.data(), outcome.metrics.data()},
                        interrupt);
  return outcome;
}

}  // namespace kestrane
