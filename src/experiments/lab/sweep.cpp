// experiments/lab/sweep.cpp: every (game, optimizer) pair of a sweep run on the pool, in lanes where they fit.
#include "experiments/lab/sweep.hpp"

#include <algorithm>
#include <limits>
#include <memory>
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

  /// The game of pair k of a segment (its pairs run optimizer-major).
  std::size_t game_of(std::size_t k) const { return k % games.count; }
};

/* The optimizers in the order given, cut into segments, each a queue of
 * its pairs (optimizer-major) that every worker takes from:
 *
 *   refilled  a run of consecutive optimizers of one kind that lanes take,
 *             without gap histories: a lane takes the next pair of the run
 *             as soon as its own ends, whatever its optimizer, with that
 *             optimizer's step sizes and internal vectors;
 *   lockstep  one optimizer that lanes take, with gap histories: groups of
 *             up to kSampleLanes of its games, each lane's history kept
 *             beside the others';
 *   alone     one optimizer that lanes do not take: pair after pair.
 *
 * Refilled lanes idle only once per worker and segment, at its end, where
 * fixed units of work made every unit's end a tail of idle lanes. */
enum class SegmentWay { refilled, lockstep, alone };

struct Segment {
  SegmentWay way;
  std::size_t first_optimizer;
  std::size_t optimizers;
  std::vector<SampleLanes::GameStart> starts;  // refilled: one per optimizer
  std::atomic<std::size_t> next{0};            // the next pair (or group's first) to hand out

  std::size_t pairs(std::size_t games) const { return optimizers * games; }
  /// The optimizer of pair k.
  std::size_t optimizer_of(std::size_t k, std::size_t games) const {
    return first_optimizer + k / games;
  }
};

std::vector<std::unique_ptr<Segment>> segments_of(const SweepJob& job, bool start_fits) {
  const std::vector<AnyDynamic>& optimizers = job.optimizers;
  const GameStack& games = job.games;
  const SweepSettings& settings = job.settings;
  std::vector<std::unique_ptr<Segment>> segments;
  for (std::size_t o = 0; o < optimizers.size(); ++o) {
    const bool fits = start_fits && lanes_fit(optimizers[o], games.rows, games.cols,
                                              settings.max_steps, settings.record_gaps);
    const SegmentWay way =
        !fits ? SegmentWay::alone
              : (settings.record_gaps ? SegmentWay::lockstep : SegmentWay::refilled);
    Segment* last = segments.empty() ? nullptr : segments.back().get();
    const bool extends = way == SegmentWay::refilled && last != nullptr &&
                         last->way == SegmentWay::refilled &&
                         optimizers[last->first_optimizer].index() == optimizers[o].index();
    if (!extends) {
      segments.push_back(std::make_unique<Segment>());
      segments.back()->way = way;
      segments.back()->first_optimizer = o;
      segments.back()->optimizers = 0;
      last = segments.back().get();
    }
    ++last->optimizers;
    if (way == SegmentWay::refilled) {
      last->starts.push_back(SampleLanes::start_of(optimizers[o], games.rows, games.cols));
    }
  }
  return segments;
}

/// Given-up pairs of one worker's share, run alone in pair order, so that
/// the first of them to fail is the first in the share.
void run_given_up(const SweepJob& job, const Segment& segment, std::vector<std::size_t>& alone,
                  StopCheck stop) {
  std::sort(alone.begin(), alone.end());
  for (const std::size_t k : alone) {
    job.run_alone(job.game_of(k), segment.optimizer_of(k, job.games.count), stop);
    job.done.fetch_add(1, std::memory_order_relaxed);
  }
  alone.clear();
}

/// One worker's share of a refilled segment: pairs taken from the segment's
/// queue until it is empty.
void run_refilled(const SweepJob& job, Segment& segment, LaneWorkspaces& shelf, StopCheck stop) {
  const std::size_t pairs = segment.pairs(job.games.count);
  if (segment.next.load(std::memory_order_relaxed) >= pairs) return;
  const LaneWorkspaces::Loan loan = shelf.borrow(job.optimizers[segment.first_optimizer]);
  SampleLanes& lanes = *loan;
  lanes.start_strategies(job.start.x.span(), job.start.y.span());
  std::vector<std::size_t> taken;  // the pair of the lanes' game i
  std::vector<std::size_t> alone;
  lanes.run_refilled(
      pairs,
      [&](std::size_t) -> SampleLanes::RefillGame {
        const std::size_t k = segment.next.fetch_add(1, std::memory_order_relaxed);
        if (k >= pairs) return {nullptr};
        taken.push_back(k);
        return {job.game(job.game_of(k)), &segment.starts[k / job.games.count]};
      },
      [&](std::size_t i, std::size_t lane) {
        const std::size_t k = taken[i];
        if (lanes.given_up(lane)) {
          alone.push_back(k);
          return;
        }
        job.store_lane(job.game_of(k), segment.optimizer_of(k, job.games.count), lanes, lane);
        job.done.fetch_add(1, std::memory_order_relaxed);
      },
      stop);
  run_given_up(job, segment, alone, stop);
}

/// One worker's share of a lockstep segment: groups of kSampleLanes games
/// taken from the segment's queue until it is empty.
void run_lockstep(const SweepJob& job, Segment& segment, LaneWorkspaces& shelf,
                  const Stretch& stretch) {
  const std::size_t count = job.games.count;
  if (segment.next.load(std::memory_order_relaxed) >= count) return;
  const AnyDynamic& optimizer = job.optimizers[segment.first_optimizer];
  const LaneWorkspaces::Loan loan = shelf.borrow(optimizer);
  SampleLanes& lanes = *loan;
  lanes.start_strategies(job.start.x.span(), job.start.y.span());
  lanes.start_internal(optimizer);
  std::vector<std::size_t> alone;
  for (;;) {
    if (stretch.is_cancelled()) return;
    const std::size_t group = segment.next.fetch_add(kSampleLanes, std::memory_order_relaxed);
    if (group >= count) break;
    const std::size_t lanes_used = std::min(kSampleLanes, count - group);
    for (std::size_t l = 0; l < lanes_used; ++l) lanes.load(l, job.game(group + l));
    lanes.run(lanes_used, stretch.stop());
    for (std::size_t l = 0; l < lanes_used; ++l) {
      if (lanes.given_up(l)) {
        alone.push_back(group + l);  // one optimizer: the game is the pair
      } else {
        job.store_lane(group + l, segment.first_optimizer, lanes, l);
        job.done.fetch_add(1, std::memory_order_relaxed);
      }
    }
    run_given_up(job, segment, alone, stretch.stop());
  }
}

/// One worker's share of an alone segment: pair after pair from its queue.
void run_alone(const SweepJob& job, Segment& segment, const Stretch& stretch) {
  const std::size_t pairs = segment.pairs(job.games.count);
  for (;;) {
    if (stretch.is_cancelled()) return;
    const std::size_t k = segment.next.fetch_add(1, std::memory_order_relaxed);
    if (k >= pairs) return;
    job.run_alone(job.game_of(k), segment.optimizer_of(k, job.games.count), stretch.stop());
    job.done.fetch_add(1, std::memory_order_relaxed);
  }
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
  const std::vector<std::unique_ptr<Segment>> segments = segments_of(job, start_fits);
  LaneWorkspaces shelf(games.rows, games.cols, settings.max_steps,
                       LaneRunOptions{settings.threshold, settings.record_gaps});
  // One share per worker; every share goes through the segments in order.
  ThreadPool& pool = ThreadPool::instance();
  pool.run_stretches(
      pool.size(),
      [&](const Stretch& stretch) {
        for (std::size_t share = stretch.begin; share < stretch.end; ++share) {
          for (const std::unique_ptr<Segment>& segment : segments) {
            if (stretch.is_cancelled()) return;
            switch (segment->way) {
              case SegmentWay::refilled:
                run_refilled(job, *segment, shelf, stretch.stop());
                break;
              case SegmentWay::lockstep:
                run_lockstep(job, *segment, shelf, stretch);
                break;
              case SegmentWay::alone:
                run_alone(job, *segment, stretch);
                break;
            }
          }
        }
      },
      interrupt);
  return out;
}

}  // namespace kestrane::lab
