// tests/cpp/experiments/sample_lanes_test.cpp: games run in lanes against the same games run alone, bit for bit.
#include "experiments/orchestrator/sample_lanes.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "domain/structure/convergence_run.hpp"
#include "domain/structure/game_state.hpp"
#include "experiments/orchestrator/perturbed_batch.hpp"
#include "cpu_paths.hpp"
#include "failure_of.hpp"

namespace kestrane {
namespace {

/// The lone run's gaps, or its Failure message.
struct LoneRun {
  std::optional<Vector> gaps;
  std::string failure;
};

LoneRun run_alone(const Matrix& a, AnyDynamic optimizer, std::uint64_t num_steps) {
  reset(optimizer);
  GameState game = game_state_from_matrix(a);
  LoneRun out;
  out.failure = failure_of([&] { out.gaps = run_until_convergence_gaps(game, optimizer, num_steps); });
  return out;
}

enum class Kind { ogda, mirror, leader, gda, mwu, extragradient, mirror_prox };

/// Whether the kind keeps internal vectors (whose length `dim` sets).
bool keeps_vectors(Kind kind) { return kind == Kind::ogda || kind == Kind::mirror || kind == Kind::leader; }

Optimizer make_fixed(Kind kind, double eta, std::uint64_t dim) {
  switch (kind) {
    case Kind::ogda:
      return make_ogda(eta, dim);
    case Kind::mirror:
      return make_omwu_oomd(eta, dim);
    default:
      break;
  }
  return make_omwu_oftrl(eta, dim);
}

/// A dynamic of any kind with the players' step sizes `eta`.
AnyDynamic make(Kind kind, StepSizes eta, std::uint64_t dim) {
  switch (kind) {
    case Kind::gda:
      return Gda{eta};
    case Kind::mwu:
      return Mwu{eta};
    case Kind::extragradient:
      return ExtraGradient{eta};
    case Kind::mirror_prox:
      return MirrorProx{eta};
    default:
      break;
  }
  AnyDynamic dynamic = widen(make_fixed(kind, eta.x, dim));
  std::visit([&](auto& record) { record.eta = eta; }, dynamic);
  return dynamic;
}

/// Tallies over a whole table, so that the fixtures are known to reach
/// every course a lane can take.
struct Courses {
  int converged = 0;
  int full_budget = 0;
  int given_up = 0;
  int failed_alone = 0;
};

/* Runs `games` (all r x c) in lanes, then each alone, and requires: a lane
 * that was not given up has the lone run's gaps, bit for bit, and a lone run
 * that fails was given up in its lane. */
void expect_lanes_match_lone_runs(const std::vector<Matrix>& games, const AnyDynamic& optimizer,
                                  std::uint64_t num_steps, Courses& courses) {
  const std::size_t r = games[0].rows(), c = games[0].cols();
  ASSERT_TRUE(lanes_fit(optimizer, r, c, num_steps));
  SampleLanes lanes(optimizer, r, c, num_steps);
  for (std::size_t first = 0; first < games.size(); first += kSampleLanes) {
    const std::size_t count = std::min(kSampleLanes, games.size() - first);
    for (std::size_t l = 0; l < count; ++l) lanes.load(l, games[first + l].data());
    lanes.run(count, {});
    for (std::size_t l = 0; l < count; ++l) {
      const LoneRun alone = run_alone(games[first + l], optimizer, num_steps);
      SCOPED_TRACE("game " + std::to_string(first + l) + " of " + std::to_string(r) + " x " +
                   std::to_string(c));
      if (!alone.gaps) ++courses.failed_alone;
      if (lanes.given_up(l)) {
        ++courses.given_up;
        continue;
      }
      ASSERT_TRUE(alone.gaps.has_value()) << "a lane ran on where the lone run failed: "
                                          << alone.failure;
      const std::span<const double> got = lanes.gaps(l);
      ASSERT_EQ(got.size(), alone.gaps->size());
      for (std::size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got[k]),
                  std::bit_cast<std::uint64_t>((*alone.gaps)[k]))
            << "step " << k << ": " << got[k] << " vs " << (*alone.gaps)[k];
      }
      if (got.back() < kConvergenceThreshold) {
        ++courses.converged;
      } else {
        ++courses.full_budget;
      }
    }
  }
}

/// n random games of r x c, entries uniform in [-scale, scale].
std::vector<Matrix> random_games(std::size_t n, std::size_t r, std::size_t c, double scale,
                                 std::mt19937_64& rng) {
  std::uniform_real_distribution<double> entry(-scale, scale);
  std::vector<Matrix> games;
  for (std::size_t g = 0; g < n; ++g) {
    Matrix a(r, c);
    for (double& e : a.flat()) e = entry(rng);
    games.push_back(std::move(a));
  }
  return games;
}

struct Shape {
  std::size_t rows;
  std::size_t cols;
};

class LanesAgainstLoneRuns : public OnEveryPath<Kind> {
 protected:
  void SetUp() override {
    OnEveryPath<Kind>::SetUp();
    if (!lanes_fit(make_ogda(0.1, 1), 2, 2, 100)) GTEST_SKIP() << "no lanes on this path";
  }
  Kind kind() const { return param(); }
};

TEST_P(LanesAgainstLoneRuns, EveryLaneGivesItsLoneRunsGapsBitForBit) {
  std::mt19937_64 rng(20261216);
  Courses courses;
  const Shape shapes[] = {{1, 1}, {1, 3}, {3, 1}, {2, 2}, {2, 3}, {4, 2}, {5, 7}, {10, 10}, {15, 15}};
  for (const Shape shape : shapes) {
    // Pure equilibria (a dominant row and column) converge quickly, random
    // games mostly do not; 11 games leave the second group partly filled.
    std::vector<Matrix> games = random_games(11, shape.rows, shape.cols, 1.0, rng);
    for (std::size_t g = 0; g < 3; ++g) {
      for (std::size_t j = 0; j < shape.cols; ++j) games[g](0, j) -= 3.0;
      for (std::size_t i = 0; i < shape.rows; ++i) games[g](i, 0) += 6.0;
    }
    // One step size for both players, and a different one for each.
    for (const StepSizes eta : {StepSizes{0.1, 0.1}, StepSizes{0.7, 0.7}, StepSizes{0.05, 0.4}}) {
      for (const std::uint64_t dim : {std::uint64_t{1}, std::uint64_t{shape.rows}}) {
        if (dim != 1 && shape.rows != shape.cols) continue;  // dim n fits square games only
        if (dim != 1 && !keeps_vectors(kind())) continue;
        expect_lanes_match_lone_runs(games, make(kind(), eta, dim), 300, courses);
      }
    }
  }
  EXPECT_GT(courses.converged, 0);
  EXPECT_GT(courses.full_budget, 0);
}

// Large steps drive the multiplicative baselines onto a few actions,
// through subnormal strategy entries, whose products the careful forms
// make apart: lanes and lone runs give the same bits with those forms and
// without them.
TEST_P(LanesAgainstLoneRuns, CollapsingStrategiesMatchWithAndWithoutTheCarefulForms) {
  if (kind() != Kind::mwu && kind() != Kind::mirror_prox) GTEST_SKIP() << "a multiplicative baseline";
  std::mt19937_64 rng(3);
  std::normal_distribution<double> entry;
  for (const bool careful : {true, false}) {
    SCOPED_TRACE(careful ? "careful forms" : "plain forms");
    const CarefulForms forms(careful);
    Courses courses;
    int collapsed = 0;
    for (const Shape shape : {Shape{3, 5}, Shape{10, 10}}) {
      std::vector<Matrix> games;
      for (int g = 0; g < 9; ++g) {
        Matrix a(shape.rows, shape.cols);
        for (double& e : a.flat()) e = entry(rng);
        games.push_back(std::move(a));
      }
      const AnyDynamic dynamic = make(kind(), {1.0, 1.0}, 1);
      expect_lanes_match_lone_runs(games, dynamic, 1500, courses);
      for (const Matrix& a : games) {
        GameState state{Vector(shape.rows, 1.0 / static_cast<double>(shape.rows)),
                        Vector(shape.cols, 1.0 / static_cast<double>(shape.cols)), Matrix(a)};
        AnyDynamic alone = dynamic;
        StepScratch scratch;
        bool met = false;
        for (int t = 0; t < 1500 && !met; ++t) {
          step(alone, state, scratch);
          for (const Vector* v : {&state.x, &state.y}) {
            for (const double e : v->span()) met |= std::fpclassify(e) == FP_SUBNORMAL;
          }
        }
        collapsed += met ? 1 : 0;
      }
    }
    EXPECT_GE(collapsed, 5) << "the case is there to be tested";
  }
}

TEST_P(LanesAgainstLoneRuns, NonFiniteAndFailingGamesAreGivenUpOrMatch) {
  /* Games with NaN, infinite and huge entries beside ordinary ones in the
     same group: the odd lanes must be given up (or, where they stay on the
     ordinary course, match), and must not disturb their neighbours. */
  std::mt19937_64 rng(7);
  Courses courses;
  for (const Shape shape : {Shape{2, 2}, Shape{3, 4}}) {
    std::vector<Matrix> games = random_games(8, shape.rows, shape.cols, 1.0, rng);
    games[1](0, 0) = std::numeric_limits<double>::quiet_NaN();
    games[3](shape.rows - 1, 0) = std::numeric_limits<double>::infinity();
    games[4](0, shape.cols - 1) = -std::numeric_limits<double>::infinity();
    for (double& e : games[6].flat()) e *= 1e306;  // the weights overflow
    for (const std::uint64_t dim : {std::uint64_t{1}, std::uint64_t{shape.rows}}) {
      if (dim != 1 && shape.rows != shape.cols) continue;
      if (dim != 1 && !keeps_vectors(kind())) continue;
      expect_lanes_match_lone_runs(games, make(kind(), {5.0, 5.0}, dim), 200, courses);
    }
  }
  EXPECT_GT(courses.given_up, 0);
  EXPECT_GT(courses.failed_alone, 0);
  EXPECT_GT(courses.converged + courses.full_budget, 0);
}

std::string kind_label(Kind kind) {
  switch (kind) {
    case Kind::ogda:
      return "ogda";
    case Kind::mirror:
      return "mirror";
    case Kind::leader:
      return "leader";
    case Kind::gda:
      return "gda";
    case Kind::mwu:
      return "mwu";
    case Kind::extragradient:
      return "extragradient";
    case Kind::mirror_prox:
      break;
  }
  return "mirror_prox";
}

INSTANTIATE_TEST_SUITE_P(
    Dynamics, LanesAgainstLoneRuns,
    ::testing::Combine(::testing::ValuesIn(offered_paths()),
                       ::testing::Values(Kind::ogda, Kind::mirror, Kind::leader, Kind::gda,
                                         Kind::mwu, Kind::extragradient, Kind::mirror_prox)),
    [](const auto& info) {
      return path_label(std::get<0>(info.param)) + "_" + kind_label(std::get<1>(info.param));
    });

using LanesFit = OnEachPath;

// Small games and fitting optimizers only, and only on the vector paths.
TEST_P(LanesFit, TakesSmallGamesAndFittingOptimizersOnTheVectorPathsOnly) {
  const bool lanes = GetParam() != CpuPath::baseline;
  EXPECT_EQ(lanes_fit(make_ogda(0.1, 2), 2, 2, 1000), lanes);
  EXPECT_EQ(lanes_fit(make_omwu_oomd(0.1, 1), 15, 3, 1000), lanes);
  EXPECT_EQ(lanes_fit(make_omwu_oftrl(0.1, 1), 1, 1, kMostLaneSteps), lanes);
  EXPECT_FALSE(lanes_fit(make_ogda(0.1, 3), 2, 2, 1000));      // a misfit fails alone
  EXPECT_FALSE(lanes_fit(make_omwu_oomd(0.1, 2), 1, 2, 1000));
  EXPECT_FALSE(lanes_fit(make_ogda(0.1, 1), 16, 2, 1000));     // the wide kernels' sizes
  EXPECT_FALSE(lanes_fit(make_ogda(0.1, 1), 2, 16, 1000));
  EXPECT_FALSE(lanes_fit(make_ogda(0.1, 1), 2, 2, 0));
  EXPECT_FALSE(lanes_fit(make_ogda(0.1, 1), 2, 2, kMostLaneSteps + 1));
  EXPECT_EQ(lanes_fit(MirrorProx{{0.1, 0.2}}, 15, 15, 1000), lanes);  // the baselines keep no vectors
  EXPECT_FALSE(lanes_fit(Gda{{0.1, 0.1}}, 16, 2, 1000));
}

INSTANTIATE_TEST_SUITE_P(Paths, LanesFit, ::testing::ValuesIn(offered_paths()), path_name);

TEST(SampleLanes, AStopRequestInterruptsTheLanes) {
  if (offered_cpu_path() < CpuPath::avx2_fma) GTEST_SKIP() << "no lanes on this machine";
  // With eta 0 nothing moves, so without the stop every lane takes its whole budget.
  SampleLanes lanes(make_ogda(0.0, 2), 2, 2, kMostLaneSteps);
  const Matrix a(2, 2, {5.0, 0.0, 0.0, 0.0});
  for (std::size_t l = 0; l < kSampleLanes; ++l) lanes.load(l, a.data());
  const StopCheck always{[](void*) { return true; }, nullptr};
  EXPECT_THROW(lanes.run(kSampleLanes, always), Interrupted);
}

/* A batch whose perturbations vanish when the base is added plays the base
 * game in every sample: each sample's metric must then be that of the lone
 * run, and each failure the lone run's failure. */
struct BaseCase {
  const char* name;
  Kind kind;
  double eta;
  std::uint64_t dim;
  Matrix base;
};

/// On every path: in lanes on the avx2 and avx512 paths, alone on the baseline.
using BatchOfOneGame = OnEveryPath<BaseCase>;

TEST_P(BatchOfOneGame, EverySampleIsTheLoneRun) {
  const BaseCase& p = param();
  const Optimizer optimizer = make_fixed(p.kind, p.eta, p.dim);
  const MaxLast metric{0.1};
  const LoneRun alone = run_alone(p.base, widen(optimizer), 500);
  std::string batch_failure;
  std::optional<BatchOutcome> out;
  batch_failure = failure_of([&] {
    out = run_perturbed_batch(p.base.view(), optimizer, 500, magnitude_range_or_fail(0.0, 5e-324),
                              &max_norm, metric, 37);
  });
  if (!alone.gaps) {
    EXPECT_EQ(batch_failure, alone.failure);
    return;
  }
  ASSERT_TRUE(out.has_value()) << batch_failure;
  const double expected = compute_metric(alone.gaps->span(), metric);
  for (std::size_t i = 0; i < 37; ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(out->metrics[i]), std::bit_cast<std::uint64_t>(expected))
        << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Games, BatchOfOneGame,
    ::testing::Combine(::testing::ValuesIn(offered_paths()), ::testing::Values(
        BaseCase{"mirror_2x2", Kind::mirror, 0.1, 2, Matrix(2, 2, {1.0, -0.5, -0.25, 0.75})},
        BaseCase{"leader_3x2_dim1", Kind::leader, 0.3, 1,
                 Matrix(3, 2, {1.0, -0.5, -0.25, 0.75, 0.5, 0.1})},
        BaseCase{"ogda_pure_converges", Kind::ogda, 0.2, 2, Matrix(2, 2, {-3.0, 3.0, -2.0, 4.0})},
        BaseCase{"ogda_inf_runs_alone", Kind::ogda, 0.1, 2,
                 Matrix(2, 2, {std::numeric_limits<double>::infinity(), 1.0, 0.5, 0.25})},
        BaseCase{"mirror_nan_fails", Kind::mirror, 0.1, 2,
                 Matrix(2, 2, {std::numeric_limits<double>::quiet_NaN(), 1.0, 0.5, 0.25})},
        BaseCase{"mirror_overflow_fails", Kind::mirror, 1.1, 1, Matrix(1, 2, {1.5e308, -1.5e308})},
        BaseCase{"leader_huge_fails", Kind::leader, 2.0, 3,
                 Matrix(3, 3, {1e308, -1e308, 0, 0, 1e308, -1e308, -1e308, 0, 1e308})})),
    [](const auto& info) {
      return path_label(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace kestrane
