// tests/cpp/core/baseline_update_test.cpp: the baselines' refusals, their messages and what a refused step leaves stored.
#include "optimizers/core/baseline_update.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "failure_of.hpp"
#include "optimizers/core/dynamic.hpp"

namespace kestrane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> values_of(const Vector& v) { return {v.begin(), v.end()}; }

struct RefusalCase {
  const char* name;
  AnyDynamic dynamic;
  std::vector<double> x, y;
  Matrix a;
  const char* message_start;  // the Failure's message begins with it
  bool x_stored, y_stored;
};

class BaselineRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(BaselineRefusal, NamesWhatFailedAndKeepsTheEarlierStores) {
  const RefusalCase& c = GetParam();
  AnyDynamic dynamic = c.dynamic;
  GameState state{Vector::from_span(c.x), Vector::from_span(c.y), c.a};
  StepScratch scratch;
  const std::string message = failure_of([&] { step(dynamic, state, scratch); });
  EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
  EXPECT_EQ(values_of(state.x) != c.x, c.x_stored);
  EXPECT_EQ(values_of(state.y) != c.y, c.y_stored);
}

/* A NaN payoff reaches both players' gradients, so the first result fails
 * and nothing moves; an infinite payoff met by a zero strategy entry makes
 * only the column player's gradient NaN, so x moves and y fails after it. */
INSTANTIATE_TEST_SUITE_P(
    Table, BaselineRefusal,
    ::testing::Values(
        RefusalCase{"gda_nan", Gda{0.1}, {0.5, 0.5}, {0.5, 0.5}, Matrix(2, 2, {kNaN, 0, 0, 1}),
                    "NaN encountered", false, false},
        RefusalCase{"extragradient_nan", ExtraGradient{{0.1, 0.2}}, {0.5, 0.5}, {0.5, 0.5},
                    Matrix(2, 2, {kNaN, 0, 0, 1}), "NaN encountered", false, false},
        RefusalCase{"mwu_nan", Mwu{0.1}, {0.5, 0.5}, {0.5, 0.5}, Matrix(2, 2, {2, 0, 0, kNaN}),
                    "x doesn't lie on the simplex: \"v does not belong", false, false},
        RefusalCase{"mirror_prox_nan_half_point", MirrorProx{0.1}, {0.5, 0.5}, {0.5, 0.5},
                    Matrix(2, 2, {2, 0, 0, kNaN}), "x_half doesn't lie on the simplex", false, false},
        RefusalCase{"mwu_column_fails_after_row", Mwu{0.1}, {0.0, 0.5, 0.5}, {0.5, 0.5},
                    Matrix(3, 2, {kInf, 0, 1, 1, 0, 3}), "y doesn't lie on the simplex", true,
                    false},
        RefusalCase{"mirror_prox_column_half_point", MirrorProx{0.1}, {0.0, 1.0}, {0.5, 0.5},
                    Matrix(2, 2, {kInf, 0, 1, 1}), "y_half doesn't lie on the simplex", false,
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BaselineStep, TheGapIsThatOfThePairTheStepBeganWith) {
  // Matching pennies from (0.75, 0.25), (0.75, 0.25): g = (0.5, -0.5),
  // h = (-0.5, 0.5), gap 1; every kind records it whatever it evaluates after.
  for (const AnyDynamic& dynamic :
       {AnyDynamic(Gda{0.3}), AnyDynamic(Mwu{0.3}), AnyDynamic(ExtraGradient{0.3}),
        AnyDynamic(MirrorProx{0.3})}) {
    AnyDynamic copy = dynamic;
    GameState state{Vector{0.75, 0.25}, Vector{0.75, 0.25}, Matrix(2, 2, {1, -1, -1, 1})};
    StepScratch scratch;
    EXPECT_EQ(step(copy, state, scratch), 1.0) << copy.index();
    EXPECT_NE(values_of(state.x), (std::vector<double>{0.75, 0.25})) << copy.index();
  }
}

}  // namespace
}  // namespace kestrane
