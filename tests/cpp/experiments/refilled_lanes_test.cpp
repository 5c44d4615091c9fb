// tests/cpp/experiments/refilled_lanes_test.cpp: lanes that take the next game as theirs ends, against the same games run alone.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cpu_paths.hpp"
#include "experiments/lab/lean_run.hpp"
#include "experiments/orchestrator/sample_lanes.hpp"
#include "failure_of.hpp"

namespace kestrane {
namespace {

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

/// What the lanes said of one game when it ended.
struct Ended {
  int times = 0;  // how often it was reported
  bool given_up = false;
  std::uint64_t steps = 0;
  double gap = 0.0;
  std::vector<double> x, y, game;
};

/* Games that end at very different steps, with given-up games among them:
 * random games (most run the whole budget), games with a dominant row and
 * column (converge within tens of steps), and games whose entries are
 * NaN, infinite or so large that the weights overflow. */
std::vector<Matrix> mixed_games(std::size_t n, std::size_t r, std::size_t c, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> entry(-1.0, 1.0);
  std::vector<Matrix> games;
  for (std::size_t g = 0; g < n; ++g) {
    Matrix a(r, c);
    for (double& e : a.flat()) e = entry(rng);
    switch (g % 7) {
      case 1:
      case 4:
        for (std::size_t j = 0; j < c; ++j) a(0, j) -= 3.0;
        for (std::size_t i = 0; i < r; ++i) a(i, 0) += 6.0;
        break;
      case 5:
        if (g % 3 == 0) a(r - 1, 0) = std::numeric_limits<double>::quiet_NaN();
        if (g % 3 == 1) a(0, c - 1) = std::numeric_limits<double>::infinity();
        if (g % 3 == 2) {
          for (double& e : a.flat()) e *= 1e306;
        }
        break;
      default:
        break;
    }
    games.push_back(std::move(a));
  }
  return games;
}

/// Runs games[0 .. count) through `lanes` refilled, recording every end.
std::vector<Ended> run_refilled(SampleLanes& lanes, const std::vector<Matrix>& games,
                                std::size_t count, StopCheck stop = {}) {
  std::vector<Ended> ended(count);
  lanes.run_refilled(
      count, [&](std::size_t i) { return games[i].data(); },
      [&](std::size_t i, std::size_t lane) {
        Ended& e = ended.at(i);
        ++e.times;
        e.given_up = lanes.given_up(lane);
        e.game.resize(games[i].size());
        lanes.game(lane, e.game.data());
        if (e.given_up) return;
        e.steps = lanes.steps(lane);
        e.gap = lanes.last_gap(lane);
        e.x.assign(lanes.last_x(lane).begin(), lanes.last_x(lane).end());
        e.y.assign(lanes.last_y(lane).begin(), lanes.last_y(lane).end());
      },
      stop);
  return ended;
}

struct Courses {
  int converged = 0;
  int full_budget = 0;
  int given_up = 0;
};

/* Every game reported once, from the lane it was loaded into, and each one
 * not given up exactly its lone run (steps, last gap and pair, bit for
 * bit); a lone run that fails must have been given up. */
void expect_lone_runs(const std::vector<Ended>& ended, const std::vector<Matrix>& games,
                      const AnyDynamic& optimizer, std::uint64_t budget, double threshold,
                      Courses& courses) {
  for (std::size_t i = 0; i < ended.size(); ++i) {
    SCOPED_TRACE("game " + std::to_string(i));
    const Ended& e = ended[i];
    ASSERT_EQ(e.times, 1);
    for (std::size_t k = 0; k < e.game.size(); ++k) {
      ASSERT_EQ(bits(e.game[k]), bits(games[i].data()[k])) << "the lane held another game";
    }
    AnyDynamic copy = optimizer;
    reset(copy);
    GameState state = lab::start_state(games[i], std::nullopt, std::nullopt);
    std::optional<lab::LeanRun> alone;
    const std::string failure = failure_of(
        [&] { alone = lab::run_lean(state, copy, budget, threshold, lab::RecordMode::none); });
    if (e.given_up) {
      ++courses.given_up;
      continue;
    }
    ASSERT_TRUE(alone.has_value()) << "a lane ran on where the lone run failed: " << failure;
    EXPECT_EQ(e.steps, alone->steps);
    EXPECT_EQ(bits(e.gap), bits(alone->gap));
    ASSERT_EQ(e.x.size(), alone->x.size());
    ASSERT_EQ(e.y.size(), alone->y.size());
    for (std::size_t k = 0; k < e.x.size(); ++k) EXPECT_EQ(bits(e.x[k]), bits(alone->x[k]));
    for (std::size_t k = 0; k < e.y.size(); ++k) EXPECT_EQ(bits(e.y[k]), bits(alone->y[k]));
    if (alone->converged) {
      ++courses.converged;
    } else {
      ++courses.full_budget;
    }
  }
}

enum class Kind { ogda, mirror, leader, gda, mwu, extragradient, mirror_prox };

AnyDynamic make(Kind kind, double eta, std::uint64_t dim) {
  switch (kind) {
    case Kind::ogda:
      return widen(make_ogda(eta, dim));
    case Kind::mirror:
      return widen(make_omwu_oomd(eta, dim));
    case Kind::leader:
      return widen(make_omwu_oftrl(eta, dim));
    case Kind::gda:
      return Gda{{eta, eta}};
    case Kind::mwu:
      return Mwu{{eta, eta}};
    case Kind::extragradient:
      return ExtraGradient{{eta, eta}};
    case Kind::mirror_prox:
      break;
  }
  return MirrorProx{{eta, eta}};
}

class RefilledLanes : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (!lanes_fit(make_ogda(0.1, 1), 2, 2, 100, false)) GTEST_SKIP() << "no lanes on this machine";
  }
};

TEST_P(RefilledLanes, EveryGameIsItsLoneRunWhateverLaneAndTurnItTakes) {
  std::mt19937_64 rng(4242);
  Courses courses;
  // 2 x 2 and 10 x 10 have sizes fixed at compile time, 3 x 4 reads them at run time.
  for (const auto [r, c] : {std::pair<std::size_t, std::size_t>{2, 2}, {3, 4}, {10, 10}}) {
    const std::vector<Matrix> games = mixed_games(45, r, c, rng);
    for (const double eta : {0.05, 3.0}) {
      const AnyDynamic optimizer = make(GetParam(), eta, 1);
      // Budgets both below and above the pure games' convergence.
      for (const std::uint64_t budget : {std::uint64_t{9}, std::uint64_t{300}}) {
        const double threshold = lab::threshold_of(1e-6);
        SampleLanes lanes(optimizer, r, c, budget, LaneRunOptions{threshold, false});
        // Fewer games than lanes, then a count that is no multiple of eight;
        // the same lanes run both, so nothing of the first run may linger.
        for (const std::size_t count : {std::size_t{5}, games.size()}) {
          expect_lone_runs(run_refilled(lanes, games, count), games, optimizer, budget, threshold,
                           courses);
        }
      }
    }
  }
  EXPECT_GT(courses.converged, 0);
  EXPECT_GT(courses.full_budget, 0);
  EXPECT_GT(courses.given_up, 0);
}

INSTANTIATE_TEST_SUITE_P(Dynamics, RefilledLanes,
                         ::testing::Values(Kind::ogda, Kind::mirror, Kind::leader, Kind::gda,
                                           Kind::mwu, Kind::extragradient, Kind::mirror_prox));

TEST(RefilledLanesStop, AStopMidRefillInterruptsAndTheLanesRunOnAfterwards) {
  if (!lanes_fit(make_ogda(0.1, 1), 2, 2, 100, false)) GTEST_SKIP() << "no lanes on this machine";
  std::mt19937_64 rng(99);
  const std::vector<Matrix> games = mixed_games(40, 10, 10, rng);
  const AnyDynamic optimizer = widen(make_omwu_oomd(0.1, 10));
  // A budget that the random games never reach here: only the stop ends them.
  const std::uint64_t budget = std::uint64_t{1} << 40;
  SampleLanes lanes(optimizer, 10, 10, budget, LaneRunOptions{kConvergenceThreshold, false});
  // Stops at the fourth question, by when the quick games have ended and
  // been replaced, while the random ones are still running.
  int questions = 0;
  const StopCheck fourth{[](void* n) { return ++*static_cast<int*>(n) == 4; }, &questions};
  std::size_t reported = 0;
  EXPECT_THROW(lanes.run_refilled(
                   games.size(), [&](std::size_t i) { return games[i].data(); },
                   [&](std::size_t, std::size_t) { ++reported; }, fourth),
               Interrupted);
  EXPECT_EQ(questions, 4);
  EXPECT_GT(reported, 0u);
  EXPECT_LT(reported, games.size());
  // The same lanes then run the quick games (pure equilibria and given-up
  // games) to their ends, as their lone runs do.
  std::vector<Matrix> quick;
  for (std::size_t g = 0; g < games.size(); ++g) {
    if (g % 7 == 1 || g % 7 == 4 || (g % 7 == 5 && g % 3 != 2)) quick.push_back(games[g]);
  }
  Courses courses;
  expect_lone_runs(run_refilled(lanes, quick, quick.size()), quick, optimizer, budget,
                   kConvergenceThreshold, courses);
  EXPECT_GT(courses.converged, 0);
  EXPECT_GT(courses.given_up, 0);
}

}  // namespace
}  // namespace kestrane
