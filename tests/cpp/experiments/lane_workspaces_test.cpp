// tests/cpp/experiments/lane_workspaces_test.cpp: lanes on reused storage (cache blocks left full of NaN, lanes lent again) against lone runs, bit for bit.
#include "experiments/orchestrator/lane_workspaces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "cpu_paths.hpp"
#include "domain/structure/convergence_run.hpp"
#include "domain/structure/game_state.hpp"
#include "math/block_cache.hpp"
#include "math/failure.hpp"

namespace kestrane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

bool lanes_here() { return offered_cpu_path() >= CpuPath::avx2_fma; }

/// The lone run's gaps; empty when it fails.
std::vector<double> lone_gaps(const Matrix& a, AnyDynamic dynamic, std::uint64_t num_steps) {
  reset(dynamic);
  GameState game = game_state_from_matrix(a);
  try {
    const Vector gaps = run_until_convergence_gaps(game, dynamic, num_steps);
    return {gaps.begin(), gaps.end()};
  } catch (const Failure&) {
    return {};
  }
}

/// 2 x 2 games that end apart: two with a pure equilibrium (a few steps),
/// one so flat that every dynamic here spends the whole budget, the others
/// random (tens to thousands of steps).
std::vector<Matrix> mixed_games(std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> entry(-1.0, 1.0);
  std::vector<Matrix> games;
  for (std::size_t g = 0; g < n; ++g) {
    Matrix a(2, 2);
    for (double& e : a.flat()) e = entry(rng);
    if (g < 2) a = Matrix(2, 2, {-3.0, 3.0, -2.0, 4.0 + static_cast<double>(g)});
    if (g == 2) a = Matrix(2, 2, {2e-3, -1e-3, -1e-3, 1e-3});
    games.push_back(std::move(a));
  }
  return games;
}

/// How the lanes' games ended.
struct Endings {
  int early = 0;        // converged before the budget: a history's tail repeats
  int full_budget = 0;  // every step of the history written by a step
};

/* Loads `games` into lanes 0 .. n - 1, runs them and requires each lane's
 * gaps to be its lone run's, bit for bit; returns how they ended. */
Endings expect_lone_runs(SampleLanes& lanes, const std::vector<Matrix>& games,
                     const AnyDynamic& dynamic, std::uint64_t num_steps) {
  for (std::size_t l = 0; l < games.size(); ++l) lanes.load(l, games[l].data());
  lanes.run(games.size(), {});
  Endings endings;
  for (std::size_t l = 0; l < games.size(); ++l) {
    SCOPED_TRACE("lane " + std::to_string(l));
    const std::vector<double> alone = lone_gaps(games[l], dynamic, num_steps);
    EXPECT_EQ(lanes.given_up(l), alone.empty());
    if (lanes.given_up(l) || alone.empty()) continue;
    const std::span<const double> got = lanes.gaps(l);
    EXPECT_EQ(got.size(), alone.size());
    for (std::size_t k = 0; k < std::min(got.size(), alone.size()); ++k) {
      if (bits(got[k]) == bits(alone[k])) continue;
      ADD_FAILURE() << "step " << k << ": " << got[k] << " vs " << alone[k];
      break;
    }
    ++(lanes.steps(l) < num_steps ? endings.early : endings.full_budget);
  }
  return endings;
}

/// Leaves cached blocks of the given numbers of doubles, every entry NaN, and nothing else in the cache.
void leave_nan_blocks(const std::vector<std::size_t>& sizes) {
  release_cached_blocks();
  std::vector<double*> held;
  for (const std::size_t n : sizes) {
    double* p = acquire_block(n, false);
    ASSERT_NE(p, nullptr);
    std::fill(p, p + n, kNaN);
    held.push_back(p);
  }
  for (double* p : held) release_block(p);
}

struct DynamicCase {
  const char* name;
  AnyDynamic dynamic;
};

const DynamicCase kDynamics[] = {
    {"ogda", widen(make_ogda(0.1, 2))},
    {"mirror", widen(make_omwu_oomd(0.3, 1))},
    {"leader", widen(make_omwu_oftrl(0.2, 2))},
    {"gda", Gda{{0.1, 0.3}}},
    {"mwu", Mwu{{0.2, 0.2}}},
    {"extragradient", ExtraGradient{{0.3, 0.1}}},
    {"mirror_prox", MirrorProx{{0.4, 0.4}}},
};

class LanesOnNaNBlocks : public ::testing::TestWithParam<DynamicCase> {};

// Long enough that the gap buffers (each part's step-major one, of four or
// eight lanes, and the one per lane) are blocks the cache keeps.
constexpr std::uint64_t kLongBudget = 40000;
static_assert(kLongBudget * 4 * sizeof(double) >= kCachedBlockBytes);

/// The sizes of the lanes' gap buffers on this machine's widest path: a
/// step-major history per part of the target's width, and the lanes' own.
std::vector<std::size_t> gap_buffer_sizes() {
  const std::size_t width = offered_cpu_path() == CpuPath::avx512 ? 8 : 4;
  std::vector<std::size_t> sizes(kSampleLanes / width, kLongBudget * width);
  sizes.push_back(kLongBudget * kSampleLanes);
  return sizes;
}

TEST_P(LanesOnNaNBlocks, GiveTheLoneRunsBits) {
  if (!lanes_here()) GTEST_SKIP() << "no lanes on this machine";
  const AnyDynamic& dynamic = GetParam().dynamic;
  std::mt19937_64 rng(41);
  const std::vector<Matrix> games = mixed_games(5, rng);  // three lanes hold no game
  leave_nan_blocks(gap_buffer_sizes());
  ASSERT_GT(cached_bytes(), 0u);
  SampleLanes lanes(dynamic, 2, 2, kLongBudget);
  EXPECT_EQ(cached_bytes(), 0u) << "the gap buffers did not take the NaN blocks";
  const Endings endings = expect_lone_runs(lanes, games, dynamic, kLongBudget);
  EXPECT_GT(endings.early, 0);
  EXPECT_GT(endings.full_budget, 0);
}

INSTANTIATE_TEST_SUITE_P(Dynamics, LanesOnNaNBlocks, ::testing::ValuesIn(kDynamics),
                         [](const auto& info) { return std::string(info.param.name); });

/// Requires lanes first .. last - 1 to hold the all-zero game.
void expect_zero_games(const SampleLanes& lanes, std::size_t first, std::size_t last) {
  for (std::size_t l = first; l < last; ++l) {
    double game[4];
    lanes.game(l, game);
    for (const double e : game) EXPECT_EQ(bits(e), bits(0.0)) << "lane " << l;
  }
}

/// Lent, run on hostile games, given back and lent again for another
/// dynamic: the second loan is the same lanes, restarted as new.
struct Relend {
  const char* name;
  DynamicCase first;
  DynamicCase second;
  bool keep_gaps;
};

class LanesLentAgain : public ::testing::TestWithParam<Relend> {};

TEST_P(LanesLentAgain, AreNewLanesForTheNextDynamic) {
  if (!lanes_here()) GTEST_SKIP() << "no lanes on this machine";
  const Relend& p = GetParam();
  constexpr std::uint64_t budget = 3000;
  std::mt19937_64 rng(5);
  // Enough games for both groups when refilled; a lockstep group takes eight.
  std::vector<Matrix> hostile = mixed_games(p.keep_gaps ? kSampleLanes : kRefilledLanes - 2, rng);
  hostile[3](0, 0) = kNaN;
  hostile[5](1, 1) = std::numeric_limits<double>::infinity();
  for (double& e : hostile[6].flat()) e *= 1e306;
  const std::vector<Matrix> games = mixed_games(3, rng);
  // The lanes of both groups when refilled, of the one group otherwise.
  const std::size_t all_lanes = p.keep_gaps ? kSampleLanes : kRefilledLanes;

  // Small heap blocks left full of NaN, for the first lanes' games to take.
  for (int i = 0; i < 64; ++i) {
    auto* block = static_cast<double*>(::operator new(4 * 64, std::align_val_t{64}));
    std::fill(block, block + 32, kNaN);
    ::operator delete(block, std::align_val_t{64});
  }
  LaneWorkspaces shelf(2, 2, budget, LaneRunOptions{kConvergenceThreshold, p.keep_gaps});
  {
    const LaneWorkspaces::Loan lanes = shelf.borrow(p.first.dynamic);
    expect_zero_games(*lanes, 0, all_lanes);
    if (p.keep_gaps) {
      expect_lone_runs(*lanes, hostile, p.first.dynamic, budget);
    } else {
      std::size_t ended = 0;
      lanes->run_refilled(
          hostile.size(), [&](std::size_t i) { return hostile[i].data(); },
          [&](std::size_t, std::size_t) { ++ended; }, {});
      EXPECT_EQ(ended, hostile.size());
    }
  }
  const LaneWorkspaces::Loan lanes = shelf.borrow(p.second.dynamic);
  EXPECT_EQ(shelf.built(), 1u);
  expect_zero_games(*lanes, 0, all_lanes);
  if (p.keep_gaps) {
    expect_lone_runs(*lanes, games, p.second.dynamic, budget);
    expect_zero_games(*lanes, games.size(), all_lanes);
    return;
  }
  // Refilled: each game's steps and last gap are its lone run's.
  std::vector<std::uint64_t> steps(games.size());
  std::vector<double> last_gap(games.size());
  lanes->run_refilled(
      games.size(), [&](std::size_t i) { return games[i].data(); },
      [&](std::size_t i, std::size_t lane) {
        ASSERT_FALSE(lanes->given_up(lane));
        steps[i] = lanes->steps(lane);
        last_gap[i] = lanes->last_gap(lane);
      },
      {});
  for (std::size_t i = 0; i < games.size(); ++i) {
    const std::vector<double> alone = lone_gaps(games[i], p.second.dynamic, budget);
    ASSERT_FALSE(alone.empty());
    const auto below = std::find_if(alone.begin(), alone.end(),
                                    [](double g) { return g < kConvergenceThreshold; });
    const auto expected_steps =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(below - alone.begin()) + 1, budget);
    EXPECT_EQ(steps[i], expected_steps) << "game " << i;
    ASSERT_GT(steps[i], 0u);
    EXPECT_EQ(bits(last_gap[i]), bits(alone[steps[i] - 1])) << "game " << i;
  }
  expect_zero_games(*lanes, games.size(), all_lanes);
}

INSTANTIATE_TEST_SUITE_P(
    Dynamics, LanesLentAgain,
    ::testing::Values(Relend{"mirror_then_ogda", kDynamics[1], kDynamics[0], true},
                      Relend{"gda_then_leader", kDynamics[3], kDynamics[2], true},
                      Relend{"leader_then_mirror_prox", kDynamics[2], kDynamics[6], true},
                      Relend{"mwu_then_extragradient_refilled", kDynamics[4], kDynamics[5], false},
                      Relend{"ogda_then_mirror_refilled", kDynamics[0], kDynamics[1], false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrane
