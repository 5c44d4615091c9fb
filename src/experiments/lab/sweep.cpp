// experiments/lab/sweep.cpp: every (game, optimizer) pair of a sweep run on the pool, in lanes where they fit.
#include "experiments/lab/sweep.hpp"

#include <algorithm>
#include <limits>

#include "experiments/lab/allocation.hpp"
#include "experiments/orchestrator/sample_lanes.hpp"
#include "parallel/thread_pool.hpp"

namespace kestrane::lab {

namespace {

/// Where pair results go, and what every pair starts from.
struct SweepJob {
  const GameStack& games;
  const std::vector<AnyDynamic>& optimizers;
  const SweepSettings& settings;
  const GameState& start;  // its strategies; the matrix is unused
  SweepResult& out;
  std::atomic<std::uint64_t>& done;

  std::size_t pair(std::size_t g, std::size_t o) const { return g * optimizers.size() + o; }

  void store(std::size_t g, std::size_t o, std::uint64_t steps, double gap, bool converged,
             std::span<const double> x, std::span<const double> y,
             std::span<const double> gaps) const {
    const std::size_t p = pair(g, o);
    out.steps[p] = static_cast<std::int64_t>(steps);
    out.gap[p] = gap;
    out.converged[p] = converged ? 1 : 0;
    // A lone run whose strategies changed length fails before it gets here.
    std::copy(x.begin(), x.end(), out.x.begin() + static_cast<std::ptrdiff_t>(p * games.rows));
    std::copy(y.begin(), y.end(), out.y.begin() + static_cast<std::ptrdiff_t>(p * games.cols));
    if (settings.record_gaps) {
      const auto offset = static_cast<std::ptrdiff_t>(p * settings.max_steps);
      std::copy(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(steps),
                out.gaps.begin() + offset);
    }
  }

  const double* game(std::size_t g) const {
    return games.entries.data() + g * games.rows * games.cols;
  }

  void run_alone(std::size_t g, std::size_t o, StopCheck stop) const {
    Matrix a(games.rows, games.cols);
    std::copy(game(g), game(g) + a.size(), a.data());
    GameState state{start.x, start.y, std::move(a)};
    AnyDynamic optimizer = optimizers[o];
    const LeanRun run = run_lean(state, optimizer, settings.max_steps, settings.threshold,
                                 settings.record_gaps ? RecordMode::gaps : RecordMode::none, stop);
    store(g, o, run.steps, run.gap, run.converged, run.x.span(), run.y.span(), run.gaps);
  }

  /// Games first .. first + count - 1 with optimizer o, in lanes.
  void run_in_lanes(std::size_t first, std::size_t count, std::size_t o, StopCheck stop) const {
    const AnyDynamic& optimizer = optimizers[o];
    SampleLanes lanes(optimizer, games.rows, games.cols, settings.max_steps,
                      LaneRunOptions{settings.threshold, settings.record_gaps});
    lanes.start_strategies(start.x.span(), start.y.span());
    lanes.start_internal(optimizer);
    for (std::size_t l = 0; l < count; ++l) lanes.load(l, game(first + l));
    lanes.run(count, stop);
    for (std::size_t l = 0; l < count; ++l) {
      if (lanes.given_up(l)) {
        run_alone(first + l, o, stop);
        continue;
      }
      const std::uint64_t steps = lanes.steps(l);
      const double gap = lanes.last_gap(l);
      store(first + l, o, steps, gap, gap < settings.threshold, lanes.last_x(l), lanes.last_y(l),
            settings.record_gaps ? lanes.gaps(l) : std::span<const double>{});
    }
  }
};

}  // namespace

SweepResult run_sweep(const GameStack& games, const std::vector<AnyDynamic>& optimizers,
                      const SweepSettings& settings, std::atomic<std::uint64_t>& done,
                      StopCheck interrupt) {
  const std::size_t pairs = games.count * optimizers.size();
  // The start's checks and projections come first, before anything is run.
  const GameState start = start_state(Matrix(games.rows, games.cols), settings.x0, settings.y0);

  SweepResult out;
  out.steps.resize(pairs);
  out.converged.resize(pairs);
  out.gap.resize(pairs);
  size_buffer(out.x, static_cast<std::uint64_t>(pairs) * games.rows, "the final x strategies");
  size_buffer(out.y, static_cast<std::uint64_t>(pairs) * games.cols, "the final y strategies");
  if (settings.record_gaps) {
    const unsigned __int128 entries = static_cast<unsigned __int128>(pairs) * settings.max_steps;
    if (entries > std::numeric_limits<std::uint64_t>::max()) {
      throw AllocationRefused(entries * sizeof(double), "the gap histories");
    }
    size_buffer(out.gaps, static_cast<std::uint64_t>(entries), "the gap histories");
    std::fill(out.gaps.begin(), out.gaps.end(), std::numeric_limits<double>::quiet_NaN());
  }

  const SweepJob job{games, optimizers, settings, start, out, done};
  const bool start_fits = start.x.size() == games.rows && start.y.size() == games.cols;
  // A unit is up to kSampleLanes games of one optimizer.
  const std::size_t groups = (games.count + kSampleLanes - 1) / kSampleLanes;
  ThreadPool::instance().run_stretches(
      groups * optimizers.size(),
      [&](const Stretch& stretch) {
        for (std::size_t unit = stretch.begin; unit < stretch.end; ++unit) {
          if (stretch.is_cancelled()) return;
          const std::size_t o = unit / groups;
          const std::size_t first = (unit % groups) * kSampleLanes;
          const std::size_t count = std::min(kSampleLanes, games.count - first);
          if (start_fits && lanes_fit(optimizers[o], games.rows, games.cols, settings.max_steps,
                                      settings.record_gaps)) {
            job.run_in_lanes(first, count, o, stretch.stop());
          } else {
            for (std::size_t g = first; g < first + count; ++g) job.run_alone(g, o, stretch.stop());
          }
          done.fetch_add(count, std::memory_order_relaxed);
        }
      },
      interrupt);
  return out;
}

}  // namespace kestrane::lab
