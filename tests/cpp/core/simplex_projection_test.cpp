// tests/cpp/core/simplex_projection_test.cpp: the sort-based simplex projection and its ordering.
#include "math/simplex_projection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kestrane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> values_of(const Vector& v) { return {v.begin(), v.end()}; }

struct ProjectionCase {
  const char* name;
  std::vector<double> input;
  std::vector<double> expected;
};

class ProjectionExamples : public ::testing::TestWithParam<ProjectionCase> {};

TEST_P(ProjectionExamples, MatchesWorkedResultInInputOrder) {
  const auto& c = GetParam();
  const Vector v = Vector::from_span(c.input);
  auto result = project_onto_simplex(v, 1.0);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(result.value().size(), c.expected.size());
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    EXPECT_DOUBLE_EQ(result.value()[i], c.expected[i]) << "entry " << i;
    EXPECT_FALSE(std::signbit(result.value()[i])) << "clipped entries are +0.0";
  }
  EXPECT_EQ(values_of(v), c.input) << "the input is left alone";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProjectionExamples,
    ::testing::Values(
        ProjectionCase{"all_positions_pass", {0.2, 0.5, 0.1},
                       {0.2 + 1.0 / 15, 0.5 + 1.0 / 15, 0.1 + 1.0 / 15}},
        ProjectionCase{"second_position_fails", {3, 0}, {1, 0}},
        ProjectionCase{"ties", {1, 1}, {0.5, 0.5}},
        ProjectionCase{"zeros_give_uniform", {0, 0, 0, 0}, {0.25, 0.25, 0.25, 0.25}},
        ProjectionCase{"single_moderate", {5.0}, {1.0}},
        ProjectionCase{"already_on_simplex", {0.25, 0.75}, {0.25, 0.75}},
        ProjectionCase{"minus_infinity_clipped", {-kInf, 0.5, 0.5}, {0.0, 0.5, 0.5}},
        ProjectionCase{"negative_zero_clipped", {-0.0, 2.0}, {0.0, 1.0}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  std::vector<double> input;
  const char* message;
};

class ProjectionRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ProjectionRefusals, RefusesWithMessage) {
  const auto& c = GetParam();
  auto result = project_onto_simplex(Vector::from_span(c.input), 1.0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProjectionRefusals,
    ::testing::Values(RefusalCase{"empty", {}, "Issue computing theta"},
                      RefusalCase{"single_too_large", {1e17}, "Issue computing theta"},
                      RefusalCase{"single_nan", {kNaN}, "Issue computing theta"},
                      RefusalCase{"nan_last_of_two", {1.0, kNaN}, "NaN encountered"},
                      RefusalCase{"nan_first_of_three", {kNaN, 1.0, 2.0}, "NaN encountered"},
                      RefusalCase{"nan_beside_infinity", {kInf, kNaN}, "NaN encountered"},
                      RefusalCase{"plus_infinity", {kInf, 1.0}, "Issue computing theta"},
                      RefusalCase{"single_plus_infinity", {kInf}, "Issue computing theta"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProjectionInto, LongVectorsIgnoreInputOrder) {
  // Beyond the insertion-sort length the general sort takes over; the
  // projection of a permutation must be the same permutation of the result.
  std::vector<double> values;
  for (int i = 0; i < 101; ++i) values.push_back(std::sin(i * 0.7) * 0.05 + (i % 7) * 0.001);
  std::vector<double> reversed(values.rbegin(), values.rend());
  Vector out, reversed_out, scratch;
  ASSERT_FALSE(project_onto_simplex_into(values, 1.0, out, scratch));
  ASSERT_FALSE(project_onto_simplex_into(reversed, 1.0, reversed_out, scratch));
  ASSERT_EQ(out.size(), values.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(out[i], reversed_out[values.size() - 1 - i]);
    EXPECT_GE(out[i], 0.0);
    sum += out[i];
  }
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_GT(std::count(out.begin(), out.end(), 0.0), 0) << "some entries must be clipped";
}

TEST(ProjectionInto, ReusesBuffersAndReportsNanInLongVectors) {
  std::vector<double> values(40, 0.0);
  Vector out, scratch;
  ASSERT_FALSE(project_onto_simplex_into(values, 1.0, out, scratch));
  const double* storage = out.data();
  ASSERT_FALSE(project_onto_simplex_into(values, 1.0, out, scratch));
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(out[17], 1.0 / 40);
  values[33] = kNaN;
  EXPECT_EQ(project_onto_simplex_into(values, 1.0, out, scratch), "NaN encountered");
}

TEST(ProjectionRadius, ScalesTheTotal) {
  auto result = project_onto_simplex(Vector{0.0, 0.0}, 3.0);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(values_of(result.value()), (std::vector<double>{1.5, 1.5}));
}

struct OrderCase {
  double a;
  double b;
  bool before;
};

class OrderDescending : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrderDescending, LargerGoesFirst) {
  const auto& c = GetParam();
  auto result = order_descending(c.a, c.b);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result.value(), c.before);
}

INSTANTIATE_TEST_SUITE_P(Table, OrderDescending,
                         ::testing::Values(OrderCase{2.0, 1.0, true}, OrderCase{1.0, 2.0, false},
                                           OrderCase{1.0, 1.0, false}, OrderCase{0.0, -0.0, false},
                                           OrderCase{-0.0, 0.0, false},
                                           OrderCase{kInf, 1e308, true},
                                           OrderCase{-kInf, -1e308, false}));

TEST(OrderDescending, RefusesNanOnEitherSide) {
  for (auto [a, b] : {std::pair{kNaN, 1.0}, std::pair{1.0, kNaN}, std::pair{kNaN, kNaN}}) {
    auto result = order_descending(a, b);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "NaN encountered");
  }
}

}  // namespace
}  // namespace kestrane
