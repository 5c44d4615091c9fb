// tests/cpp/experiments/lean_run_test.cpp: lean runs against the fixed run, and seeded samples against lean runs of their drawn games.
#include "experiments/lab/lean_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "domain/structure/convergence_run.hpp"
#include "experiments/lab/sample_draw.hpp"
#include "experiments/lab/seeded_study.hpp"

namespace kestrane::lab {
namespace {

struct LeanCase {
  Optimizer optimizer;
  Matrix a;
};

class LeanRunMatchesFixedRun : public ::testing::TestWithParam<int> {};

// Every index other than 0 and 1 gives the third optimizer, so a new kind needs its own case here
// as well as a value in the suite's list.
LeanCase lean_case(int which) {
  const Matrix a(3, 3, {0.5, -1.0, 0.25, 0.0, 0.75, -0.5, -0.25, 0.5, 1.0});
  switch (which) {
    case 0: return {make_ogda(0.1, 3), a};
    case 1: return {make_omwu_oomd(0.2, 3), a};
    default: return {make_omwu_oftrl(0.1, 3), a};
  }
}

TEST_P(LeanRunMatchesFixedRun, HistoriesArePrefixesOfTheFixedOnes) {
  const LeanCase c = lean_case(GetParam());
  GameState fixed_state = game_state_from_matrix(c.a);
  // Each run works on its own copy of the optimizer, so nothing the fixed run leaves in its copy
  // reaches the lean run.
  Optimizer fixed_optimizer = c.optimizer;
  const GameResult fixed = run_until_convergence(fixed_state, fixed_optimizer, 2000);

  GameState state = start_state(c.a, std::nullopt, std::nullopt);
  Optimizer optimizer = c.optimizer;
  const LeanRun run = run_lean(state, optimizer, 2000, threshold_of(1e-8), RecordMode::all);
  // The checks below read entry run.steps - 1, so a run of zero steps has to end the test here.
  ASSERT_GE(run.steps, 1u);
  ASSERT_EQ(run.gaps.size(), run.steps);
  for (std::size_t k = 0; k < run.steps; ++k) {
    EXPECT_EQ(run.gaps[k], fixed.gaps_history[k]);
    // The lean history is flat with three entries per step: entry 1 of step 2 is at 2 * 3 + 1 = 7.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(run.x_history[k * 3 + i], fixed.x_history(k, i));
  }
  EXPECT_EQ(run.gap, run.gaps[run.steps - 1]);
  // Convergence is strict: a gap equal to the tolerance does not count.
  EXPECT_EQ(run.converged, run.gap < 1e-8);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(run.x[i], fixed.x_history(run.steps - 1, i));
}

INSTANTIATE_TEST_SUITE_P(EveryKind, LeanRunMatchesFixedRun, ::testing::Values(0, 1, 2));

TEST(LeanRun, ToleranceZeroNeverStops) {
  GameState state = start_state(Matrix(2, 2, {1.0, 0.0, 0.0, 1.0}), std::nullopt, std::nullopt);
  Optimizer optimizer = make_ogda(0.1, 2);
  const LeanRun run = run_lean(state, optimizer, 500, threshold_of(0.0), RecordMode::none);
  EXPECT_EQ(run.steps, 500u);
  EXPECT_FALSE(run.converged);
  EXPECT_TRUE(run.gaps.empty());
}

TEST(SeededStudy, EachSampleIsTheLeanRunOfItsDrawnGame) {
  const Matrix base(2, 2, {0.3, -0.2, -0.1, 0.4});
  const Optimizer optimizer = make_omwu_oomd(0.1, 2);
  StudySettings settings;
  settings.seed = 17;
  settings.first_index = 5;
  // Sample j has draw index 5 + j, so the eleven samples cover indices 5 to 15, and the replay
  // below has to add the same offset.
  settings.count = 11;
  settings.rings = {magnitude_range_or_fail(0.0, 0.3)};
  settings.per_ring = 100;
  settings.max_steps = 700;
  settings.threshold = threshold_of(1e-6);
  settings.metrics = {RunValue::steps, RunValue::gap};
  std::atomic<std::uint64_t> done{0};
  const StudyResult result = run_seeded_study(base, optimizer, settings, done);
  EXPECT_EQ(done.load(), 11u);
  for (std::size_t j = 0; j < 11; ++j) {
    Matrix a(2, 2);
    // Seed, index and ring are all the replay passes in, so a sample must not depend on which
    // samples were drawn before it. The draw is only the offset; the game played is that plus the
    // base matrix.
    draw_sample(a, 17, 5 + j, settings.rings[0]);
    for (std::size_t e = 0; e < 4; ++e) a.data()[e] += base.data()[e];
    GameState state = start_state(a, std::nullopt, std::nullopt);
    Optimizer copy = optimizer;
    const LeanRun run = run_lean(state, copy, 700, settings.threshold, RecordMode::none);
    // Columns follow the order of settings.metrics: steps come first, as integers in counts, then
    // the gap, as doubles in values.
    EXPECT_EQ(result.columns[0].counts[j], static_cast<std::int64_t>(run.steps)) << j;
    EXPECT_EQ(result.columns[1].values[j], run.gap) << j;
  }
}

}  // namespace
}  // namespace kestrane::lab
