// tests/cpp/core/convergence_run_test.cpp: the step loop, its histories, convergence, stopping and failures.
#include "domain/structure/convergence_run.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "math/failure.hpp"
#include "failure_of.hpp"

namespace kestrane {
namespace {

// Checks run_until_convergence and its gaps-only twin against a plain loop over step. Both runs
// take the game state and the optimizer by reference and leave them advanced, so a test looks at
// three things: the recorded rows, the final strategies, and the optimizer's own fields, which
// tell how many steps were really applied. Comparisons are exact, not within a tolerance, so a run
// has to do the same arithmetic as the manual steps. A counting stop check shows when a run asks
// whether to stop, both while stepping and while filling the rows after convergence.
std::vector<double> values_of(std::span<const double> v) { return {v.begin(), v.end()}; }

// With uniform strategies, a y and a^T x are both (1, 0.5), so the starting gap is 1 - 0.5 = 0.5,
// far above the threshold. Other tests rely on that 0.5 and on the first gradient entry being 1.0.
GameState worked_game() {
  return GameState{Vector{0.5, 0.5}, Vector{0.5, 0.5}, Matrix(2, 2, {2, 0, 0, 1})};
}

/// The run's record checked against stepping a copy by hand: row k holds the
/// strategies step k began with and gap k what step k returned; after the
/// first gap below the threshold every row repeats that row. Returns the
/// number of steps the run should have applied.
std::uint64_t expect_matches_manual(const GameResult& result, GameState state, Optimizer optimizer) {
  // The state and the optimizer came in by value, so stepping them here leaves the caller's start
  // untouched for later comparisons.
  const std::size_t n = result.gaps_history.size();
  StepScratch scratch;
  for (std::size_t k = 0; k < n; ++k) {
    // The rows are compared before the step because step overwrites the state in place, while the
    // gap it returns belongs to the pair it began with.
    EXPECT_EQ(values_of(result.x_history.row(k)), values_of(state.x.span())) << "row " << k;
    EXPECT_EQ(values_of(result.y_history.row(k)), values_of(state.y.span())) << "row " << k;
    const double gap = step(optimizer, state, scratch);
    EXPECT_EQ(result.gaps_history[k], gap) << "gap " << k;
    if (gap < kConvergenceThreshold) {
      for (std::size_t j = k + 1; j < n; ++j) {
        EXPECT_EQ(values_of(result.x_history.row(j)), values_of(result.x_history.row(k)));
        EXPECT_EQ(values_of(result.y_history.row(j)), values_of(result.y_history.row(k)));
        EXPECT_EQ(result.gaps_history[j], gap);
      }
      // The step that reported the small gap has already moved the state, so it counts as applied:
      // convergence at k = 0 means one step, not zero.
      return k + 1;
    }
  }
  return n;
}

TEST(ConvergenceRun, ZeroStepsRecordAndChangeNothing) {
  GameState state{Vector{0.2, 0.3, 0.5}, Vector{1.0, 0.0}, Matrix(3, 2)};
  Optimizer optimizer = make_ogda(0.1, 1);
  const GameResult result = run_until_convergence(state, optimizer, 0);
  // No rows, yet the widths still follow the game: 3 for x and 2 for y.
  EXPECT_EQ(result.x_history.rows(), 0u);
  EXPECT_EQ(result.x_history.cols(), 3u);
  EXPECT_EQ(result.y_history.cols(), 2u);
  EXPECT_EQ(result.gaps_history.size(), 0u);
  EXPECT_EQ(values_of(state.x.span()), (std::vector<double>{0.2, 0.3, 0.5}));
  EXPECT_EQ(std::get<Ogda>(optimizer).x_hat.size(), 1u);
}

TEST(ConvergenceRun, OneByOneGameConvergesAtStepZero) {
  GameState state{Vector{1.0}, Vector{1.0}, Matrix(1, 1, {3.0})};
  Optimizer optimizer = make_omwu_oftrl(0.1, 1);
  const GameResult result = run_until_convergence(state, optimizer, 6);
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(result.x_history(k, 0), 1.0);
    EXPECT_EQ(result.y_history(k, 0), 1.0);
    EXPECT_EQ(result.gaps_history[k], 0.0);
  }
  // Each step adds the gradient 3 to the sum, so a second step would have left 6. The five
  // remaining rows are therefore copies, not results of further steps.
  EXPECT_EQ(values_of(std::get<OmwuOftrl>(optimizer).x_grad_sum.span()), (std::vector<double>{3.0}))
      << "exactly one step applied";
}

// One run of the table. A kind of 0 picks OGDA, 1 the OOMD form and any other value the OFTRL
// form; converges says whether the gap falls below the threshold with rows still left to fill.
struct RunCase {
  const char* name;
  int kind;
  double eta;
  std::uint64_t steps;
  bool converges;
};

class RunAgainstManualSteps : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunAgainstManualSteps, RowsGapsAndFinalState) {
  const auto& c = GetParam();
  const GameState start = worked_game();
  const Optimizer fresh = c.kind == 0   ? Optimizer(make_ogda(c.eta, 2))
                          : c.kind == 1 ? Optimizer(make_omwu_oomd(c.eta, 2))
                                        : Optimizer(make_omwu_oftrl(c.eta, 2));
  GameState state = start;
  Optimizer optimizer = fresh;
  const GameResult result = run_until_convergence(state, optimizer, c.steps);
  ASSERT_EQ(result.x_history.rows(), c.steps);
  ASSERT_EQ(result.gaps_history.size(), c.steps);
  const std::uint64_t applied = expect_matches_manual(result, start, fresh);
  // Convergence on the very last step would also give applied == steps and read as false here, so
  // the converging cases need a budget with room to spare.
  EXPECT_EQ(applied < c.steps, c.converges) << "steps applied: " << applied;

  // The run leaves the state after the last applied step, which the
  // histories do not show.
  GameState manual = start;
  Optimizer manual_optimizer = fresh;
  StepScratch scratch;
  for (std::uint64_t k = 0; k < applied; ++k) step(manual_optimizer, manual, scratch);
  EXPECT_EQ(values_of(state.x.span()), values_of(manual.x.span()));
  EXPECT_EQ(values_of(state.y.span()), values_of(manual.y.span()));

  // The gaps-only run records the very same gaps.
  GameState gap_state = start;
  // Starts again from the untouched copies, since the first run has already advanced state and
  // optimizer.
  Optimizer gap_optimizer = fresh;
  const Vector gaps = run_until_convergence_gaps(gap_state, gap_optimizer, c.steps);
  EXPECT_EQ(values_of(gaps.span()), values_of(result.gaps_history.span()));
  EXPECT_EQ(values_of(gap_state.x.span()), values_of(state.x.span()));
}

INSTANTIATE_TEST_SUITE_P(Table, RunAgainstManualSteps,
                         ::testing::Values(RunCase{"ogda_short", 0, 0.1, 5, false},
                                           RunCase{"ogda_converges", 0, 0.2, 3000, true},
                                           RunCase{"oomd_converges", 1, 0.2, 3000, true},
                                           RunCase{"oftrl_converges", 2, 0.2, 3000, true},
                                           RunCase{"oftrl_short", 2, 0.1, 7, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConvergenceRun, ConvergingAtTheLastStepFillsNothing) {
  GameState probe = worked_game();
  Optimizer probe_optimizer = make_ogda(0.2, 2);
  const Vector gaps = run_until_convergence_gaps(probe, probe_optimizer, 3000);
  std::uint64_t k = 0;
  while (!(gaps[k] < kConvergenceThreshold)) ++k;
  ASSERT_LT(k, 2999u);

  GameState state = worked_game();
  Optimizer optimizer = make_ogda(0.2, 2);
  // With k + 1 steps the converging step writes the last row and leaves nothing to copy. The probe
  // did have rows left to fill, so equal final strategies show that filling does not touch the
  // state.
  const GameResult result = run_until_convergence(state, optimizer, k + 1);
  EXPECT_LT(result.gaps_history[k], kConvergenceThreshold);
  // The first gap is 0.5, so k is at least 1 and k - 1 is a valid index.
  EXPECT_GE(result.gaps_history[k - 1], kConvergenceThreshold);
  EXPECT_EQ(values_of(state.x.span()), values_of(probe.x.span()));
}

TEST(ConvergenceRun, GapOfExactlyTheThresholdIsNotConvergence) {
  // x = (1), y = (1, 0) over a = [[0, 1e-8]]: gap max(0, 1e-8) - 0 = 1e-8. The
  // step moves y to (0.5, 0.5), whose gap 5e-9 converges.
  GameState state{Vector{1.0}, Vector{1.0, 0.0}, Matrix(1, 2, {0.0, 1e-8})};
  Optimizer optimizer = make_ogda(0.0, 1);
  const GameResult result = run_until_convergence(state, optimizer, 4);
  EXPECT_EQ(result.gaps_history[0], 1e-8);
  // Had the comparison been <=, step 0 would have counted as converged and this row would repeat
  // (1, 0). Rows 2 and 3 are the copies, taken from row 1.
  EXPECT_EQ(values_of(result.y_history.row(1)), (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(result.gaps_history[1], 5e-9);
  EXPECT_EQ(result.gaps_history[3], 5e-9);
  EXPECT_EQ(values_of(result.y_history.row(3)), (std::vector<double>{0.5, 0.5}));
}

TEST(ConvergenceRun, NegativeGapCountsAsConverged) {
  GameState state{Vector{1.0}, Vector{2.0}, Matrix(1, 1, {1.0})};  // gap 1 - 2
  Optimizer optimizer = make_omwu_oftrl(0.0, 1);
  const GameResult result = run_until_convergence(state, optimizer, 3);
  // The gap is max(a^T x) - min(a y), which cannot be negative for true probability vectors; y =
  // (2) breaks that on purpose. The run compares the signed gap with the threshold, not its
  // magnitude, so -1 ends it at step 0.
  EXPECT_EQ(result.gaps_history[0], -1.0);
  EXPECT_EQ(result.y_history(2, 0), 2.0) << "row 0 repeated, the stepped y not recorded";
}

TEST(ConvergenceRun, NonSquareShapes) {
  GameState state = game_state_from_matrix(Matrix(3, 2, {1, -1, -1, 1, 0.5, 0.5}));
  Optimizer optimizer = make_omwu_oomd(0.1, 1);
  const GameResult result = run_until_convergence(state, optimizer, 4);
  EXPECT_EQ(result.x_history.rows(), 4u);
  EXPECT_EQ(result.x_history.cols(), 3u);
  EXPECT_EQ(result.y_history.rows(), 4u);
  EXPECT_EQ(result.y_history.cols(), 2u);
}

TEST(ConvergenceRun, SecondRunContinuesWhereTheFirstStopped) {
  GameState state = worked_game();
  Optimizer optimizer = make_ogda(0.1, 2);
  const GameResult first = run_until_convergence(state, optimizer, 3);
  const GameResult second = run_until_convergence(state, optimizer, 3);
  GameState manual = worked_game();
  Optimizer manual_optimizer = make_ogda(0.1, 2);
  StepScratch scratch;
  for (int k = 0; k < 3; ++k) step(manual_optimizer, manual, scratch);
  // Row 2 of the first run holds the strategies its third step began with, not those it produced.
  // The second run therefore opens on a new row, and it matches only if the optimizer's memory is
  // carried over along with the state.
  EXPECT_EQ(values_of(second.x_history.row(0)), values_of(manual.x.span()));
  EXPECT_NE(values_of(second.x_history.row(0)), values_of(first.x_history.row(2)));
}

// A stop check that counts its calls and answers true on call number stop_at alone. Counting
// starts at 1, so the default of -1 never matches. The StopCheck holds a bare pointer to the
// counter, which must outlive the run.
struct PollCounter {
  int polls = 0;
  int stop_at = -1;
  static bool poll(void* context) {
    auto* self = static_cast<PollCounter*>(context);
    return ++self->polls == self->stop_at;
  }
  StopCheck check() { return StopCheck{&PollCounter::poll, this}; }
};

TEST(ConvergenceRun, StopCheckIsPolledAndInterrupts) {
  // eta = 0 keeps both strategies uniform, so the gap stays 0.5 and the run
  // never converges; the sums count the steps.
  const std::uint64_t n = 3 * kStopPollInterval;
  {
    GameState state = worked_game();
    Optimizer optimizer = make_omwu_oftrl(0.0, 2);
    PollCounter counter;
    const Vector gaps = run_until_convergence_gaps(state, optimizer, n, counter.check());
    EXPECT_EQ(counter.polls, 3);
    EXPECT_EQ(gaps[n - 1], 0.5);
  }
  for (bool gaps_only : {false, true}) {
    GameState state = worked_game();
    Optimizer optimizer = make_omwu_oftrl(0.0, 2);
    PollCounter counter;
    counter.stop_at = 2;
    if (gaps_only) {
      EXPECT_THROW(run_until_convergence_gaps(state, optimizer, n, counter.check()), Interrupted);
    } else {
      EXPECT_THROW(run_until_convergence(state, optimizer, n, counter.check()), Interrupted);
    }
    EXPECT_EQ(counter.polls, 2);
    // The question comes before the last step of each interval. With an interval of 4 it would
    // precede steps 3, 7 and 11, so stopping at the second leaves 7 = 2 * 4 - 1 steps applied. An
    // interrupted run keeps those steps rather than rolling back, and sums of 1.0 are exact, so
    // equality is a fair test.
    const double applied = static_cast<double>(2 * kStopPollInterval - 1);
    EXPECT_EQ(std::get<OmwuOftrl>(optimizer).x_grad_sum[0], applied) << "g_x[0] is 1.0";
  }
}

TEST(ConvergenceRun, FillingALongBudgetAfterConvergenceCanBeInterrupted) {
  // The 1 x 1 game converges at step 0; the rest of a long budget is filling.
  const std::uint64_t n = std::uint64_t{1} << 20;
  for (bool gaps_only : {false, true}) {
    GameState state{Vector{1.0}, Vector{1.0}, Matrix(1, 1, {3.0})};
    Optimizer optimizer = make_omwu_oftrl(0.1, 1);
    PollCounter counter;
    counter.stop_at = 3;
    if (gaps_only) {
      EXPECT_THROW(run_until_convergence_gaps(state, optimizer, n, counter.check()), Interrupted);
    } else {
      EXPECT_THROW(run_until_convergence(state, optimizer, n, counter.check()), Interrupted);
    }
    EXPECT_EQ(counter.polls, 3);
    EXPECT_EQ(std::get<OmwuOftrl>(optimizer).x_grad_sum[0], 3.0) << "the one step stays applied";
  }
}

TEST(ConvergenceRun, StopCheckIsAskedByWorkDoneNotByAFixedStepCount) {
  // Small games ask seldom; the largest ones after every step.
  EXPECT_EQ(stop_poll_interval(2, 2), kStopPollInterval);
  // 1500 * 1500 is 2.25 million entries, more than 2^21, yet the interval must stop at 1 and not
  // drop to 0.
  EXPECT_EQ(stop_poll_interval(1500, 1500), 1u);
  // The product of these sizes is 2^80, which wraps to 0 in 64 bits, so the interval cannot rest
  // on a plain multiplication.
  EXPECT_EQ(stop_poll_interval(std::size_t{1} << 40, std::size_t{1} << 40), 1u);
  for (std::size_t n : {10u, 50u, 300u, 1000u}) {
    const std::uint64_t interval = stop_poll_interval(n, n);
    EXPECT_LE(interval, stop_poll_interval(n / 2, n / 2)) << n;
    // About 2^21 entries of work between two questions, whatever the size.
    EXPECT_LE(static_cast<double>(interval) * static_cast<double>(n * n), 2.1e6) << n;
  }
  // A 1024 x 2048 game asks before every step: 3 steps, 3 questions. With
  // eta 0 the strategies stay uniform and the gap 1/1024 - 0: no convergence.
  GameState state{Vector(1024, 1.0 / 1024), Vector(2048, 1.0 / 2048), Matrix(1024, 2048)};
  // This single entry keeps the run going: an all-zero game has gap 0, would converge at step 0
  // and would spend the other rows on filling.
  state.a(0, 0) = 1.0;
  Optimizer optimizer = make_omwu_oftrl(0.0, 1);
  PollCounter counter;
  (void)run_until_convergence_gaps(state, optimizer, 3, counter.check());
  EXPECT_EQ(counter.polls, 3);
}

TEST(ConvergenceRun, OversizedHistoryFailsBeforeAnyStep) {
  GameState state = worked_game();
  Optimizer optimizer = make_omwu_oftrl(0.1, 2);
  // 2^62 doubles need 2^65 bytes, more than a 64-bit size can express, even for the gaps alone.
  const std::uint64_t huge = std::uint64_t{1} << 62;
  EXPECT_NE(failure_of([&] { run_until_convergence(state, optimizer, huge); }), "<no failure>");
  EXPECT_NE(failure_of([&] { run_until_convergence_gaps(state, optimizer, huge); }),
            "<no failure>");
  // Both calls share this optimizer, so a zero sum shows that neither took a step before failing.
  EXPECT_EQ(std::get<OmwuOftrl>(optimizer).x_grad_sum[0], 0.0);
}

TEST(ConvergenceRun, StrategyOutgrowingItsHistoryFailsAlikeInBothRuns) {
  // x_hat of 3 entries against a 1-row game: the first step makes x 3 long.
  const GameState start{Vector{1.0}, Vector{0.5, 0.5}, Matrix(1, 2, {0.0, 1.0})};
  const Optimizer fresh = Ogda{Vector{0.2, 0.3, 0.5}, Vector{0.5, 0.5}, 0.1};
  GameState state = start;
  Optimizer optimizer = fresh;
  // The first gap is 1 - 0.5 = 0.5, so the run does not converge at once and goes on to a second
  // row, where 3 entries no longer fit a history one column wide.
  const std::string message = failure_of([&] { run_until_convergence(state, optimizer, 5); });
  EXPECT_NE(message.find("history"), std::string::npos) << message;
  // The failure does not undo the step that caused it.
  EXPECT_EQ(state.x.size(), 3u);
  GameState gap_state = start;
  Optimizer gap_optimizer = fresh;
  // This run returns no strategy history, yet it must refuse with the same message, so that
  // callers see one behaviour from both.
  EXPECT_EQ(failure_of([&] { run_until_convergence_gaps(gap_state, gap_optimizer, 5); }), message);
}

}  // namespace
}  // namespace kestrane
