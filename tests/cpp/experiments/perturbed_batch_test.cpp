// tests/cpp/experiments/perturbed_batch_test.cpp: perturbed batches on the pool: norms, metrics, failures and what stays untouched.
#include "experiments/orchestrator/perturbed_batch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "domain/structure/convergence_run.hpp"
#include "domain/structure/game_state.hpp"
#include "math/failure.hpp"
#include "failure_of.hpp"

namespace kestrane {
namespace {

/// The first message of a Failure thrown by `call`, or "" when none.
bool same_vector(const Vector& a, const Vector& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

struct NormBoundsCase {
  NormKind kind;
  double (*low_factor)(double rows, double cols);
};

class BatchNorms : public ::testing::TestWithParam<NormBoundsCase> {};

TEST_P(BatchNorms, LieWithinTheBoundsOfTheRange) {
  // An r x c base whose own entries are large: the norm must be that of the
  // perturbation alone, measured before the base is added.
  constexpr std::size_t r = 3, c = 2;
  const Matrix base(r, c, {40, -40, 40, -40, 40, -40});
  const double low = 0.5, high = 1.5;
  const BatchOutcome out = run_perturbed_batch(
      base.view(), Optimizer{make_ogda(0.1, 1)}, 5, magnitude_range_or_fail(low, high),
      norm_function(GetParam().kind), MaxLast{0.1}, 60);
  ASSERT_EQ(out.norms.size(), 60u);
  ASSERT_EQ(out.metrics.size(), 60u);
  const double factor = GetParam().low_factor(r, c);
  for (double n : out.norms) {
    EXPECT_GE(n, factor * low * (1 - 1e-12));
    EXPECT_LE(n, factor * high * (1 + 1e-12));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BatchNorms,
    ::testing::Values(NormBoundsCase{NormKind::Max, [](double, double) { return 1.0; }},
                      NormBoundsCase{NormKind::Infinity, [](double, double c) { return c; }},
                      NormBoundsCase{NormKind::Frobenius,
                                     [](double r, double c) { return std::sqrt(r * c); }}));

TEST(PerturbedBatch, EachMetricBelongsToTheRunOnBasePlusItsOwnPerturbation) {
  /* A 2 x 1 game from the uniform x = (1/2, 1/2) has, at step 0, the gap
     (a0 + a1)/2 - min(a0, a1) = |a0 - a1| / 2. With one step and the whole
     history as tail, that is the metric. */
  const Matrix shifted(2, 1, {10.0, 0.0});
  const BatchOutcome far = run_perturbed_batch(shifted.view(), Optimizer{make_ogda(0.1, 1)}, 1,
                                               magnitude_range_or_fail(0.0, 0.5), &max_norm,
                                               MaxLast{1.0}, 50);
  for (std::size_t i = 0; i < 50; ++i) {
    EXPECT_GE(far.metrics[i], 4.5);
    EXPECT_LE(far.metrics[i], 5.5);
    EXPECT_LT(far.norms[i], 0.5);
  }

  /* On a zero base the gap |p0 - p1| / 2 never exceeds max(|p0|, |p1|), the
     sample's own max norm; pairing a metric with another sample's norm
     would break this for some of the 400 samples. */
  const Matrix zero(2, 1, {0.0, 0.0});
  const BatchOutcome near = run_perturbed_batch(zero.view(), Optimizer{make_ogda(0.1, 1)}, 1,
                                                magnitude_range_or_fail(0.0, 1.0), &max_norm,
                                                MaxLast{1.0}, 400);
  for (std::size_t i = 0; i < 400; ++i) EXPECT_LE(near.metrics[i], near.norms[i]) << i;
}

TEST(PerturbedBatch, LeavesTheBaseAndTheOptimizerUnchanged) {
  const Matrix base(2, 2, {1.0, -2.0, 0.5, 3.0});
  const Matrix before = base;
  // An optimizer that has already stepped: its vectors are not the reset ones.
  Optimizer optimizer{make_omwu_oftrl(0.2, 2)};
  {
    GameState state = game_state_from_matrix(Matrix(2, 2, {1.0, 0.0, 0.0, 2.0}));
    StepScratch scratch;
    step(optimizer, state, scratch);
  }
  const Optimizer optimizer_before = optimizer;
  run_perturbed_batch(base.view(), optimizer, 20, magnitude_range_or_fail(0.1, 0.2),
                      &frobenius_norm, VarLast{0.5}, 30);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(base.data()[i], before.data()[i]);
  const auto& now = std::get<OmwuOftrl>(optimizer);
  const auto& then = std::get<OmwuOftrl>(optimizer_before);
  EXPECT_TRUE(same_vector(now.x_grad_sum, then.x_grad_sum));
  EXPECT_TRUE(same_vector(now.y_grad_sum, then.y_grad_sum));
  EXPECT_EQ(now.eta, then.eta);
}

TEST(PerturbedBatch, TwoBatchesDrawDifferentPerturbations) {
  const Matrix base(2, 2, {0.0, 0.0, 0.0, 0.0});
  const auto batch = [&] {
    return run_perturbed_batch(base.view(), Optimizer{make_ogda(0.1, 2)}, 1,
                               magnitude_range_or_fail(0.0, 1.0), &frobenius_norm, TotalVar{}, 8);
  };
  EXPECT_FALSE(same_vector(batch().norms, batch().norms));
}

TEST(PerturbedBatch, CountZeroGivesEmptyResults) {
  const Matrix base(2, 2, {1.0, 2.0, 3.0, 4.0});
  const BatchOutcome out = run_perturbed_batch(base.view(), Optimizer{make_ogda(0.1, 2)}, 10,
                                               magnitude_range_or_fail(0.0, 1.0), &max_norm,
                                               MaxLast{0.1}, 0);
  EXPECT_EQ(out.norms.size(), 0u);
  EXPECT_EQ(out.metrics.size(), 0u);
}

struct EmptyBaseCase {
  std::size_t rows;
  std::size_t cols;
  std::uint64_t count;
  const char* prefix;
};

class EmptyBase : public ::testing::TestWithParam<EmptyBaseCase> {};

TEST_P(EmptyBase, FailsBuildingTheUniformStrategyEvenWithoutSamples) {
  const Matrix base(GetParam().rows, GetParam().cols);
  const std::string message = failure_of([&] {
    run_perturbed_batch(base.view(), Optimizer{make_ogda(0.1, 1)}, 3,
                        magnitude_range_or_fail(0.0, 1.0), &max_norm, MaxLast{0.1},
                        GetParam().count);
  });
  EXPECT_EQ(message.rfind(GetParam().prefix, 0), 0u) << message;
}

INSTANTIATE_TEST_SUITE_P(Shapes, EmptyBase,
                         ::testing::Values(EmptyBaseCase{0, 2, 0, "unable to build x: \""},
                                           EmptyBaseCase{0, 0, 5, "unable to build x: \""},
                                           EmptyBaseCase{2, 0, 0, "unable to build y: \""},
                                           EmptyBaseCase{2, 0, 5, "unable to build y: \""}));

TEST(PerturbedBatch, AFailureInsideARunFailsTheBatch) {
  // An optimizer of dim 3 does not fit a 2 x 2 game: the first step fails.
  const Matrix base(2, 2, {1.0, 2.0, 3.0, 4.0});
  const std::string message = failure_of([&] {
    run_perturbed_batch(base.view(), Optimizer{make_ogda(0.1, 3)}, 5,
                        magnitude_range_or_fail(0.0, 1.0), &max_norm, MaxLast{0.1}, 16);
  });
  EXPECT_FALSE(message.empty());
}

TEST(PerturbedBatch, AMetricFailureFailsTheBatch) {
  const Matrix base(2, 2, {1.0, 2.0, 3.0, 4.0});
  EXPECT_THROW(run_perturbed_batch(base.view(), Optimizer{make_ogda(0.0, 2)}, 2,
                                   magnitude_range_or_fail(0.0, 1.0), &max_norm, MaxLast{-0.5}, 4),
               Failure);
}

TEST(PerturbedBatch, ARunFailureWinsOverAMetricFailure) {
  /* Huge perturbations: in some samples the multiplicative weights overflow
     and the run fails; in the others the run ends and the metric's negative
     cutoff fails. Runs come before metrics, so a run failure is reported,
     every time, whatever the pool's scheduling. */
  const Matrix base(1, 2, {0.0, 0.0});
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string message = failure_of([&] {
      run_perturbed_batch(base.view(), Optimizer{make_omwu_oomd(1.1, 1)}, 2,
                          magnitude_range_or_fail(0.9e308, 1.7e308), &max_norm, MaxLast{-0.5},
                          200);
    });
    // The run of a sample fails on whichever strategy overflows first.
    const bool run_failure = message.rfind("x doesn't lie on the simplex", 0) == 0 ||
                             message.rfind("y doesn't lie on the simplex", 0) == 0;
    EXPECT_TRUE(run_failure) << message;
  }
}

/// The metric of one run on `base` from uniform strategies, with `optimizer`
/// reset first: what every sample of a batch whose perturbations vanish gives.
double reference_metric(const Matrix& base, Optimizer optimizer, std::uint64_t num_steps,
                        const MetricMethod& metric) {
  reset(optimizer);
  GameState game = game_state_from_matrix(base);
  return compute_metric(run_until_convergence_gaps(game, optimizer, num_steps).span(), metric);
}

TEST(PerturbedBatch, EverySampleStartsFromTheResetOfTheOptimizerAsGiven) {
  /* Magnitudes below the smallest subnormal vanish when the base is added,
     so all 64 samples play the same 5 x 6 game. An optimizer built with dim
     1 grows to the game's lengths in a run; the next sample of the same
     stretch must still start from the reset of the dim-1 vectors, [1.0],
     not from uniform vectors of 5 and 6 entries. The mirror-descent dynamic
     with a large step is chaotic, so the two starts end far apart. */
  Matrix base(5, 6);
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t j = 0; j < 6; ++j) base(i, j) = 10.0 * std::sin(static_cast<double>(6 * i + j + 1));
  }
  const MaxLast metric{0.1};
  const Optimizer fresh{make_omwu_oomd(3.0, 1)};
  Optimizer grown = fresh;  // as a stretch's copy stands after its first sample
  {
    GameState game = game_state_from_matrix(base);
    (void)run_until_convergence_gaps(game, grown, 10);
  }
  const double from_fresh = reference_metric(base, fresh, 3000, metric);
  ASSERT_NE(from_fresh, reference_metric(base, grown, 3000, metric))
      << "the fixture must tell the two starts apart";

  for (const Optimizer& given : {fresh, grown}) {
    const double expected = reference_metric(base, given, 3000, metric);
    const BatchOutcome out = run_perturbed_batch(base.view(), given, 3000,
                                                 magnitude_range_or_fail(0.0, 5e-324), &max_norm,
                                                 metric, 64);
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(out.metrics[i], expected) << "sample " << i;
  }
}

TEST(PerturbedBatch, InterruptStopsLongRuns) {
  /* With eta 0 nothing moves and the gap of (5 0; 0 0) plus a small
     perturbation stays near 2.5: without the interrupt every run would
     take its whole budget. */
  const Matrix base(2, 2, {5.0, 0.0, 0.0, 0.0});
  const StopCheck always{[](void*) { return true; }, nullptr};
  EXPECT_THROW(run_perturbed_batch(base.view(), Optimizer{make_ogda(0.0, 2)}, 20'000'000,
                                   magnitude_range_or_fail(0.0, 0.1), &max_norm, TotalVar{}, 4,
                                   always),
               Interrupted);
}

}  // namespace
}  // namespace kestrane
