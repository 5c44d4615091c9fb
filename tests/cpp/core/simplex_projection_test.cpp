// tests/cpp/core/simplex_projection_test.cpp: the sort-based simplex projection and its ordering.
#include "math/simplex_projection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kestrane {
namespace {

// Tests the projection of a vector onto the non-negative vectors with a given sum: worked results,
// refusals, buffer reuse and exact bits. The projection sorts the values in descending order,
// derives a threshold theta from the running sum, and then subtracts theta from each input entry,
// clipping at zero. Since theta depends on the sorted order, the largest group of tests feeds
// awkward values from sample to both the projection and reference_projection and compares the
// results bit by bit.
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
    // EXPECT_DOUBLE_EQ treats -0.0 and 0.0 as equal, so the sign of a clipped entry needs its own
    // check.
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

// The two messages mark different causes. A NaN among two or more values is reported as such, but
// a lone NaN simply fails the threshold comparison. For 1e17, subtracting the radius 1 is lost in
// rounding, so the value does not exceed its own threshold, and infinity fails in the same way.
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
  // Small values spread over roughly -0.05 to 0.06 keep part of the entries below theta, so both
  // clipping and shifting occur.
  for (int i = 0; i < 101; ++i) values.push_back(std::sin(i * 0.7) * 0.05 + (i % 7) * 0.001);
  std::vector<double> reversed(values.rbegin(), values.rend());
  Vector out, reversed_out, scratch;
  ASSERT_TRUE(project_onto_simplex_into(values, 1.0, out, scratch));
  ASSERT_TRUE(project_onto_simplex_into(reversed, 1.0, reversed_out, scratch));
  ASSERT_EQ(out.size(), values.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Exact equality holds because both inputs sort to the same sequence and so share one theta.
    // Only the positions are mirrored.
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
  ASSERT_TRUE(project_onto_simplex_into(values, 1.0, out, scratch));
  // The second call has the same length, so it must write into the storage the first call
  // allocated.
  const double* storage = out.data();
  ASSERT_TRUE(project_onto_simplex_into(values, 1.0, out, scratch));
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(out[17], 1.0 / 40);
  // With 40 values the input is beyond the insertion-sort length, so this covers NaN detection on
  // the other sorting path.
  values[33] = kNaN;
  EXPECT_EQ(project_onto_simplex_into(values, 1.0, out, scratch).error(), "NaN encountered");
}

/// The projection written plainly: a stable descending std::sort, the
/// running sum, theta from the last passing position.
std::optional<std::vector<double>> reference_projection(std::vector<double> v, double radius) {
  // The sort below destroys the order, yet the results must come out in input order, so the
  // original is kept.
  const std::vector<double> input = v;
  std::stable_sort(v.begin(), v.end(), std::greater<double>());
  double running_sum = 0.0;
  std::optional<double> theta;
  for (std::size_t k = 0; k < v.size(); ++k) {
    running_sum += v[k];
    const double t = (running_sum - radius) / static_cast<double>(k + 1);
    // Overwrites theta at each passing position instead of stopping at the first failure, so the
    // last one that passes decides.
    if (v[k] > t) theta = t;
  }
  // No passing position corresponds to the projection's refusal, for example when a huge value
  // swallows the radius.
  if (!theta) return std::nullopt;
  std::vector<double> out;
  // Written as a comparison so that clipped entries become +0.0, which the bitwise test depends
  // on.
  for (double x : input) out.push_back(x - *theta > 0.0 ? x - *theta : 0.0);
  return out;
}

enum class Family {
  kUniform,
  kDuplicates,
  kNeighbours,
  kSignedZeros,
  kMinusInfinity,
  kSubnormals,
  kWideRange
};

struct SortCase {
  const char* name;
  Family family;
  std::size_t n;
};

// Fills a vector with one family of values chosen to strain a sort. None of them produces NaN or
// plus infinity, as those inputs are covered by the refusal table.
std::vector<double> sample(Family family, std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 5);
  std::vector<double> v(n);
  for (double& x : v) {
    // Drawn for every entry, including families that ignore it. Moving it into the branches would
    // change the random sequence and with it the data of the duplicates family.
    const double u = unit(rng);
    switch (family) {
      case Family::kUniform:
        x = u;
        break;
      case Family::kDuplicates:
        // 0.25 is listed twice, so there are five distinct values and a vector of 300 is full of
        // ties.
        x = std::vector<double>{-0.5, 0.0, 0.25, 0.25, 1.0, 0.125}[static_cast<std::size_t>(pick(rng))];
        break;
      case Family::kNeighbours:
        // Values a few hundred units in the last place apart, which differ
        // only in their low-order bytes.
        x = 0.1 + std::ldexp(std::round(u * 400.0), -56);
        break;
      case Family::kSignedZeros:
        // About a third of the entries are small non-zero values. The rest are zeros whose sign
        // follows u.
        x = pick(rng) < 2 ? u * 1e-3 : (u < 0.0 ? -0.0 : 0.0);
        break;
      case Family::kMinusInfinity:
        x = pick(rng) == 0 ? -kInf : u;
        break;
      case Family::kSubnormals:
        x = pick(rng) == 0 ? (u < 0.0 ? -0.0 : 0.0)
                           : u * std::numeric_limits<double>::denorm_min() * 4096.0;
        break;
      case Family::kWideRange:
        // The scale is one of six powers of two from 2^-1000 to 2^1000 in steps of 2^400, so
        // exponents of very different size meet in one vector.
        x = std::ldexp(u, pick(rng) * 400 - 1000);
        break;
    }
  }
  return v;
}

class ProjectionSort : public ::testing::TestWithParam<SortCase> {};

// The projection's own sort (an insertion sort for short vectors, a radix
// sort on the bit patterns beyond) must lead to the bits a stable comparison
// sort gives, whatever the values: radii from tiny to large move the last
// passing position through the sorted values, so a misplaced value shows in
// theta. +0.0 and -0.0 may end up in either order without changing the bits.
TEST_P(ProjectionSort, SameBitsAsStableComparisonSort) {
  const auto& c = GetParam();
  // The seed depends only on length and family, so a failing case draws the same numbers again
  // when rerun on the same standard library.
  std::mt19937_64 rng(c.n * 31 + static_cast<std::size_t>(c.family));
  // Shared by all rounds and radii, so leftovers from an earlier call would show if the projection
  // relied on clean buffers.
  Vector out, scratch;
  for (int round = 0; round < 4; ++round) {
    const std::vector<double> v = sample(c.family, c.n, rng);
    for (double radius : {1e-300, 1e-6, 0.01, 1.0, 37.0, 1e6}) {
      const auto expected = reference_projection(v, radius);
      const auto projected = project_onto_simplex_into(v, radius, out, scratch);
      ASSERT_EQ(projected.has_value(), expected.has_value()) << "radius " << radius;
      // Refusals are expected here and must agree. At radius 1e-300 a largest value of 0.9 gives a
      // threshold that rounds to 0.9, so the first position does not pass. The contents of out are
      // not compared after a refusal.
      if (!expected) continue;
      ASSERT_EQ(out.size(), c.n);
      for (std::size_t i = 0; i < c.n; ++i) {
        // Compares bit patterns because == would accept -0.0 in place of +0.0.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>((*expected)[i]))
            << "entry " << i << " at radius " << radius << ": " << out[i] << " vs "
            << (*expected)[i];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProjectionSort,
    ::testing::Values(SortCase{"uniform_insertion", Family::kUniform, 24},
                      SortCase{"uniform_radix", Family::kUniform, 25},
                      SortCase{"uniform_game_size", Family::kUniform, 300},
                      SortCase{"uniform_long", Family::kUniform, 5000},
                      SortCase{"duplicates_short", Family::kDuplicates, 16},
                      SortCase{"duplicates", Family::kDuplicates, 300},
                      SortCase{"neighbours", Family::kNeighbours, 300},
                      SortCase{"signed_zeros_short", Family::kSignedZeros, 20},
                      SortCase{"signed_zeros", Family::kSignedZeros, 300},
                      SortCase{"minus_infinity", Family::kMinusInfinity, 300},
                      SortCase{"subnormals", Family::kSubnormals, 300},
                      SortCase{"wide_range", Family::kWideRange, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProjectionSort, SignedZerosInEitherOrder) {
  // Only zeros: theta is -radius / n whichever zero comes first.
  std::vector<double> zeros(60, 0.0);
  for (std::size_t i = 0; i < zeros.size(); i += 2) zeros[i] = -0.0;
  Vector out, scratch;
  // The first vector begins with -0.0 and its reverse with +0.0, so both orders reach the sort.
  // Subtracting theta = -1/60 from either zero gives 1/60.
  for (const std::vector<double>& v : {zeros, std::vector<double>(zeros.rbegin(), zeros.rend())}) {
    ASSERT_TRUE(project_onto_simplex_into(v, 1.0, out, scratch));
    for (double x : out) EXPECT_EQ(std::bit_cast<std::uint64_t>(x), std::bit_cast<std::uint64_t>(1.0 / 60));
  }
}

TEST(ProjectionRadius, ScalesTheTotal) {
  // Theta is (0 - 3) / 2 = -1.5, so the entries become 1.5 each and their total equals the radius
  // instead of 1.
  auto result = project_onto_simplex(Vector{0.0, 0.0}, 3.0);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(values_of(result.value()), (std::vector<double>{1.5, 1.5}));
}

}  // namespace
}  // namespace kestrane
