// experiments/lab/seeded_study.cpp: a study whose samples draw from (seed, sample index) alone, reduced to several metrics in one pass.
#include "experiments/lab/seeded_study.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "domain/structure/convergence_run.hpp"
#include "experiments/lab/allocation.hpp"
#include "experiments/lab/lean_run.hpp"
#include "experiments/lab/sample_draw.hpp"
#include "experiments/orchestrator/lane_workspaces.hpp"
#include "experiments/orchestrator/sample_lanes.hpp"
#include "math/failure.hpp"
#include "parallel/thread_pool.hpp"

namespace kestrane::lab {

namespace {

// Such a metric needs the gap of every step, while a RunValue is answered by the run's last step
// alone.
bool reduces_history(const StudyMetric& metric) {
  return std::holds_alternative<MetricMethod>(metric);
}

/// What one sample's run gave; `gaps` holds max_steps entries when kept.
struct SampleRun {
  std::uint64_t steps;
  double gap;
  bool converged;
  // A view into a worker's buffer or a lane, not a copy: it has to be reduced by `store` before
  // that storage serves another run.
  std::span<const double> gaps;
};

/// The private state of one worker for one stretch of samples.
struct Workspace {
  // The four references are shared by all workers and only read; the members after them belong to
  // this worker and change with each sample.
  const Matrix& base;
  const AnyDynamic& handed;
  const StudySettings& settings;
  const GameState& start;
  AnyDynamic optimizer;
  GameState game;
  std::vector<double> gap_buffer;  // max_steps entries when a history metric is asked
  bool keep_gaps;

  /// Draws sample i into the working matrix and returns its norm (0 when none).
  double draw(std::uint64_t i) {
    // Samples fill the rings in order: with 10 per ring, sample 25 falls in ring 2. The division
    // relies on run_seeded_study having refused a per_ring of 0.
    const std::uint64_t ring = i / settings.per_ring;
    if (ring >= settings.rings.size()) {
      throw Failure("sample " + std::to_string(i) + " lies beyond the last of " +
                    std::to_string(settings.rings.size()) + " rings");
    }
    Matrix& a = game.a;
    draw_sample(a, settings.seed, i, settings.rings[ring], settings.design, settings.norm);
    // The norm is taken before the base is added below, so it measures the perturbation and not
    // the perturbed game.
    const double norm = settings.norm != nullptr ? settings.norm(a.view()) : 0.0;
    for (std::size_t r = 0; r < a.rows(); ++r) {
      for (std::size_t c = 0; c < a.cols(); ++c) a(r, c) += base(r, c);
    }
    return norm;
  }

  /// The lone run of the game in the working matrix, from the reset
  /// optimizer and the start strategies.
  SampleRun run_alone(StopCheck stop) {
    // One optimizer and one game serve many samples, so whatever the last run left in them is
    // replaced before the next. The matrix is left alone, since the caller has just put the
    // sample's game there.
    restore_lengths(optimizer, handed);
    reset(optimizer);
    game.x.assign(start.x.span());
    game.y.assign(start.y.span());
    if (keep_gaps) {
      const std::uint64_t steps =
          run_until_convergence_gaps_into(gap_buffer, game, optimizer, settings.threshold, stop);
      // Without the test, steps - 1 would wrap around for a run of zero steps and read far outside
      // the buffer.
      const double gap =
          steps == 0 ? std::numeric_limits<double>::quiet_NaN() : gap_buffer[steps - 1];
      // The loop stops at the first gap below the threshold, so the last gap alone tells whether
      // it converged, even on the final budgeted step. NaN compares false and counts as not
      // converged.
      return {steps, gap, gap < settings.threshold, gap_buffer};
    }
    const LeanRun run =
        run_lean(game, optimizer, settings.max_steps, settings.threshold, RecordMode::none, stop);
    // The empty span is never reduced: this branch runs only when no metric asks for a history.
    return {run.steps, run.gap, run.converged, {}};
  }
};

// `slot` is the sample's place in this result, counted from 0, while its draw uses first_index +
// slot. Each sample writes only its own slot, in columns sized before the workers start.
void store(const SampleRun& run, std::size_t slot, const StudySettings& settings,
           StudyResult& out) {
  for (std::size_t m = 0; m < settings.metrics.size(); ++m) {
    StudyColumn& column = out.columns[m];
    std::visit(
        [&](const auto& metric) {
          using Metric = std::decay_t<decltype(metric)>;
          // The member written for each RunValue must be the one that empty_result sized for it:
          // counts for steps, flags for converged, values for the rest.
          if constexpr (std::is_same_v<Metric, RunValue>) {
            switch (metric) {
              case RunValue::steps:
                column.counts[slot] = static_cast<std::int64_t>(run.steps);
                break;
              case RunValue::converged:
                column.flags[slot] = run.converged ? 1 : 0;
                break;
              case RunValue::gap:
                column.values[slot] = run.gap;
                break;
            }
          } else {
            column.values[slot] = compute_metric(run.gaps, metric);
          }
        },
        settings.metrics[m]);
  }
}

/* The samples of a stretch in refilled lanes (no history kept): a lane
 * takes the next sample as soon as its own ends. The games of given-up
 * lanes are kept and run alone afterwards, in order, so that the first of
 * them to fail is the first in the stretch. */
void run_refilled(Workspace& ws, SampleLanes& lanes, const Stretch& stretch, StudyResult& out,
                  std::atomic<std::uint64_t>& done) {
  const StudySettings& settings = ws.settings;
  const std::size_t entries = ws.game.a.size();
  std::vector<std::size_t> alone;
  std::vector<double> alone_games;  // their entries, one game after another
  // The first callback supplies a game and the second collects a finished lane. Both count i from
  // the start of the stretch: with a stretch beginning at 100 and a first_index of 1000, i = 3 is
  // slot 103 and sample 1103.
  lanes.run_refilled(
      stretch.end - stretch.begin,
      [&](std::size_t i) {
        const std::size_t j = stretch.begin + i;
        const double norm = ws.draw(settings.first_index + j);
        if (settings.norm != nullptr) out.norms[j] = norm;
        return static_cast<const double*>(ws.game.a.data());
      },
      [&](std::size_t i, std::size_t lane) {
        const std::size_t j = stretch.begin + i;
        if (lanes.given_up(lane)) {
          alone.push_back(j);
          // Grown first, then addressed from the new end, because resize may move the storage. The
          // game is read back from the lane since the working matrix may already hold a later
          // sample.
          alone_games.resize(alone_games.size() + entries);
          lanes.game(lane, alone_games.data() + alone_games.size() - entries);
          return;
        }
        const double gap = lanes.last_gap(lane);
        store(SampleRun{lanes.steps(lane), gap, gap < settings.threshold, {}}, j, settings, out);
        // Only finished samples are counted; a given-up one is added after its lone run. The tally
        // publishes no other data, so relaxed order is enough.
        done.fetch_add(1, std::memory_order_relaxed);
      },
      stretch.stop());
  // Given-up lanes end in any order; their samples run alone in index order.
  std::vector<std::size_t> order(alone.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  // Positions are sorted, not the samples themselves, because alone_games stays in the order of
  // giving up. If samples 7 and 3 gave up in that order, `order` becomes 1, 0 and sample 3's game
  // is found at offset 1 * entries.
  std::sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) {
    return alone[p] < alone[q];
  });
  for (const std::size_t k : order) {
    if (stretch.is_cancelled()) return;
    std::copy_n(alone_games.data() + k * entries, entries, ws.game.a.data());
    store(ws.run_alone(stretch.stop()), alone[k], settings, out);
    done.fetch_add(1, std::memory_order_relaxed);
  }
}

// One column per metric, in the order of the settings, so that `store` can pair them by index.
// Everything has its full length up front, as the workers write by slot and never append.
StudyResult empty_result(const StudySettings& settings) {
  const auto n = static_cast<std::size_t>(settings.count);
  StudyResult out;
  if (settings.norm != nullptr) size_buffer(out.norms, settings.count, "the norms");
  for (const StudyMetric& metric : settings.metrics) {
    StudyColumn column;
    const RunValue* value = std::get_if<RunValue>(&metric);
    if (value != nullptr && *value == RunValue::steps) {
      column.counts.resize(n);
    } else if (value != nullptr && *value == RunValue::converged) {
      column.flags.resize(n);
    } else {
      size_buffer(column.values, settings.count, "a metric column");
    }
    out.columns.push_back(std::move(column));
  }
  return out;
}

}  // namespace

StudyResult run_seeded_study(const Matrix& base, const Optimizer& optimizer,
                             const StudySettings& settings, std::atomic<std::uint64_t>& done,
                             StopCheck interrupt) {
  return run_seeded_study(base, widen(optimizer), settings, done, interrupt);
}

StudyResult run_seeded_study(const Matrix& base, const AnyDynamic& optimizer,
                             const StudySettings& settings, std::atomic<std::uint64_t>& done,
                             StopCheck interrupt) {
  // Workspace::draw divides by per_ring, so 0 is refused before any sample is drawn.
  if (settings.per_ring == 0) throw Failure("a ring must hold at least one sample");
  // start_state takes its matrix by value, so it gets a copy; `base` itself is still needed for
  // adding to every draw.
  const GameState start = start_state(Matrix(base), settings.x0, settings.y0);
  StudyResult out = empty_result(settings);
  // A single history metric makes every sample of the study keep its gaps.
  const bool keep_gaps = std::any_of(settings.metrics.begin(), settings.metrics.end(),
                                     reduces_history);
  // start_state does not compare given strategies with the matrix, so their lengths are checked
  // before lanes are considered. If they differ, every sample takes the one-by-one path.
  const bool start_fits = start.x.size() == base.rows() && start.y.size() == base.cols();
  const bool in_lanes = start_fits && lanes_fit(optimizer, base.rows(), base.cols(),
                                                settings.max_steps, keep_gaps);

  LaneWorkspaces shelf(base.rows(), base.cols(), settings.max_steps,
                       LaneRunOptions{settings.threshold, keep_gaps});
  ThreadPool::instance().run_stretches(
      static_cast<std::size_t>(settings.count),
      [&](const Stretch& stretch) {
        // `optimizer` and `start` appear twice: first bound by reference as the originals to reset
        // from, then copied as the state this stretch changes.
        Workspace ws{base, optimizer, settings, start, optimizer, start, {}, keep_gaps};
        if (keep_gaps) size_buffer(ws.gap_buffer, settings.max_steps, "a gap history");
        if (!in_lanes) {
          for (std::size_t j = stretch.begin; j < stretch.end; ++j) {
            if (stretch.is_cancelled()) return;
            const double norm = ws.draw(settings.first_index + j);
            const SampleRun run = ws.run_alone(stretch.stop());
            if (settings.norm != nullptr) out.norms[j] = norm;
            store(run, j, settings, out);
            done.fetch_add(1, std::memory_order_relaxed);
          }
          return;
        }
        const LaneWorkspaces::Loan loan = shelf.borrow(optimizer);
        SampleLanes& lanes = *loan;
        lanes.start_strategies(start.x.span(), start.y.span());
        // Without histories a lane can be refilled as soon as its run ends. With them, the samples
        // go in fixed batches, and each batch is reduced before its lanes are loaded again.
        if (!keep_gaps) {
          run_refilled(ws, lanes, stretch, out, done);
          return;
        }
        for (std::size_t first = stretch.begin; first < stretch.end; first += kSampleLanes) {
          if (stretch.is_cancelled()) return;
          // The last batch may be short: with 8 lanes, a stretch of 20 samples runs as 8, 8 and 4.
          const std::size_t count = std::min(kSampleLanes, stretch.end - first);
          for (std::size_t l = 0; l < count; ++l) {
            const double norm = ws.draw(settings.first_index + first + l);
            if (settings.norm != nullptr) out.norms[first + l] = norm;
            lanes.load(l, ws.game.a.data());
          }
          lanes.run(count, stretch.stop());
          for (std::size_t l = 0; l < count; ++l) {
            if (lanes.given_up(l)) {
              // The working matrix holds the batch's last drawn game by now, so this lane's own
              // game is fetched back before the lone run. Its norm was already stored when it was
              // drawn.
              lanes.game(l, ws.game.a.data());
              store(ws.run_alone(stretch.stop()), first + l, settings, out);
              continue;
            }
            const double gap = lanes.last_gap(l);
            store(SampleRun{lanes.steps(l), gap, gap < settings.threshold,
                            keep_gaps ? lanes.gaps(l) : std::span<const double>{}},
                  first + l, settings, out);
          }
          // The whole batch is added at once, lone runs included, so a failure inside it leaves
          // the batch uncounted.
          done.fetch_add(count, std::memory_order_relaxed);
        }
      },
      interrupt);
  return out;
}

}  // namespace kestrane::lab
