// tests/cpp/experiments/lane_twins_test.cpp: each lane pass that has a lone twin, against that twin, lane by lane and bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "domain/structure/game_state.hpp"
// The passes as the avx2 lane target compiles them, which runs on both
// vector paths; the lanes' own tests run each target's driver on its path.
#define KESTRANE_LANE_TARGET avx2
#include "experiments/orchestrator/lane_vocabulary.hpp"
#include "experiments/orchestrator/lane_updates.hpp"
#include "math/cpu_features.hpp"
#include "math/simplex_check.hpp"
#include "math/simplex_projection.hpp"

namespace kestrane {
namespace {

using namespace detail::avx2;
using detail::LaneArray;
using Cases = std::vector<std::vector<double>>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

/// Case first + l in lane l (entry i of it in vector i), for the kWidth
/// lanes of a vector; cases all have one length. Lanes past the cases
/// repeat case 0.
LaneArray to_lanes(const Cases& cases, std::size_t first) {
  LaneArray out(cases[0].size(), kWidth);
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (std::size_t l = 0; l < kWidth; ++l) {
      out.at(i, l) = cases[first + l < cases.size() ? first + l : 0][i];
    }
  }
  return out;
}

bool lanes_offered() { return offered_cpu_path() >= CpuPath::avx2_fma; }

[[KESTRANE_LANES]] std::vector<double> lane_gaps(const Cases& gx, const Cases& gy) {
  std::vector<double> gaps(gx.size());
  for (std::size_t first = 0; first < gx.size(); first += kWidth) {
    LaneArray x = to_lanes(gx, first);
    LaneArray y = to_lanes(gy, first);
    Lanes min_y, min_x;
    total_order_min<LaneMask, 0>(lanes_of(y), y.size(), min_y);
    total_order_min<LaneMask, 0>(lanes_of(x), x.size(), min_x);
    const Lanes gap = (-min_y) - min_x;
    for (std::size_t l = 0; l < kWidth && first + l < gaps.size(); ++l) gaps[first + l] = gap[l];
  }
  return gaps;
}

TEST(LaneTwins, GapOfGradients) {
  if (!lanes_offered()) GTEST_SKIP() << "no lanes on this path";
  // Signed zeros in both orders, ties of nonzero entries, subnormals and
  // magnitudes where the subtraction rounds.
  const Cases gx = {{0.0, -0.0, 1.0},     {-0.0, 0.0, 0.0},  {2.5, 2.5, 2.5},
                    {kTiny, -kTiny, 0.0}, {1e308, -1e308, 3.0}, {0.1, 0.2, 0.3},
                    {-0.0, -0.0, -0.0},   {7.0, -3.0, -3.0}};
  const Cases gy = {{0.0, 0.0, 0.0},     {-1.0, -0.0, 0.0}, {-2.5, 1.0, -2.5},
                    {-kTiny, 0.0, -0.0}, {-1e308, 1e-300, 2.0}, {-0.3, -0.2, -0.1},
                    {0.0, -0.0, 0.0},    {1e-17, -1.0, 1.0}};
  const std::vector<double> lanes = lane_gaps(gx, gy);
  for (std::size_t l = 0; l < gx.size(); ++l) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(lanes[l]),
              std::bit_cast<std::uint64_t>(duality_gap(gx[l], gy[l])))
        << "lane " << l;
  }
}

[[KESTRANE_LANES]] unsigned lane_tallies(const Cases& cases) {
  unsigned passes = 0;
  for (std::size_t first = 0; first < cases.size(); first += kWidth) {
    LaneArray array = to_lanes(cases, first);
    const Lanes* v = lanes_of(array);
    Lanes sum = broadcast(-0.0);
    LaneMask non_negative = all_lanes();
    for (std::size_t i = 0; i < array.size(); ++i) {
      sum += v[i];
      non_negative &= v[i] >= 0.0;
    }
    passes |= lane_bits(tally_passes(sum, non_negative)) << first;
  }
  return passes;
}

TEST(LaneTwins, SimplexTally) {
  if (!lanes_offered()) GTEST_SKIP() << "no lanes on this path";
  // Both sides of the tolerance, a negative zero, a negative entry, NaN and +inf.
  const Cases cases = {{0.5, 0.5},          {0.5, 0.5 + 0.9e-6}, {0.5, 0.5 + 1.1e-6},
                       {0.5, 0.5 - 1.1e-6}, {-0.0, 1.0},         {-1e-9, 1.0},
                       {kNaN, 1.0},         {kInf, 0.0}};
  const unsigned lanes = lane_tallies(cases);
  for (std::size_t l = 0; l < cases.size(); ++l) {
    EXPECT_EQ(((lanes >> l) & 1u) != 0, lies_on_simplex(cases[l])) << "lane " << l;
  }
}

struct Projected {
  unsigned passes;
  std::vector<std::vector<double>> out;
};

[[KESTRANE_LANES]] Projected lane_projections(const Cases& from, const Cases& step) {
  Projected result{0, {}};
  for (std::size_t first = 0; first < from.size(); first += kWidth) {
    LaneArray f = to_lanes(from, first);
    LaneArray s = to_lanes(step, first);
    const std::size_t n = f.size();
    LaneArray diff(n, kWidth), sorted(n, kWidth), out(n, kWidth);
    const LaneMask ok = project_lanes<0>(lanes_of(f), lanes_of(s), n, lanes_of(diff),
                                         lanes_of(sorted), lanes_of(out));
    result.passes |= lane_bits(ok) << first;
    for (std::size_t l = 0; l < kWidth && first + l < from.size(); ++l) {
      result.out.emplace_back();
      for (std::size_t i = 0; i < n; ++i) result.out.back().push_back(out.at(i, l));
    }
  }
  return result;
}

TEST(LaneTwins, Projection) {
  if (!lanes_offered()) GTEST_SKIP() << "no lanes on this path";
  // Ties (which the network may order otherwise than the sort), signed
  // zeros, entries far off the simplex, a point already on it, and a NaN,
  // which both refuse.
  const Cases from = {{0.25, 0.25, 0.25, 0.25}, {0.1, 0.2, 0.3, 0.4}, {5.0, -3.0, 5.0, 0.0},
                      {0.0, -0.0, 0.0, -0.0},   {1.0, 0.0, 0.0, 0.0}, {0.3, 0.3, 0.3, 0.1},
                      {1e6, 1e-6, -1e6, 2.0},   {0.5, kNaN, 0.5, 0.0}};
  const Cases step = {{0.0, 0.0, 0.0, 0.0},       {0.03, -0.01, 0.2, 0.07}, {1.0, 1.0, 1.0, 1.0},
                      {-0.0, 0.0, -0.0, 0.0},     {0.0, -0.5, -0.5, 0.0},   {0.1, 0.1, -0.1, 0.3},
                      {3.0, -2.0, 1.0, 0.5},      {0.0, 0.0, 0.0, 0.0}};
  const Projected lanes = lane_projections(from, step);
  for (std::size_t l = 0; l < from.size(); ++l) {
    Vector v(from[l].size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = from[l][i] - step[l][i];
    const Expected<Vector> lone = project_onto_simplex(v, 1.0);
    ASSERT_EQ(((lanes.passes >> l) & 1u) != 0, lone.has_value()) << "lane " << l;
    if (!lone.has_value()) continue;
    for (std::size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(lanes.out[l][i]),
                std::bit_cast<std::uint64_t>(lone.value()[i]))
          << "lane " << l << ", entry " << i;
    }
  }
}

}  // namespace
}  // namespace kestrane
