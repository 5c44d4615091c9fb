// tests/cpp/core/step_reference_test.cpp: every kind's step, bit for bit, against its rules written out pass by pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "cpu_paths.hpp"
#include "optimizers/core/dynamic.hpp"
#include "optimizers/core/omwu_update.hpp"
#include "optimizers/core/optimizer.hpp"

namespace kestrane {
namespace {

using Values = std::vector<double>;

std::vector<std::uint64_t> bits(std::span<const double> v) {
  std::vector<std::uint64_t> out;
  for (const double e : v) out.push_back(std::bit_cast<std::uint64_t>(e));
  return out;
}

/// Entry i of an operand under the length rule (a single entry repeats).
double at(const Values& v, std::size_t i) { return v.size() == 1 ? v[0] : v[i]; }

/// The rules one plain pass at a time, every sum in index order from +0.0.
/// The products are not restated: they come from the same `gradients` call
/// as the step's, since their summation order is the kernels' own.
struct Rules {
  static Values normalised(Values v) {
    double s = 0.0;
    for (const double e : v) s += e;
    for (double& e : v) e = e / s;
    return v;
  }
  static Values shifted_exp(Values u) {
    double m = -std::numeric_limits<double>::infinity();
    for (const double e : u) m = e > m ? e : m;
    for (double& e : u) e = std::exp(e - m);
    return u;
  }
  static Values project(const Values& v) {
    Values u = v;
    std::sort(u.begin(), u.end(), std::greater<double>());
    double s = 0.0;
    double theta = 0.0;
    for (std::size_t k = 0; k < u.size(); ++k) {
      s += u[k];
      const double t = (s - 1.0) / static_cast<double>(k + 1);
      if (u[k] > t) theta = t;
    }
    Values out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] - theta > 0.0 ? v[i] - theta : 0.0;
    return out;
  }

  /// One player's new strategy and new internal vector.
  static std::pair<Values, Values> player(int kind, const Values& g, const Values& side,
                                          double eta) {
    const std::size_t n = g.size();
    Values strategy(n);
    Values kept(n);
    if (kind == 0) {
      Values d(n), hat_step(n), x_step(n);
      for (std::size_t i = 0; i < n; ++i) d[i] = g[i] * eta;
      for (std::size_t i = 0; i < n; ++i) hat_step[i] = at(side, i) - d[i];
      kept = project(hat_step);
      for (std::size_t i = 0; i < n; ++i) x_step[i] = kept[i] - d[i];
      strategy = project(x_step);
    } else if (kind == 1) {
      Values u(n), hat(n), z(n);
      for (std::size_t i = 0; i < n; ++i) u[i] = g[i] * -eta;
      const Values w = shifted_exp(u);
      for (std::size_t i = 0; i < n; ++i) {
        hat[i] = at(side, i) * w[i] + std::numeric_limits<double>::epsilon();
      }
      kept = normalised(hat);
      for (std::size_t i = 0; i < n; ++i) z[i] = kept[i] * w[i];
      strategy = normalised(z);
    } else {
      Values u(n);
      for (std::size_t i = 0; i < n; ++i) kept[i] = at(side, i) + g[i];
      for (std::size_t i = 0; i < n; ++i) u[i] = (kept[i] + g[i]) * -eta;
      strategy = normalised(shifted_exp(u));
    }
    return {strategy, kept};
  }
};

Values values_of(std::span<const double> v) { return {v.begin(), v.end()}; }

std::span<const double> side(const Optimizer& o, bool x) {
  return std::visit(
      [x](const auto& k) -> std::span<const double> {
        if constexpr (requires { k.x_hat; }) {
          return x ? k.x_hat.span() : k.y_hat.span();
        } else {
          return x ? k.x_grad_sum.span() : k.y_grad_sum.span();
        }
      },
      o);
}

// kind (0 OGDA, 1 mirror descent, 2 leader), rows, columns, eta. Non-square
// games use an optimizer of dim 1, whose single entries repeat at the first
// step; 2 x 2 and 20 x 20 take the step's fixed-size and short-row paths; a
// large eta drives weights to underflow and projections to the boundary, a
// huge one drives exponents below the point where exp's call is skipped.
using Case = std::tuple<int, std::pair<std::size_t, std::size_t>, double>;

std::string case_name(const Case& c) {
  static const char* const kKinds[] = {"Ogda", "OmwuOomd", "OmwuOftrl"};
  const auto& shape = std::get<1>(c);
  return std::string(kKinds[std::get<0>(c)]) + "_" + std::to_string(shape.first) + "x" +
         std::to_string(shape.second) + "_eta_" + std::to_string(static_cast<int>(std::get<2>(c) * 100));
}

class StepAgainstRules : public ::testing::TestWithParam<Case> {};

TEST_P(StepAgainstRules, SixtyStepsBitForBit) {
  const auto [kind, shape, eta] = GetParam();
  const auto [r, c] = shape;
  GameState state{Vector(r, 1.0 / static_cast<double>(r)), Vector(c, 1.0 / static_cast<double>(c)),
                  Matrix(r, c)};
  for (std::size_t k = 0; k < r * c; ++k) {
    state.a.flat()[k] = std::sin(static_cast<double>(11 * k + 2)) * 2.0;
  }
  const std::uint64_t dim = r == c ? r : 1;
  Optimizer optimizer = kind == 0   ? Optimizer(make_ogda(eta, dim))
                        : kind == 1 ? Optimizer(make_omwu_oomd(eta, dim))
                                    : Optimizer(make_omwu_oftrl(eta, dim));
  StepScratch scratch;
  for (int t = 0; t < 60; ++t) {
    Vector gx, gy;
    gradients(state, gx, gy);
    const auto [want_x, want_u] =
        Rules::player(kind, values_of(gx.span()), values_of(side(optimizer, true)), eta);
    const auto [want_y, want_v] =
        Rules::player(kind, values_of(gy.span()), values_of(side(optimizer, false)), eta);
    step(optimizer, state, scratch);
    ASSERT_EQ(bits(state.x.span()), bits(want_x)) << "x, step " << t;
    ASSERT_EQ(bits(state.y.span()), bits(want_y)) << "y, step " << t;
    ASSERT_EQ(bits(side(optimizer, true)), bits(want_u)) << "x side, step " << t;
    ASSERT_EQ(bits(side(optimizer, false)), bits(want_v)) << "y side, step " << t;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StepAgainstRules,
    ::testing::Combine(::testing::Values(0, 1, 2),
                       ::testing::Values(std::pair<std::size_t, std::size_t>{2, 2},
                                         std::pair<std::size_t, std::size_t>{3, 3},
                                         std::pair<std::size_t, std::size_t>{2, 5},
                                         std::pair<std::size_t, std::size_t>{20, 20},
                                         std::pair<std::size_t, std::size_t>{37, 37}),
                       ::testing::Values(0.05, 8.0, 16.0)),
    [](const auto& info) { return case_name(info.param); });

/// The multiplicative baselines' step of one player: N(from ⊙ exp(-eta g - max)).
Values weighted_rule(const Values& from, const Values& g, double eta) {
  Values u(g.size());
  for (std::size_t i = 0; i < g.size(); ++i) u[i] = g[i] * -eta;
  const Values w = Rules::shifted_exp(u);
  Values p(g.size());
  for (std::size_t i = 0; i < g.size(); ++i) p[i] = from[i] * w[i];
  return Rules::normalised(p);
}

// The multiplicative baselines (false: mwu, true: mirror_prox) on the same
// games: large steps drive their strategies through subnormal entries, tiny
// weights and subnormal quotients on the way to a pure strategy.
using BaselineCase = std::tuple<bool, std::pair<std::size_t, std::size_t>, double>;

class MultiplicativeBaselineAgainstRules : public ::testing::TestWithParam<BaselineCase> {};

TEST_P(MultiplicativeBaselineAgainstRules, TwoHundredStepsBitForBit) {
  const auto [extra, shape, eta] = GetParam();
  const auto [r, c] = shape;
  // With the careful normalisation and without it.
  for (const bool careful : {true, false}) {
    SCOPED_TRACE(careful ? "careful forms" : "plain forms");
    const CarefulForms forms(careful);
    GameState state{Vector(r, 1.0 / static_cast<double>(r)), Vector(c, 1.0 / static_cast<double>(c)),
                    Matrix(r, c)};
    for (std::size_t k = 0; k < r * c; ++k) {
      state.a.flat()[k] = std::sin(static_cast<double>(11 * k + 2)) * 2.0;
    }
    AnyDynamic dynamic = extra ? AnyDynamic(MirrorProx{{eta, eta}}) : AnyDynamic(Mwu{{eta, eta}});
    StepScratch scratch;
    bool met_subnormal = false;
    for (int t = 0; t < 200; ++t) {
      Vector gx, gy;
      gradients(state, gx, gy);
      const Values x = values_of(state.x.span());
      const Values y = values_of(state.y.span());
      Values want_x = weighted_rule(x, values_of(gx.span()), eta);
      Values want_y = weighted_rule(y, values_of(gy.span()), eta);
      if (extra) {
        GameState half{Vector(r), Vector(c), Matrix(state.a)};
        std::copy(want_x.begin(), want_x.end(), half.x.begin());
        std::copy(want_y.begin(), want_y.end(), half.y.begin());
        gradients(half, gx, gy);
        want_x = weighted_rule(x, values_of(gx.span()), eta);
        want_y = weighted_rule(y, values_of(gy.span()), eta);
      }
      step(dynamic, state, scratch);
      ASSERT_EQ(bits(state.x.span()), bits(want_x)) << "x, step " << t;
      ASSERT_EQ(bits(state.y.span()), bits(want_y)) << "y, step " << t;
      for (const Values* v : {&want_x, &want_y}) {
        for (const double e : *v) met_subnormal |= std::fpclassify(e) == FP_SUBNORMAL;
      }
    }
    if (eta > 1.0) EXPECT_TRUE(met_subnormal) << "the case is there to be tested";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MultiplicativeBaselineAgainstRules,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Values(std::pair<std::size_t, std::size_t>{2, 2},
                                         std::pair<std::size_t, std::size_t>{3, 5},
                                         std::pair<std::size_t, std::size_t>{12, 12},
                                         std::pair<std::size_t, std::size_t>{20, 20}),
                       ::testing::Values(0.05, 8.0, 16.0)),
    [](const auto& info) {
      const auto& shape = std::get<1>(info.param);
      return std::string(std::get<0>(info.param) ? "mirror_prox_" : "mwu_") +
             std::to_string(shape.first) + "x" + std::to_string(shape.second) + "_eta_" +
             std::to_string(static_cast<int>(std::get<2>(info.param) * 100));
    });

}  // namespace
}  // namespace kestrane
