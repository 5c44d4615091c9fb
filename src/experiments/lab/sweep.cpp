// experiments/lab/sweep.cpp: every (game, optimizer) pair of a sweep run on the pool, in lanes where they fit.
#include "experiments/lab/sweep.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "experiments/lab/allocation.hpp"
#include "experiments/orchestrator/lane_workspaces.hpp"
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
    store(g, o, run.steps, run.gap, run.converged, run.x.span(), run.y.span(), run.gaps.span());
  }

  /// Stores the run of game g with optimizer o that ended in `lane`.
  void store_lane(std::size_t g, std::size_t o, const SampleLanes& lanes, std::size_t lane) const {
    const std::uint64_t steps = lanes.steps(lane);
    const double gap = lanes.last_gap(lane);
    store(g, o, steps, gap, gap < settings.threshold, lanes.last_x(lane), lanes.last_y(lane),
          settings.record_gaps ? lanes.gaps(lane) : std::span<const double>{});
  }

  /* Games first .. first + count - 1 with optimizer o, in lanes. Without
   * gap histories a lane takes the unit's next game as soon as its own
   * ends; with them, the games go in lockstep groups, each lane's history
   * kept beside the others'. Given-up games run alone afterwards, in
   * order, so that the first of them to fail is the first in the unit. */
  void run_in_lanes(std::size_t first, std::size_t count, std::size_t o, LaneWorkspaces& shelf,
                    StopCheck stop) const {
    const AnyDynamic& optimizer = optimizers[o];
    const LaneWorkspaces::Loan loan = shelf.borrow(optimizer);
    SampleLanes& lanes = *loan;
    lanes.start_strategies(start.x.span(), start.y.span());
    lanes.start_internal(optimizer);
    std::vector<std::size_t> alone;
    if (!settings.record_gaps) {
      lanes.run_refilled(
          count, [&](std::size_t i) { return game(first + i); },
          [&](std::size_t i, std::size_t lane) {
            if (lanes.given_up(lane)) {
              alone.push_back(first + i);
              return;
            }
            store_lane(first + i, o, lanes, lane);
            done.fetch_add(1, std::memory_order_relaxed);
          },
          stop);
    } else {
      for (std::size_t group = first; group < first + count; group += kSampleLanes) {
        const std::size_t lanes_used = std::min(kSampleLanes, first + count - group);
        for (std::size_t l = 0; l < lanes_used; ++l) lanes.load(l, game(group + l));
        lanes.run(lanes_used, stop);
        for (std::size_t l = 0; l < lanes_used; ++l) {
          if (lanes.given_up(l)) {
            alone.push_back(group + l);
          } else {
            store_lane(group + l, o, lanes, l);
            done.fetch_add(1, std::memory_order_relaxed);
          }
        }
      }
    }
    std::sort(alone.begin(), alone.end());
    for (const std::size_t g : alone) {
      run_alone(g, o, stop);
      done.fetch_add(1, std::memory_order_relaxed);
    }
  }
};

/* How many games of one optimizer make a unit of work. Refilled lanes idle
 * only at a unit's end, so long units waste less; yet there must be enough
 * units, several per worker, for the pool to even out their unequal costs.
 * A multiple of kSampleLanes, so that lockstep groups stay whole. */
std::size_t games_per_unit(std::size_t games, std::size_t optimizers, std::size_t workers) {
  constexpr std::size_t kUnitsPerWorker = 8;
  const std::size_t wanted = std::max<std::size_t>(workers * kUnitsPerWorker, 1);
  const std::size_t per_optimizer = (wanted + optimizers - 1) / optimizers;
  const std::size_t length = (games + per_optimizer - 1) / per_optimizer;
  return std::max(kSampleLanes, (length + kSampleLanes - 1) / kSampleLanes * kSampleLanes);
}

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
  LaneWorkspaces shelf(games.rows, games.cols, settings.max_steps,
                       LaneRunOptions{settings.threshold, settings.record_gaps});
  // A unit is a run of games of one optimizer.
  ThreadPool& pool = ThreadPool::instance();
  const std::size_t unit_games = games_per_unit(games.count, optimizers.size(), pool.size());
  const std::size_t units_per_optimizer = (games.count + unit_games - 1) / unit_games;
  pool.run_stretches(
      units_per_optimizer * optimizers.size(),
      [&](const Stretch& stretch) {
        for (std::size_t unit = stretch.begin; unit < stretch.end; ++unit) {
          if (stretch.is_cancelled()) return;
          const std::size_t o = unit / units_per_optimizer;
          const std::size_t first = (unit % units_per_optimizer) * unit_games;
          const std::size_t count = std::min(unit_games, games.count - first);
          if (start_fits && lanes_fit(optimizers[o], games.rows, games.cols, settings.max_steps,
                                      settings.record_gaps)) {
            job.run_in_lanes(first, count, o, shelf, stretch.stop());
            continue;
          }
          for (std::size_t g = first; g < first + count; ++g) {
            job.run_alone(g, o, stretch.stop());
            done.fetch_add(1, std::memory_order_relaxed);
          }
        }
      },
      interrupt);
  return out;
}

}  // namespace kestrane::lab
