// experiments/orchestrator/perturbed_batch.cpp: per-worker workspaces that run perturbed samples and reduce each to its metric.
#include "experiments/orchestrator/perturbed_batch.hpp"

#include "domain/structure/convergence_run.hpp"
#include "domain/structure/game_state.hpp"
#include "experiments/orchestrator/random.hpp"
#include "experiments/orchestrator/thread_pool.hpp"

namespace kestrane {

namespace {

/// The private state of one worker for one stretch of samples. Everything
/// but the generator is reset or overwritten at the start of every sample.
struct SampleWorkspace {
  Optimizer optimizer;
  MatrixView base;
  GameState game;
  RandomGenerator& generator;
  NormFunction norm;
  std::uint64_t num_steps;
  MagnitudeRange magnitudes;
};

/// Overwrites every entry, in storage order, with -m or +m: the magnitude
/// m first, then a fair sign from one 64-bit draw.
void draw_perturbation(Matrix& target, RandomGenerator& generator,
                       const MagnitudeRange& magnitudes) {
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  for (double& entry : target.flat()) {
    const double m = generator.uniform(magnitudes);
    entry = generator.next_u64() < kHalf ? -m : m;
  }
}

/// One sample: returns the perturbation's norm and the run's gap history.
struct SampleRun {
  double norm;
  Vector gaps;
};

SampleRun run_one_sample(SampleWorkspace& ws, StopCheck stop) {
  reset(ws.optimizer);
  const double x_entry = 1.0 / static_cast<double>(ws.game.x.size());
  const double y_entry = 1.0 / static_cast<double>(ws.game.y.size());
  for (double& v : ws.game.x) v = x_entry;
  for (double& v : ws.game.y) v = y_entry;

  Matrix& a = ws.game.a;
  draw_perturbation(a, ws.generator, ws.magnitudes);
  const double norm = ws.norm(a.view());
  for (std::size_t i = 0; i < a.rows(); ++i) {
    for (std::size_t j = 0; j < a.cols(); ++j) a(i, j) += ws.base.at(i, j);
  }
  return SampleRun{norm, run_until_convergence_gaps(ws.game, ws.optimizer, ws.num_steps, stop)};
}

}  // namespace

BatchOutcome run_perturbed_batch(const MatrixView& base, const Optimizer& optimizer,
                                 std::uint64_t num_steps, const MagnitudeRange& magnitudes,
                                 NormFunction norm, const MetricMethod& metric, std::uint64_t count,
                                 StopCheck interrupt) {
  BatchOutcome outcome{Vector(count), Vector(count)};
  double* norms = outcome.norms.data();
  double* metrics = outcome.metrics.data();

  ThreadPool::instance().run_stretches(
      count,
      [&](const Stretch& stretch) {
        SampleWorkspace ws{optimizer,
                           base,
                           game_state_from_matrix(Matrix::copy_of(base)),
                           thread_generator(),
                           norm,
                           num_steps,
                           magnitudes};
        for (std::size_t i = stretch.begin; i < stretch.end; ++i) {
          if (stretch.is_cancelled()) return;
          /* Only the gaps of a run are kept, and only until its metric is
             known: the batch holds two numbers per sample, not histories. */
          SampleRun run = run_one_sample(ws, stretch.stop());
          norms[i] = run.norm;
          metrics[i] = compute_metric(run.gaps.span(), metric);
        }
      },
      interrupt);
  return outcome;
}

}  // namespace kestrane
