// tests/cpp/core/game_state_test.cpp: building game states, gradients and the duality gap.
#include "domain/structure/game_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "math/failure.hpp"
#include "failure_of.hpp"

namespace kestrane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Copies the entries out so that EXPECT_EQ can compare lengths and elements with a std::vector in
// one go. The comparison is exact, except that it holds -0.0 and 0.0 equal.
std::vector<double> values_of(const Vector& v) { return {v.begin(), v.end()}; }

// Both strategies start off the simplex. x sums to 0.8, so the missing 0.2 is shared equally and
// each entry gains 1/15. y = {3, 0} is too large: lowering by 2 and clipping at zero gives {1, 0}.
TEST(MakeGameState, ProjectsBothStrategies) {
  const GameState s = make_game_state(Vector{0.2, 0.5, 0.1}, Vector{3, 0}, Matrix(3, 2));
  ASSERT_EQ(s.x.size(), 3u);
  EXPECT_DOUBLE_EQ(s.x[0], 0.2 + 1.0 / 15);
  EXPECT_DOUBLE_EQ(s.x[1], 0.5 + 1.0 / 15);
  EXPECT_DOUBLE_EQ(s.x[2], 0.1 + 1.0 / 15);
  EXPECT_EQ(values_of(s.y), (std::vector<double>{1, 0}));
  EXPECT_EQ(s.a.rows(), 3u);
}

// A y of length 3 against two columns is accepted here; a shape mismatch is reported only once
// gradients multiplies.
TEST(MakeGameState, KeepsMismatchedLengthsAndReportsProjectionRefusals) {
  const GameState s = make_game_state(Vector{1.0, 0.0}, Vector{1, 1, 1}, Matrix(2, 2));
  EXPECT_EQ(s.y.size(), 3u);
  // Each failing call has one bad strategy beside a valid one, so the message can be traced to it:
  // a NaN in x, then an empty y.
  EXPECT_EQ(failure_of([] { make_game_state(Vector{kNaN, 1.0}, Vector{1.0}, Matrix(2, 1)); }),
            "NaN encountered");
  EXPECT_EQ(failure_of([] { make_game_state(Vector{1.0}, Vector{}, Matrix(1, 0)); }),
            "Issue computing theta");
}

// x takes its length from the rows and y from the columns, each entry being one over that length.
// With no rows or no columns there is nothing to share out, and the prefix tells which strategy
// failed.
TEST(GameStateFromMatrix, UniformStrategiesOrContextFailure) {
  const GameState s = game_state_from_matrix(Matrix(2, 3));
  EXPECT_EQ(values_of(s.x), (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(values_of(s.y), (std::vector<double>(3, 1.0 / 3)));
  const std::string empty_display =
      "\"v does not belong on the simplex. Last values : [], shape=[0], strides=[0], "
      "layout=CFcf (0xf), const ndim=1\"";
  EXPECT_EQ(failure_of([] { game_state_from_matrix(Matrix(0, 3)); }),
            "unable to build x: " + empty_display);
  EXPECT_EQ(failure_of([] { game_state_from_matrix(Matrix(2, 0)); }),
            "unable to build y: " + empty_display);
}

// One game with its expected results: grad_x is a times y, grad_y is the negated product of x with
// a, and gap is -min(grad_y) - min(grad_x). In three_by_two the minima are -3.5 and 1.75, so the
// gap is 3.5 - 1.75.
struct GradientCase {
  const char* name;
  Matrix a;
  std::vector<double> x, y;
  std::vector<double> grad_x, grad_y;
  double gap;
};

class Gradients : public ::testing::TestWithParam<GradientCase> {};

TEST_P(Gradients, ProductsAndGap) {
  const auto& c = GetParam();
  // Built directly, not through make_game_state, so the strategies reach gradients without a
  // projection that could round them.
  const GameState s{Vector::from_span(c.x), Vector::from_span(c.y), c.a};
  Vector gx, gy;
  gradients(s, gx, gy);
  // The outputs start empty and gradients must size them. ASSERT stops the test on a wrong size,
  // before the loops index past an end.
  ASSERT_EQ(gx.size(), c.grad_x.size());
  ASSERT_EQ(gy.size(), c.grad_y.size());
  for (std::size_t i = 0; i < gx.size(); ++i) EXPECT_DOUBLE_EQ(gx[i], c.grad_x[i]);
  for (std::size_t j = 0; j < gy.size(); ++j) {
    EXPECT_DOUBLE_EQ(gy[j], c.grad_y[j]);
    // EXPECT_DOUBLE_EQ takes -0.0 and +0.0 as equal, so the sign needs its own check. In
    // pennies_pure_row column 0 sums to +0.0, and the negation must leave -0.0.
    EXPECT_EQ(std::signbit(gy[j]), std::signbit(c.grad_y[j])) << "sign of entry " << j;
  }
  EXPECT_DOUBLE_EQ(duality_gap(gx.span(), gy.span()), c.gap);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Gradients,
    ::testing::Values(
        GradientCase{"pennies_uniform", Matrix(2, 2, {0, 1, 1, 0}), {0.5, 0.5}, {0.5, 0.5},
                     {0.5, 0.5}, {-0.5, -0.5}, 0.0},
        GradientCase{"pennies_pure_row", Matrix(2, 2, {0, 1, 1, 0}), {1, 0}, {0.5, 0.5},
                     {0.5, 0.5}, {-0.0, -1.0}, 0.5},
        GradientCase{"one_by_one", Matrix(1, 1, {-7.25}), {1}, {1}, {-7.25}, {7.25}, 0.0},
        GradientCase{"three_by_two", Matrix(3, 2, {1, 2, 3, 4, 5, 6}), {0.5, 0.25, 0.25},
                     {0.25, 0.75}, {1.75, 3.75, 5.75}, {-2.5, -3.5}, 3.5 - 1.75},
        GradientCase{"two_by_five",
                     Matrix(2, 5, {1, 2, 3, 4, 5, -1, -2, -3, -4, -5}), {0.75, 0.25},
                     {0.2, 0.2, 0.2, 0.2, 0.2}, {3, -3}, {-0.5, -1, -1.5, -2, -2.5}, 5.5}),
    [](const auto& info) { return std::string(info.param.name); });

class LargeGradients : public ::testing::TestWithParam<std::pair<std::size_t, std::size_t>> {};

TEST_P(LargeGradients, CloseToSequentialSums) {
  const auto [r, c] = GetParam();
  // These strategies are not on the simplex: y runs from -4.5 upwards in steps of one. The
  // products are linear algebra only, and mixed signs make terms cancel, which exposes a lost or
  // misplaced one.
  GameState s{Vector(r), Vector(c), Matrix(r, c)};
  for (std::size_t i = 0; i < r; ++i) {
    s.x[i] = 1.0 / static_cast<double>(i + 2);
    for (std::size_t j = 0; j < c; ++j) s.a(i, j) = std::cos(static_cast<double>(3 * i + j));
  }
  for (std::size_t j = 0; j < c; ++j) s.y[j] = static_cast<double>(j) - 4.5;
  Vector gx, gy;
  gradients(s, gx, gy);
  for (std::size_t i = 0; i < r; ++i) {
    double expected = 0.0;
    for (std::size_t j = 0; j < c; ++j) expected += s.a(i, j) * s.y[j];
    EXPECT_NEAR(gx[i], expected, 1e-12);
  }
  // The kernels may sum in any order and fuse multiplies into adds, so a
  // column's sum can differ from the row-order sum in the last bits: both lie
  // within r rounding errors of the magnitudes summed, and far closer than
  // one wrong or missing term would put them.
  for (std::size_t j = 0; j < c; ++j) {
    double expected = 0.0;
    double magnitude = 0.0;
    for (std::size_t i = 0; i < r; ++i) {
      expected += s.a(i, j) * s.x[i];
      magnitude += std::abs(s.a(i, j) * s.x[i]);
    }
    // The factor 2 gives each of the two sums its own r roundings. For 13 rows the bound is 26
    // epsilon times the magnitude, so it stays meaningful where the sum itself cancels to nearly
    // zero.
    const double bound =
        2.0 * static_cast<double>(r) * std::numeric_limits<double>::epsilon() * magnitude;
    EXPECT_NEAR(gy[j], -expected, bound) << "column " << j;
  }
}

// Short rows, and rows long enough for the vectorised kernels with a tail;
// 13 rows pass through blocks of eight, four and single rows, 16 and 64
// columns end without a partial vector.
INSTANTIATE_TEST_SUITE_P(Shapes, LargeGradients,
                         ::testing::Values(std::pair<std::size_t, std::size_t>{7, 11},
                                           std::pair<std::size_t, std::size_t>{5, 37},
                                           std::pair<std::size_t, std::size_t>{1, 64},
                                           std::pair<std::size_t, std::size_t>{13, 45},
                                           std::pair<std::size_t, std::size_t>{12, 16}));

// Both mismatches give the same kind of message, so the offending length, [3], shows which
// strategy was refused.
TEST(Gradients, ShapeMismatchConcernsYFirst) {
  const GameState wrong_y{Vector{1, 0}, Vector{1, 0, 0}, Matrix(2, 2)};
  const GameState wrong_x{Vector{1, 0, 0}, Vector{1, 0}, Matrix(2, 2)};
  const GameState both_wrong{Vector{1}, Vector{1, 0, 0}, Matrix(2, 2)};
  Vector gx, gy;
  const std::string y_message = failure_of([&] { gradients(wrong_y, gx, gy); });
  EXPECT_NE(y_message.find("not compatible for matrix multiplication"), std::string::npos);
  EXPECT_NE(y_message.find("[3]"), std::string::npos) << y_message;
  const std::string x_message = failure_of([&] { gradients(wrong_x, gx, gy); });
  EXPECT_NE(x_message.find("not compatible for matrix multiplication"), std::string::npos);
  EXPECT_NE(x_message.find("[3]"), std::string::npos) << x_message;
  // both_wrong has the same y and matrix shape as wrong_y but also a bad x. Getting the identical
  // text shows that y is checked before x.
  EXPECT_EQ(failure_of([&] { gradients(both_wrong, gx, gy); }), y_message);
}

TEST(DualityGap, TotalOrderMinimum) {
  const std::vector<double> zero{0.0};
  // -0.0 is the minimum of {+0.0, -0.0}: the gap is then -(-0.0) - 0.0 = +0.0,
  // where taking +0.0 would give -0.0.
  const std::vector<double> zeros{0.0, -0.0};
  // Both orders are tried because a plain < finds the zeros equal and would keep whichever came
  // first.
  const std::vector<double> zeros_reversed{-0.0, 0.0};
  EXPECT_FALSE(std::signbit(duality_gap(zero, zeros)));
  EXPECT_FALSE(std::signbit(duality_gap(zero, zeros_reversed)));
  // A NaN with the sign bit clear lies above every number, one with it set below.
  const std::vector<double> positive_nan{1.0, std::copysign(kNaN, 1.0), -2.0};
  // copysign fixes the NaN's sign explicitly, since the order depends on that bit.
  const std::vector<double> negative_nan{1.0, std::copysign(kNaN, -1.0), -2.0};
  // The positive NaN is passed over and -2 is the minimum, so the gap is 3 + 2 = 5. The negative
  // NaN is itself the minimum and carries through to the gap.
  EXPECT_EQ(duality_gap(positive_nan, std::vector<double>{-3.0}), 3.0 - (-2.0));
  EXPECT_TRUE(std::isnan(duality_gap(negative_nan, std::vector<double>{-3.0})));
  // An infinite entry is ordered like a number: the gap is 1 - (-infinity).
  EXPECT_EQ(duality_gap(std::vector<double>{2.0, -std::numeric_limits<double>::infinity()},
                        std::vector<double>{0.5, -1.0}),
            std::numeric_limits<double>::infinity());
}

// The minimum is folded in several interleaved runs from eight entries on:
// wherever the smallest entry (or the -0.0 beside +0.0, or a NaN with its
// sign bit set) stands, in gradients of every length up to 19, the gap takes
// exactly its bits.
TEST(DualityGap, TotalOrderMinimumAtEveryPositionOfLongGradients) {
  const std::vector<double> zero{0.0};
  const double negative_nan = std::copysign(kNaN, -1.0);
  for (std::size_t n = 1; n < 20; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      std::vector<double> v(n);
      for (std::size_t i = 0; i < n; ++i) v[i] = 1.0 + static_cast<double>((i * 7) % n);
      v[at] = 0.5;
      EXPECT_EQ(duality_gap(v, zero), -0.5) << n << " entries, smallest at " << at;
      std::fill(v.begin(), v.end(), 0.0);
      v[at] = -0.0;
      EXPECT_FALSE(std::signbit(duality_gap(zero, v))) << n << " entries, -0.0 at " << at;
      v[at] = negative_nan;
      EXPECT_TRUE(std::isnan(duality_gap(v, zero))) << n << " entries, NaN at " << at;
    }
  }
}

// An empty gradient has no minimum, so either side being empty must fail. Only the failure is
// required, not its wording.
TEST(DualityGap, EmptyGradientFails) {
  const std::vector<double> one{1.0}, none{};
  EXPECT_NE(failure_of([&] { duality_gap(none, one); }), "<no failure>");
  EXPECT_NE(failure_of([&] { duality_gap(one, none); }), "<no failure>");
}

}  // namespace
}  // namespace kestrane
