// tests/cpp/core/optimizer_test.cpp: optimizer construction, reset and the steps of the three kinds.
#include "optimizers/core/optimizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "math/failure.hpp"
#include "failure_of.hpp"

namespace kestrane {
namespace {

// Drives the three optimizer kinds through construction, reset and step, and compares strategies,
// kept vectors and failure texts with worked values. The PerKind tests run once per kind through
// build, while x_side and y_side hide whether a kind keeps hats or gradient sums. A step reads the
// game state, overwrites its strategies and the optimizer's kept vectors in place, and returns the
// gap of the strategies it started from. Expected values that depend on the state must therefore
// be computed before the call. Several tests make a step fail partway and pin which vectors had
// been stored by then.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Copies into a std::vector so that whole vectors can be compared exactly with == and printed by
// the test framework. A snapshot taken this way also survives a later step that overwrites the
// original.
std::vector<double> values_of(const Vector& v) { return {v.begin(), v.end()}; }

void expect_near_all(const Vector& v, std::vector<double> expected, double tolerance,
                     const char* what) {
  // The ASSERT leaves only this helper, not the calling test, but it stops the loop from reading
  // past the end of a vector that is too short.
  ASSERT_EQ(v.size(), expected.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(v[i], expected[i], tolerance) << what << " entry " << i;
  }
}

/// The game of the worked examples: A = [[2, 0], [0, 1]], x = y = (0.5, 0.5).
GameState worked_game() { return GameState{Vector{0.5, 0.5}, Vector{0.5, 0.5}, Matrix(2, 2, {2, 0, 0, 1})}; }

/// The x side and y side of whatever kind the optimizer holds.
const Vector& x_side(const Optimizer& o) {
  // The explicit reference return type matters: a plain lambda would return the Vector by value,
  // and this function would then hand out a reference to a dead temporary.
  return std::visit([](const auto& k) -> const Vector& { return x_side(k); }, o);
}
// The side is y_hat for Ogda and OmwuOomd but y_grad_sum for OmwuOftrl, so callers have to know
// the kind before they pick an expected value.
const Vector& y_side(const Optimizer& o) {
  return std::visit([](const auto& k) -> const Vector& { return y_side(k); }, o);
}

// The kind numbers are shared with the Kinds instantiation of PerKind. Tests there compare
// GetParam() with 2 to recognise the gradient-sum kind, so renumbering the cases means changing
// those comparisons and the name generator too.
Optimizer build(int kind, double eta, std::uint64_t dim) {
  switch (kind) {
    case 0: return make_ogda(eta, dim);
    case 1: return make_omwu_oomd(eta, dim);
    default: return make_omwu_oftrl(eta, dim);
  }
}

// --- construction and reset -------------------------------------------------

TEST(Construction, UniformHatsOrZeroSums) {
  const Ogda ogda = make_ogda(0.1, 3);
  const OmwuOomd oomd = make_omwu_oomd(-0.5, 3);
  const OmwuOftrl oftrl = make_omwu_oftrl(1.0, 3);
  // The comparison is exact, so the hats must hold the very double that 1.0 / 3 gives, not merely
  // a value near it.
  const std::vector<double> third(3, 1.0 / 3);
  EXPECT_EQ(values_of(ogda.x_hat), third);
  EXPECT_EQ(values_of(ogda.y_hat), third);
  EXPECT_EQ(values_of(oomd.x_hat), third);
  EXPECT_EQ(values_of(oomd.y_hat), third);
  EXPECT_EQ(values_of(oftrl.x_grad_sum), std::vector<double>(3, 0.0));
  EXPECT_EQ(values_of(oftrl.y_grad_sum), std::vector<double>(3, 0.0));
  // One eta sets both players' step sizes.
  EXPECT_EQ(ogda.eta, (StepSizes{0.1, 0.1}));
  EXPECT_EQ(oomd.eta, (StepSizes{-0.5, -0.5}));
  // A NaN eta is accepted at construction and reaches both players. isnan is needed here because
  // NaN compares unequal even to itself, so a StepSizes comparison could not succeed.
  EXPECT_TRUE(std::isnan(make_ogda(kNaN, 2).eta.x));
  EXPECT_TRUE(std::isnan(make_ogda(kNaN, 2).eta.y));
  EXPECT_NE(ogda.x_hat.data(), ogda.y_hat.data()) << "two separate vectors";
}

// The two kinds that start from uniform hats have no probability vector of length 0 to start from
// and refuse, with the same text the projection gives for empty input. Zero sums of length 0 are
// valid, so the leader form is built.
TEST(Construction, DimZero) {
  EXPECT_EQ(failure_of([] { make_ogda(0.1, 0); }), "Issue computing theta");
  EXPECT_EQ(failure_of([] { make_omwu_oomd(0.1, 0); }), "Issue computing theta");
  const OmwuOftrl oftrl = make_omwu_oftrl(0.1, 0);
  EXPECT_TRUE(oftrl.x_grad_sum.empty());
  EXPECT_TRUE(oftrl.y_grad_sum.empty());
}

class PerKind : public ::testing::TestWithParam<int> {};

TEST_P(PerKind, DimOneAdaptsToTheGameAndResetKeepsTheLengths) {
  Optimizer optimizer = build(GetParam(), 0.1, 1);
  // Rows and columns differ in number, so a side that took its length from the wrong player would
  // show up. The kept vectors start with length 1 and must grow to 3 and 4 in the first step.
  GameState state = game_state_from_matrix(Matrix(3, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  StepScratch scratch;
  step(optimizer, state, scratch);
  ASSERT_EQ(x_side(optimizer).size(), 3u);
  ASSERT_EQ(y_side(optimizer).size(), 4u);
  EXPECT_EQ(state.x.size(), 3u);
  EXPECT_EQ(state.y.size(), 4u);
  reset(optimizer);
  // Reset goes back to the kind's own starting values at the adapted lengths: zeros for the sums,
  // otherwise uniform hats of 1/3 for the three rows and 1/4 for the four columns.
  const bool sums = GetParam() == 2;
  EXPECT_EQ(values_of(x_side(optimizer)), std::vector<double>(3, sums ? 0.0 : 1.0 / 3));
  EXPECT_EQ(values_of(y_side(optimizer)), std::vector<double>(4, sums ? 0.0 : 0.25));
  EXPECT_NO_THROW(step(optimizer, state, scratch));
}

TEST_P(PerKind, DimTwoOnThreeByThreeNamesTheClashingVectorsAndTheDimRule) {
  Optimizer optimizer = build(GetParam(), 0.1, 2);
  GameState state = game_state_from_matrix(Matrix(3, 3));
  // Taken before the step, since the final checks must show that the failed call neither moved x
  // nor resized the optimizer's vector to fit the game.
  const std::vector<double> x_before = values_of(state.x);
  StepScratch scratch;
  const std::string name = GetParam() == 2 ? "x_grad_sum" : "x_hat";
  EXPECT_EQ(failure_of([&] { step(optimizer, state, scratch); }),
            "operands of lengths 2 and 3 are not compatible for an element-wise operation: the "
            "optimizer's " + name + " has 2 entries but the row player's gradient has 3; the game "
            "has 3 rows and 3 columns: build the optimizer with dim 3, or dim 1 to adapt");
  EXPECT_EQ(values_of(state.x), x_before);
  EXPECT_EQ(x_side(optimizer).size(), 2u);
}

TEST_P(PerKind, ColumnMisfitOnARectangularGameKeepsWhatWasStoredBefore) {
  // 2 rows fit dim 2; the 3 columns do not, and the failure comes where the
  // column player's vector first meets its gradient.
  Optimizer optimizer = build(GetParam(), 0.1, 2);
  // The row side passes its length check (2 against 2) before the column side fails (2 against 3).
  // That makes the order of the work inside a step visible in what has been stored.
  GameState state = game_state_from_matrix(Matrix(2, 3, {1, 2, 3, 4, 5, 6}));
  StepScratch scratch;
  const std::string name = GetParam() == 2 ? "y_grad_sum" : "y_hat";
  EXPECT_EQ(failure_of([&] { step(optimizer, state, scratch); }),
            "operands of lengths 2 and 3 are not compatible for an element-wise operation: the "
            "optimizer's " + name + " has 2 entries but the column player's gradient has 3; the "
            "game has 2 rows and 3 columns: build the optimizer with dim 1 to adapt (any other "
            "dim needs both players to have dim actions)");
  // Only the leader form stores anything first: its row sum has advanced.
  const std::vector<double> row_side = values_of(x_side(optimizer));
  if (GetParam() == 2) {
    EXPECT_NE(row_side, std::vector<double>(2, 0.0));
  } else {
    EXPECT_EQ(row_side, std::vector<double>(2, 0.5));
  }
}

TEST_P(PerKind, MismatchedStrategyFailsBeforeAnyChange) {
  Optimizer optimizer = build(GetParam(), 0.1, 2);
  // Here the state contradicts itself: y has three entries for a matrix with two columns. The
  // product of matrix and y fails before the optimizer's own vectors are touched, hence the matrix
  // multiplication text.
  GameState state{Vector{0.5, 0.5}, Vector{0.2, 0.3, 0.5}, Matrix(2, 2, {1, 2, 3, 4})};
  StepScratch scratch;
  EXPECT_NE(failure_of([&] { step(optimizer, state, scratch); })
                .find("not compatible for matrix multiplication"),
            std::string::npos);
  EXPECT_EQ(values_of(state.x), (std::vector<double>{0.5, 0.5}));
  // A freshly built optimizer supplies the expected starting values, so the same line serves hats
  // and sums.
  EXPECT_EQ(values_of(x_side(optimizer)), values_of(x_side(build(GetParam(), 0.1, 2))));
}

TEST_P(PerKind, FirstStepReturnsTheGapOfTheStartingStrategies) {
  Optimizer optimizer = build(GetParam(), 0.1, 2);
  // The columns pay (0, 1) against x and the rows cost (0.5, 0.5) against y, so the gap is the
  // best column minus the cheapest row: 1 - 0.5 = 0.5. These values are exact in binary, which
  // permits EXPECT_EQ.
  GameState state{Vector{1.0, 0.0}, Vector{0.5, 0.5}, Matrix(2, 2, {0, 1, 1, 0})};
  StepScratch scratch;
  EXPECT_EQ(step(optimizer, state, scratch), 0.5);
}

TEST_P(PerKind, LargePayoffsDoNotOverflow) {
  // eta * g reaches 1000: after the shift the largest weight is 1.0.
  Optimizer optimizer = build(GetParam(), 0.1, 2);
  // With uniform strategies the first row costs 20000 * 0.5 = 10000, and eta 0.1 turns that into
  // 1000. An unshifted exp(1000) for the column player would be infinite, and normalising would
  // then give NaN.
  GameState state = game_state_from_matrix(Matrix(2, 2, {20000, 0, 0, 0}));
  StepScratch scratch;
  step(optimizer, state, scratch);
  for (const Vector* v : {&state.x, &state.y}) {
    for (double e : *v) EXPECT_TRUE(std::isfinite(e));
  }
  EXPECT_NEAR(state.x[1], 1.0, 1e-12) << "the row player flees the costly row";
  EXPECT_NEAR(state.y[0], 1.0, 1e-12) << "the column player takes the rich column";
}

INSTANTIATE_TEST_SUITE_P(Kinds, PerKind, ::testing::Values(0, 1, 2),
                         [](const auto& info) {
                           // The generated names become part of the test names, so they may hold
                           // only letters, digits and underscores and must differ between kinds.
                           return std::string(info.param == 0   ? "Ogda"
                                              : info.param == 1 ? "OmwuOomd"
                                                                : "OmwuOftrl");
                         });

TEST(Reset, EmptyHatsFailWithTheCheckText) {
  // Reset refills a hat at its present length, and a hat of length 0 cannot sum to 1, so the
  // simplex check refuses it. Building the Ogda directly gets round the refusal that make_ogda
  // gives for dim 0.
  Optimizer optimizer = Ogda{Vector{}, Vector{1.0}, 0.1};
  EXPECT_EQ(failure_of([&] { reset(optimizer); }),
            "unable to reset optimizer: \"v does not belong on the simplex. Last values : [], "
            "shape=[0], strides=[0], layout=CFcf (0xf), const ndim=1\"");
  // The valid x_hat deliberately starts away from uniform, so that finding (0.5, 0.5) afterwards
  // proves it was rewritten before y_hat failed.
  Optimizer oomd = OmwuOomd{Vector{0.2, 0.8}, Vector{}, 0.1};
  EXPECT_NE(failure_of([&] { reset(oomd); }), "<no failure>");
  EXPECT_EQ(values_of(std::get<OmwuOomd>(oomd).x_hat), (std::vector<double>{0.5, 0.5}))
      << "x_hat is reset before the y_hat check fails";
}

// --- OGDA -------------------------------------------------------------------

TEST(OgdaStep, WorkedExampleTwoSteps) {
  Optimizer optimizer = make_ogda(0.1, 2);
  GameState state = worked_game();
  StepScratch scratch;
  // The row gradient is A y = (1, 0.5) and the column gradient is -(1, 0.5). For x, the hat moves
  // to (0.4, 0.45), and projecting adds 0.075 to each entry, giving (0.475, 0.525). The same
  // gradient applied again to the new hat gives (0.375, 0.475), which projects to (0.45, 0.55).
  EXPECT_NEAR(step(optimizer, state, scratch), 0.5, 1e-15);
  expect_near_all(state.x, {0.45, 0.55}, 1e-15, "x");
  expect_near_all(state.y, {0.55, 0.45}, 1e-15, "y");
  expect_near_all(std::get<Ogda>(optimizer).x_hat, {0.475, 0.525}, 1e-15, "x_hat");
  expect_near_all(std::get<Ogda>(optimizer).y_hat, {0.525, 0.475}, 1e-15, "y_hat");
  // The gap now comes from the strategies stored by the first step: the columns pay (0.9, 0.55)
  // and the rows cost (1.1, 0.45), so 0.9 - 0.45 = 0.45.
  EXPECT_NEAR(step(optimizer, state, scratch), 0.45, 1e-15);
  expect_near_all(state.x, {0.41, 0.59}, 1e-15, "x");
  expect_near_all(state.y, {0.56, 0.44}, 1e-15, "y");
}

TEST(OgdaStep, EtaZeroAndZeroPayoffKeepTheHats) {
  Optimizer optimizer = Ogda{Vector{0.25, 0.75}, Vector{0.6, 0.4}, 0.0};
  // Strategies unlike the hats show that a step moves from the hats, not from the current
  // strategies: with eta 0 the gradient vanishes and x and y land on the old hats.
  GameState state{Vector{1.0, 0.0}, Vector{1.0, 0.0}, Matrix(2, 2, {1, 2, 3, 4})};
  StepScratch scratch;
  EXPECT_EQ(step(optimizer, state, scratch), 2.0 - 1.0);
  expect_near_all(state.x, {0.25, 0.75}, 1e-15, "x");
  expect_near_all(state.y, {0.6, 0.4}, 1e-15, "y");

  Optimizer second = make_ogda(0.3, 2);
  GameState zero_game{Vector{0.1, 0.9}, Vector{0.7, 0.3}, Matrix(2, 2)};
  zero_game.x = std::get<Ogda>(second).x_hat;
  EXPECT_EQ(step(second, zero_game, scratch), 0.0);
  expect_near_all(zero_game.x, {0.5, 0.5}, 1e-15, "x");
  expect_near_all(std::get<Ogda>(second).y_hat, {0.5, 0.5}, 1e-15, "y_hat");
}

TEST(OgdaStep, NanPayoffChangesNothing) {
  Optimizer optimizer = make_ogda(0.1, 2);
  GameState state = worked_game();
  // The NaN makes the first entry of both gradients NaN. The row player's first projection refuses
  // it, before anything is stored.
  state.a(0, 0) = kNaN;
  StepScratch scratch;
  EXPECT_EQ(failure_of([&] { step(optimizer, state, scratch); }), "NaN encountered");
  EXPECT_EQ(values_of(state.x), (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(values_of(state.y), (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(values_of(std::get<Ogda>(optimizer).x_hat), (std::vector<double>{0.5, 0.5}));
}

TEST(OgdaStep, FailureOfTheLastProjectionLeavesXReplaced) {
  // Column-player move: y_hat - d_y = -2e17 + 2e17 = 0 projects to (1), but
  // y_hat' - d_y = 1 + 2e17 is too large for a threshold. The row player's
  // projections all succeed.
  Optimizer optimizer = Ogda{Vector{0.5, 0.5}, Vector{-2e17}, 1.0};
  // For the row player the hat moves to (-2e17, 0.5), which projects to (0, 1), and the second
  // move gives (0, 1) again. Both hats and x' are therefore ready when the projection for y'
  // fails. At 2e17 neighbouring doubles are 32 apart, so subtracting the radius 1 changes nothing
  // and no position passes.
  GameState state{Vector{1.0, 0.0}, Vector{1.0}, Matrix(2, 1, {2e17, 0})};
  StepScratch scratch;
  EXPECT_EQ(failure_of([&] { step(optimizer, state, scratch); }), "Issue computing theta");
  EXPECT_EQ(values_of(state.x), (std::vector<double>{0.0, 1.0})) << "x' stored";
  EXPECT_EQ(values_of(state.y), (std::vector<double>{1.0}));
  // The hats are unchanged although their projections succeeded, so a step must not store them
  // until both strategies are in place.
  EXPECT_EQ(values_of(std::get<Ogda>(optimizer).x_hat), (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(values_of(std::get<Ogda>(optimizer).y_hat), (std::vector<double>{-2e17}));
}

// --- OMWU, mirror-descent form ----------------------------------------------

TEST(OmwuOomdStep, WorkedExample) {
  Optimizer optimizer = make_omwu_oomd(0.1, 2);
  GameState state = worked_game();
  StepScratch scratch;
  // For x the shifted weights are (exp(-0.05), 1) = (0.951229, 1). Applied to the uniform hat they
  // give 0.951229 / 1.951229 = 0.487503, and applied once more they give 0.904837 / 1.904837 =
  // 0.475021.
  EXPECT_NEAR(step(optimizer, state, scratch), 0.5, 1e-15);
  expect_near_all(state.x, {0.475021, 0.524979}, 1e-6, "x");
  expect_near_all(state.y, {0.524979, 0.475021}, 1e-6, "y");
  expect_near_all(std::get<OmwuOomd>(optimizer).x_hat, {0.487503, 0.512497}, 1e-6, "x_hat");
  expect_near_all(std::get<OmwuOomd>(optimizer).y_hat, {0.512497, 0.487503}, 1e-6, "y_hat");
}

TEST(OmwuOomdStep, EtaZeroMovesToTheOldHat) {
  Optimizer optimizer = OmwuOomd{Vector{0.25, 0.75}, Vector{0.6, 0.4}, 0.0};
  GameState state{Vector{1.0, 0.0}, Vector{0.0, 1.0}, Matrix(2, 2, {1, 2, 3, 4})};
  StepScratch scratch;
  step(optimizer, state, scratch);
  expect_near_all(state.x, {0.25, 0.75}, 1e-15, "x");
  expect_near_all(state.y, {0.6, 0.4}, 1e-15, "y");
  expect_near_all(std::get<OmwuOomd>(optimizer).x_hat, {0.25, 0.75}, 1e-15, "x_hat");
}

TEST(OmwuOomdStep, EpsilonKeepsHatsPositiveWhenWeightsUnderflow) {
  Optimizer optimizer = make_omwu_oomd(1.0, 2);
  // The row gradient is (2500, 0), and exp(-2500) underflows to 0. The epsilon added to the hat
  // keeps its entry above zero, but the strategy multiplies that entry by the zero weight again
  // and gets nothing added.
  GameState state = game_state_from_matrix(Matrix(2, 2, {5000, 0, 0, 0}));
  StepScratch scratch;
  step(optimizer, state, scratch);
  const auto& k = std::get<OmwuOomd>(optimizer);
  for (double e : k.x_hat) EXPECT_GT(e, 0.0);
  for (double e : k.y_hat) EXPECT_GT(e, 0.0);
  EXPECT_EQ(state.x[0], 0.0) << "the underflowed weight gives an exact zero strategy entry";
  EXPECT_EQ(state.y[1], 0.0);
}

TEST(OmwuOomdStep, NanPayoffRefusesXFirstAndChangesNothing) {
  Optimizer optimizer = make_omwu_oomd(0.1, 2);
  GameState state = worked_game();
  // Only the second gradient entry is NaN, yet the message lists two NaNs, because dividing by the
  // NaN sum spreads it to the whole vector.
  state.a(1, 1) = kNaN;
  StepScratch scratch;
  EXPECT_EQ(failure_of([&] { step(optimizer, state, scratch); }),
            "x doesn't lie on the simplex: \"v does not belong on the simplex. Last values : "
            "[NaN, NaN], shape=[2], strides=[1], layout=CFcf (0xf), const ndim=1\"");
  EXPECT_EQ(values_of(state.x), (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(values_of(state.y), (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(values_of(std::get<OmwuOomd>(optimizer).x_hat), (std::vector<double>{0.5, 0.5}));
}

// The flags say which vectors must differ from their starting values after the failed step.
// Because storing is detected as a change, each case needs starting values that a successful store
// would really alter.
struct OomdPartialCase {
  const char* name;
  Matrix a;
  std::vector<double> x, y, x_hat, y_hat;
  const char* context;
  bool x_stored, y_stored, x_hat_stored;
};

class OmwuOomdPartial : public ::testing::TestWithParam<OomdPartialCase> {};

// Each result is checked just before it is stored, in the order x, y, x_hat, y_hat, so a refusal
// leaves the earlier vectors new and the later ones old.
TEST_P(OmwuOomdPartial, StoresInOrderUntilTheRefusedCheck) {
  const auto& c = GetParam();
  Optimizer optimizer = OmwuOomd{Vector::from_span(c.x_hat), Vector::from_span(c.y_hat), 1.0};
  GameState state{Vector::from_span(c.x), Vector::from_span(c.y), c.a};
  StepScratch scratch;
  const std::string message = failure_of([&] { step(optimizer, state, scratch); });
  // rfind with position 0 tests for a prefix: it can match only at the start, so a result of 0
  // means the message begins with the expected context.
  EXPECT_EQ(message.rfind(std::string(c.context) + ": \"v does not belong", 0), 0u) << message;
  const auto& k = std::get<OmwuOomd>(optimizer);
  EXPECT_EQ(values_of(state.x) != c.x, c.x_stored);
  EXPECT_EQ(values_of(state.y) != c.y, c.y_stored);
  EXPECT_EQ(values_of(k.x_hat) != c.x_hat, c.x_hat_stored);
  EXPECT_EQ(values_of(k.y_hat), c.y_hat) << "y_hat is stored last, never before a failure";
}

// A hat entry of -1.7e308 meeting a weight exp(-740) (subnormal) gives a
// negative new hat entry, while the strategy entry (the square of the weight)
// underflows to -0.0, which the check accepts.
INSTANTIATE_TEST_SUITE_P(
    Table, OmwuOomdPartial,
    ::testing::Values(
        OomdPartialCase{"y_refused", Matrix(2, 2), {0.0, 1.0}, {1.0, 0.0}, {0.25, 0.75},
                        {-1.0, 2.0}, "y doesn't lie on the simplex", true, false, false},
        OomdPartialCase{"x_hat_refused", Matrix(2, 2, {740, 0, 0, 0}), {0.5, 0.5}, {1.0, 0.0},
                        {-1.7e308, 1.0}, {0.5, 0.5}, "x_hat doesn't lie on the simplex", true,
                        true, false},
        OomdPartialCase{"y_hat_refused", Matrix(2, 2, {-740, 0, 0, 0}), {1.0, 0.0}, {0.5, 0.5},
                        {0.25, 0.75}, {-1.7e308, 1.0}, "y_hat doesn't lie on the simplex", true,
                        true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- OMWU, leader form --------------------------------------------------------

TEST(OmwuOftrlStep, WorkedExampleTwoSteps) {
  Optimizer optimizer = make_omwu_oftrl(0.1, 2);
  GameState state = worked_game();
  StepScratch scratch;
  EXPECT_NEAR(step(optimizer, state, scratch), 0.5, 1e-15);
  expect_near_all(state.x, {0.475021, 0.524979}, 1e-6, "x");
  expect_near_all(state.y, {0.524979, 0.475021}, 1e-6, "y");
  // The reference stays valid over the second step because the step updates the held kind in
  // place, so the later checks through k read the new sums.
  const auto& k = std::get<OmwuOftrl>(optimizer);
  EXPECT_EQ(values_of(k.x_grad_sum), (std::vector<double>{1.0, 0.5}));
  EXPECT_EQ(values_of(k.y_grad_sum), (std::vector<double>{-1.0, -0.5}));

  // The second row gradient is (1.049958, 0.475021), which brings the sum to (2.04996, 0.975021).
  // Counting that gradient once more gives exponents that differ by 0.1 * 1.649874, so x[0] =
  // 0.84790 / 1.84790 = 0.458846.
  EXPECT_NEAR(step(optimizer, state, scratch), 0.475021, 1e-6);
  expect_near_all(state.x, {0.458846, 0.541154}, 1e-6, "x");
  expect_near_all(state.y, {0.533702, 0.466298}, 1e-6, "y");
  expect_near_all(k.x_grad_sum, {2.04996, 0.975021}, 1e-5, "x_grad_sum");
  expect_near_all(k.y_grad_sum, {-1.95004, -1.02498}, 1e-5, "y_grad_sum");
}

TEST(OmwuOftrlStep, SumsAccumulateTheGradients) {
  Optimizer optimizer = make_omwu_oftrl(0.05, 2);
  GameState state = worked_game();
  StepScratch scratch;
  Vector expected_sum(2);
  for (int k = 0; k < 5; ++k) {
    Vector gx, gy;
    // Must run before the step, which replaces the strategies these gradients depend on. Adding
    // them in the same order as the optimizer makes the exact comparison of the sums possible.
    gradients(state, gx, gy);
    for (std::size_t i = 0; i < 2; ++i) expected_sum[i] += gx[i];
    step(optimizer, state, scratch);
    const Vector& sum = std::get<OmwuOftrl>(optimizer).x_grad_sum;
    EXPECT_EQ(values_of(sum), values_of(expected_sum));
    // The sum already holds the newest gradient, and gx is added again as the prediction of the
    // next one, so the latest gradient counts twice.
    const double w0 = std::exp(-0.05 * (sum[0] + gx[0]));
    const double w1 = std::exp(-0.05 * (sum[1] + gx[1]));
    EXPECT_NEAR(state.x[0], w0 / (w0 + w1), 1e-15);
  }
}

TEST(OmwuOftrlStep, EtaZeroGivesUniformStrategies) {
  // The large and uneven sums must have no influence: every exponent is zero, every weight is
  // exactly 1, and dividing by the count gives exactly 1/3 and 1/2.
  Optimizer optimizer = OmwuOftrl{Vector{5.0, -3.0, 1e6}, Vector{2.0, 7.0}, 0.0};
  GameState state{Vector{1.0, 0.0, 0.0}, Vector{0.0, 1.0}, Matrix(3, 2, {1, 2, 3, 4, 5, 6})};
  StepScratch scratch;
  step(optimizer, state, scratch);
  EXPECT_EQ(values_of(state.x), std::vector<double>(3, 1.0 / 3));
  EXPECT_EQ(values_of(state.y), std::vector<double>(2, 0.5));
}

TEST(OmwuOftrlStep, RefusalsComeAfterBothSumsAdvanced) {
  Optimizer optimizer = make_omwu_oftrl(0.1, 2);
  GameState state = worked_game();
  // The entry in row 0, column 1 spoils the first entry of the row gradient and the second of the
  // column gradient, which is why the sums are NaN at different positions.
  state.a(0, 1) = kNaN;
  StepScratch scratch;
  EXPECT_EQ(failure_of([&] { step(optimizer, state, scratch); })
                .rfind("x doesn't lie on the simplex: \"v does not belong on the simplex. "
                       "Last values : [NaN, NaN]",
                       0),
            0u);
  // Unlike the hats of the mirror-descent form, the sums are not rolled back or held until the
  // checks pass, so after a refusal they keep the NaN until a reset.
  const auto& k = std::get<OmwuOftrl>(optimizer);
  EXPECT_TRUE(std::isnan(k.x_grad_sum[0]));
  EXPECT_TRUE(std::isnan(k.y_grad_sum[1]));
  EXPECT_EQ(values_of(state.x), (std::vector<double>{0.5, 0.5}));

  // A NaN only in the column player's sum: x is stored, then y is refused.
  Optimizer second = OmwuOftrl{Vector{0.0, 0.0}, Vector{kNaN, 0.0}, 0.1};
  GameState fresh = worked_game();
  EXPECT_EQ(failure_of([&] { step(second, fresh, scratch); })
                .rfind("y doesn't lie on the simplex: \"", 0),
            0u);
  // The row player's clean zero sums give the ordinary first-step result, which is already stored
  // when y is refused.
  expect_near_all(fresh.x, {0.475021, 0.524979}, 1e-6, "x");
  EXPECT_EQ(values_of(fresh.y), (std::vector<double>{0.5, 0.5}));
}

// The multiplicative-weights steps against the rules written out pass by
// pass, with every sum in index order: the step's fused passes, and the
// exponential it skips where the shifted exponent is zero, must give the
// same bits. Gradients come from the same `gradients` call as the step's.
struct Reference {
  // Sums strictly from left to right and then divides. Floating-point addition is not associative,
  // so another order could change the last bits and break the exact comparison.
  static std::vector<double> normalised(std::vector<double> v) {
    double s = 0.0;
    for (const double e : v) s += e;
    for (double& e : v) e = e / s;
    return v;
  }
  // Subtracting the maximum first makes the largest exponent 0 and its weight exactly 1.
  // Normalising cancels the common factor, so the shift affects range and rounding, not the
  // intended proportions.
  static std::vector<double> shifted_exp(std::vector<double> u) {
    double m = -std::numeric_limits<double>::infinity();
    for (const double e : u) m = e > m ? e : m;
    for (double& e : u) e = std::exp(e - m);
    return u;
  }
};

class MultiplicativeWeightsBits : public ::testing::TestWithParam<int> {};

TEST_P(MultiplicativeWeightsBits, StepsMatchTheRulesPassByPass) {
  const bool mirror = GetParam() == 0;
  const std::size_t r = 5;
  const std::size_t c = 7;
  GameState state{Vector(r, 1.0 / 5), Vector(c, 1.0 / 7), Matrix(r, c)};
  for (std::size_t k = 0; k < r * c; ++k) {
    // Uneven payoffs of both signs make sums and quotients round, so a different order of
    // operations is likely to show in the low bits.
    state.a.flat()[k] = std::sin(static_cast<double>(7 * k + 1)) * 3.0;
  }
  const double eta = 0.37;
  // Dim 5 fits only the rows. The column side is replaced by one of length 7 below, because a
  // single dim cannot describe a rectangular game.
  Optimizer optimizer =
      mirror ? Optimizer(make_omwu_oomd(eta, 5)) : Optimizer(make_omwu_oftrl(eta, 5));
  if (mirror) {
    std::get<OmwuOomd>(optimizer).y_hat = Vector(c, 1.0 / 7);
  } else {
    std::get<OmwuOftrl>(optimizer).y_grad_sum = Vector(c);
  }
  StepScratch scratch;
  // Each round takes its expectation from the state the previous step left, so forty steps cover
  // strategies that have moved away from uniform.
  for (int t = 0; t < 40; ++t) {
    Vector gx, gy;
    gradients(state, gx, gy);
    std::vector<double> want_x, want_y, want_u, want_v;
    // Computes one player's new strategy and new kept vector from the gradient and the old kept
    // vector. Both players use it unchanged, since the column gradient already carries its
    // negative sign.
    const auto player = [&](const Vector& g, const Vector& side, std::vector<double>& strategy,
                            std::vector<double>& kept) {
      std::vector<double> u(g.size());
      if (mirror) {
        for (std::size_t i = 0; i < g.size(); ++i) u[i] = g[i] * -eta;
        const std::vector<double> w = Reference::shifted_exp(u);
        std::vector<double> hat(g.size());
        for (std::size_t i = 0; i < g.size(); ++i) {
          // The epsilon joins each product before the division, so the sum used for normalising
          // includes it. Adding it afterwards would give other bits.
          hat[i] = side[i] * w[i] + std::numeric_limits<double>::epsilon();
        }
        kept = Reference::normalised(hat);
        std::vector<double> z(g.size());
        // The strategy starts from the new, normalised hat and applies the same weights a second
        // time.
        for (std::size_t i = 0; i < g.size(); ++i) z[i] = kept[i] * w[i];
        strategy = Reference::normalised(z);
      } else {
        kept.resize(g.size());
        for (std::size_t i = 0; i < g.size(); ++i) kept[i] = side[i] + g[i];
        for (std::size_t i = 0; i < g.size(); ++i) u[i] = (kept[i] + g[i]) * -eta;
        strategy = Reference::normalised(Reference::shifted_exp(u));
      }
    };
    // Both calls come before the step, which overwrites the kept vectors they read.
    player(gx, x_side(optimizer), want_x, want_u);
    player(gy, y_side(optimizer), want_y, want_v);
    step(optimizer, state, scratch);
    // ASSERT rather than EXPECT, since the next round builds on this state and one wrong step
    // would make the following rounds fail as well.
    ASSERT_EQ(values_of(state.x), want_x) << "step " << t;
    ASSERT_EQ(values_of(state.y), want_y) << "step " << t;
    ASSERT_EQ(values_of(x_side(optimizer)), want_u) << "step " << t;
    ASSERT_EQ(values_of(y_side(optimizer)), want_v) << "step " << t;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, MultiplicativeWeightsBits, ::testing::Values(0, 1),
                         [](const auto& info) {
                           return info.param == 0 ? "OmwuOomd" : "OmwuOftrl";
                         });

}  // namespace
}  // namespace kestrane
