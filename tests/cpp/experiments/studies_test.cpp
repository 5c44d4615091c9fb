// tests/cpp/experiments/studies_test.cpp: the scattered, concentric and neighborhood drivers.
#include "experiments/orchestrator/studies.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "math/failure.hpp"
#include "failure_of.hpp"

namespace kestrane {
namespace {

// Runs the three study drivers on tiny matrices and compares the results, or the text of the
// failure, with values worked out beforehand. Ordering tests combine a bad range or slice count
// with a base that has no rows, so the message that comes back shows which check ran first.
// Neighborhood tests replay a run by hand through run_until_convergence and ask for equal
// histories, with NaN matching NaN. The shared matrices are constant and each test builds its own
// optimizer and parameters, so the tests do not depend on their order.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool starts_with(const std::string& text, const std::string& prefix) {
  // Searching backwards from position 0 can match only at position 0, so the rest of the text is
  // never scanned.
  return text.rfind(prefix, 0) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  // The length test has to come first: for a text shorter than the suffix the unsigned subtraction
  // wraps and compare throws std::out_of_range.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const Matrix kBase(2, 2, {1.0, -1.0, -1.0, 1.0});
// Two columns but no rows, so a call that gets as far as using the base fails with a message
// different from the range failures.
const Matrix kNoRows(0, 2);

// ---- scattered ----

TEST(Scattered, ReturnsOneNormAndOneMetricPerSample) {
  // 25 samples of 10 steps each, with perturbation magnitudes from 0.2 to 0.4.
  const PerturbationParams params{MaxLast{0.1}, 25, 10, 0.2, 0.4};
  const ScatteredResult out =
      run_scattered(kBase.view(), Optimizer{make_ogda(0.1, 2)}, params, NormKind::Infinity);
  ASSERT_EQ(out.norms.size(), 25u);
  ASSERT_EQ(out.metrics.size(), 25u);
  // The infinity norm is the largest row sum of absolute values. A row has two entries of
  // magnitude 0.2 to 0.4, so the norm lies between 0.4 and 0.8.
  for (double n : out.norms) {
    EXPECT_GE(n, 2 * 0.2);
    EXPECT_LE(n, 2 * 0.4);
  }
}

struct ScatteredRangeCase {
  double inner;
  double outer;
  const char* word;
};

class ScatteredRange : public ::testing::TestWithParam<ScatteredRangeCase> {};

TEST_P(ScatteredRange, IsRefusedBeforeAnyRunEvenWithoutSamples) {
  // A base without rows would fail the first workspace; the range comes first.
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{3}}) {
    // With zero samples there is no draw in which a bad range could surface, so that pass shows
    // the check does not depend on sampling.
    const PerturbationParams params{MaxLast{0.1}, n, 10, GetParam().inner, GetParam().outer};
    const std::string message = failure_of(
        [&] { run_scattered(kNoRows.view(), Optimizer{make_ogda(0.1, 2)}, params, NormKind::Max); });
    EXPECT_EQ(message, std::string("invalid magnitude range: ") + GetParam().word);
  }
}

// Equal and reversed bounds leave nothing to draw from, and NaN is refused as empty because it is
// not below any number. In the last case both bounds are finite, but the width 2e308 exceeds the
// largest double, about 1.8e308, and becomes infinite.
INSTANTIATE_TEST_SUITE_P(Bounds, ScatteredRange,
                         ::testing::Values(ScatteredRangeCase{0.5, 0.5, "EmptyRange"},
                                           ScatteredRangeCase{1.0, 0.5, "EmptyRange"},
                                           ScatteredRangeCase{kNaN, 0.5, "EmptyRange"},
                                           ScatteredRangeCase{-1e308, 1e308, "NonFinite"}));

TEST(Scattered, EmptyBaseFailsAfterAValidRange) {
  // The range 0 to 1 is valid and no sample is asked for, so the failure shows that the base is
  // examined even when nothing would be run.
  const PerturbationParams params{MaxLast{0.1}, 0, 10, 0.0, 1.0};
  EXPECT_TRUE(starts_with(
      failure_of(
          [&] { run_scattered(kNoRows.view(), Optimizer{make_ogda(0.1, 2)}, params, NormKind::Max); }),
      "unable to build x"));
}

// ---- concentric ----

struct SliceCase {
  double inner;
  double outer;
  std::uint64_t slices;
  // One (low, high) pair per slice. They are compared exactly, so a case has to write them with
  // arithmetic that rounds as the driver's does.
  std::vector<std::pair<double, double>> bounds;
};

class ConcentricBounds : public ::testing::TestWithParam<SliceCase> {};

TEST_P(ConcentricBounds, CutTheIntervalIntoEqualSlices) {
  const SliceCase& c = GetParam();
  const PerturbationParams params{MaxLast{0.1}, 10, 5, c.inner, c.outer};
  const ConcentricResult out =
      run_concentric(kBase.view(), Optimizer{make_ogda(0.1, 2)}, params, c.slices);
  ASSERT_EQ(out.bounds.rows(), c.slices);
  ASSERT_EQ(out.bounds.cols(), 2u);
  // Row w holds the low bound in column 0 and the high bound in column 1.
  for (std::size_t w = 0; w < c.slices; ++w) {
    EXPECT_EQ(out.bounds(w, 0), c.bounds[w].first) << w;
    EXPECT_EQ(out.bounds(w, 1), c.bounds[w].second) << w;
  }
  EXPECT_EQ(out.metrics.rows(), c.slices);
  // Integer division: 10 samples in 4 slices give 2 columns, in 3 slices 3 columns, and in 20
  // slices none. The remainder gets no column.
  EXPECT_EQ(out.metrics.cols(), 10 / c.slices);
}

// The high bound of a slice is the low bound of the next. Thirds are written as index times 1.0 /
// 3, the form in which the bounds are computed, so that exact comparison holds.
INSTANTIATE_TEST_SUITE_P(
    Slices, ConcentricBounds,
    ::testing::Values(SliceCase{0.0, 1.0, 1, {{0.0, 1.0}}},
                      SliceCase{0.0, 1.0, 4, {{0.0, 0.25}, {0.25, 0.5}, {0.5, 0.75}, {0.75, 1.0}}},
                      SliceCase{0.0, 1.0, 3, {{0.0, 1.0 / 3}, {1.0 / 3, 2 * (1.0 / 3)}, {2 * (1.0 / 3), 3 * (1.0 / 3)}}},
                      // More slices than samples: per_slice 0, still every slice.
                      SliceCase{1.0, 2.0, 20, [] {
                                  std::vector<std::pair<double, double>> b;
                                  // Index times width plus inner, with width (2 - 1) / 20 = 0.05.
                                  // Adding 0.05 repeatedly could round differently and break the
                                  // exact comparison.
                                  for (int w = 0; w < 20; ++w) b.emplace_back(w * 0.05 + 1.0, (w + 1) * 0.05 + 1.0);
                                  return b;
                                }()}));

TEST(Concentric, ZeroSlicesIsADivisionByZero) {
  const PerturbationParams params{MaxLast{0.1}, 10, 5, 0.0, 1.0};
  // The base has no rows either, yet the division is what gets reported, so the slice count is
  // used before the base is.
  EXPECT_EQ(failure_of([&] { run_concentric(kNoRows.view(), Optimizer{make_ogda(0.1, 2)}, params, 0); }),
            "attempt to divide by zero");
}

struct FirstSliceCase {
  double inner;
  double outer;
};

class ConcentricFirstSlice : public ::testing::TestWithParam<FirstSliceCase> {};

TEST_P(ConcentricFirstSlice, FailsWithEmptyRangeBeforeAnyRun) {
  // A base without rows would fail its first batch: the range is checked first.
  const PerturbationParams params{MaxLast{0.1}, 10, 5, GetParam().inner, GetParam().outer};
  EXPECT_EQ(failure_of([&] { run_concentric(kNoRows.view(), Optimizer{make_ogda(0.1, 2)}, params, 2); }),
            "invalid magnitude range: EmptyRange");
}

// With two slices, 0.5 to 0.5 has width 0 and makes slice 0 [0.5, 0.5), while 1.0 to 0.0 has width
// -0.5 and makes it [1.0, 0.5). The overflowing range that a scattered run reports as NonFinite is
// EmptyRange here, because the NaN low bound is met first.
INSTANTIATE_TEST_SUITE_P(Bounds, ConcentricFirstSlice,
                         ::testing::Values(FirstSliceCase{0.5, 0.5}, FirstSliceCase{1.0, 0.0},
                                           FirstSliceCase{kNaN, 1.0},
                                           // infinite width: the low of slice 0 is 0 * inf, NaN
                                           FirstSliceCase{-1e308, 1e308}));

TEST(Concentric, ALaterSliceWithCoincidingBoundsFailsBeforeAnyRun) {
  /* From 1 to 1 + 2 ulp in 3 slices: width is 2/3 ulp, so slice 0 is
     [1, 1 + ulp) but slice 1 rounds both bounds to 1 + ulp. */
  const double inner = 1.0;
  // Epsilon is the gap between 1 and the next double. Slice 1 runs from 2/3 to 4/3 of that gap
  // above 1, and both ends round to one whole gap, so its low equals its high.
  const double outer = 1.0 + 2 * std::numeric_limits<double>::epsilon();
  const PerturbationParams params{MaxLast{0.1}, 6, 5, inner, outer};
  // Only the end of the message is compared, which leaves open what the text says before it.
  EXPECT_TRUE(ends_with(
      failure_of([&] { run_concentric(kBase.view(), Optimizer{make_ogda(0.1, 2)}, params, 3); }),
      "EmptyRange"));
  // Every slice is checked before any sample runs: a bad base never gets to fail.
  EXPECT_TRUE(ends_with(
      failure_of([&] { run_concentric(kNoRows.view(), Optimizer{make_ogda(0.1, 2)}, params, 3); }),
      "EmptyRange"));
}

TEST(Concentric, AnEmptyRangeIsReportedBeforeTheResultIsAllocated) {
  // 2^62 slices could never be recorded; the empty range is the failure that counts.
  const PerturbationParams params{MaxLast{0.1}, 1, 5, 0.5, 0.5};
  // This must come back as a Failure: failure_of lets a std::bad_alloc through, which would fail
  // the test.
  EXPECT_EQ(failure_of([&] {
              run_concentric(kBase.view(), Optimizer{make_ogda(0.1, 2)}, params,
                             std::uint64_t{1} << 62);
            }),
            "invalid magnitude range: EmptyRange");
  const PerturbationParams valid{MaxLast{0.1}, 1, 5, 0.0, 1.0};
  // Slice 0, from 0 to 2^-62, is a valid range, so the call gets past it. Two bounds for each of
  // 2^62 slices are 2^63 doubles or 2^66 bytes, more than a 64-bit size can express, and the
  // allocation has to fail before the remaining slices are walked.
  EXPECT_THROW(run_concentric(kBase.view(), Optimizer{make_ogda(0.1, 2)}, valid,
                              std::uint64_t{1} << 62),
               std::bad_alloc);
}

TEST(Concentric, SliceMetricsComeFromTheirOwnRing) {
  /* On a zero 2 x 1 base, one step, whole tail: the metric is |p0 - p1| / 2,
     which is below the slice's high bound. */
  const Matrix zero(2, 1, {0.0, 0.0});
  // 300 samples in 3 slices give 100 per ring, and the rings are [0, 1), [1, 2) and [2, 3).
  const PerturbationParams params{MaxLast{1.0}, 300, 1, 0.0, 3.0};
  const ConcentricResult out = run_concentric(zero.view(), Optimizer{make_ogda(0.1, 1)}, params, 3);
  ASSERT_EQ(out.metrics.rows(), 3u);
  ASSERT_EQ(out.metrics.cols(), 100u);
  for (std::size_t w = 0; w < 3; ++w) {
    // Only the largest metric can be held against the low bound. In ring 1, p0 = 1.5 and p1 = 1.2
    // give 0.15, far below the ring, while p0 = 1.5 and p1 = -1.2 give 1.35.
    double largest = 0.0;
    for (double m : out.metrics.row(w)) {
      // Both magnitudes are below the high bound, so half their difference is too, whatever the
      // signs.
      EXPECT_LT(m, out.bounds(w, 1));
      largest = std::fmax(largest, m);
    }
    // Opposite signs give (|p0| + |p1|) / 2 >= low: some sample reaches the ring.
    EXPECT_GE(largest, out.bounds(w, 0));
  }

  // One sample in each of 1000 rings: sample w belongs to ring w.
  const PerturbationParams one_each{MaxLast{1.0}, 1000, 1, 0.0, 3.0};
  const ConcentricResult rings =
      run_concentric(zero.view(), Optimizer{make_ogda(0.1, 1)}, one_each, 1000);
  ASSERT_EQ(rings.metrics.rows(), 1000u);
  ASSERT_EQ(rings.metrics.cols(), 1u);
  // A single sample may have equal signs and fall below its ring, so only the high bound is
  // checked. Ring 0 ends at 0.003, which a sample drawn from a far ring would be likely to exceed.
  for (std::size_t w = 0; w < 1000; ++w) EXPECT_LT(rings.metrics(w, 0), rings.bounds(w, 1)) << w;
}

// ---- neighborhood ----

struct NormalizeCase {
  std::string name;
  std::vector<double> entries;  // 2 x 2, row by row
  // A NaN here asks for a NaN at that position, not for a number.
  std::vector<double> expected;
};

class NormalizeMinMax : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeMinMax, MapsTheRangeOntoZeroOne) {
  const NormalizeCase& c = GetParam();
  Matrix m(2, 2, {c.entries[0], c.entries[1], c.entries[2], c.entries[3]});
  normalize_min_max(m);
  for (std::size_t i = 0; i < 4; ++i) {
    // NaN is unequal to itself, so EXPECT_EQ would fail even on the right result.
    if (std::isnan(c.expected[i])) {
      EXPECT_TRUE(std::isnan(m.data()[i])) << i;
    } else {
      EXPECT_EQ(m.data()[i], c.expected[i]) << i;
    }
  }
}

// Each entry becomes (entry - min) / (max - min): in the first case 2 maps to (2 - 1) / 4 = 0.25.
// A NaN entry is left out of the minimum and maximum, so the others still scale from 2 to 6. A
// constant matrix divides 0 by 0 and turns into NaN throughout. The finite results are quarters,
// which doubles hold exactly.
INSTANTIATE_TEST_SUITE_P(
    Matrices, NormalizeMinMax,
    ::testing::Values(NormalizeCase{"example", {1, 2, 3, 5}, {0, 0.25, 0.5, 1}},
                      NormalizeCase{"nan_entry_stays", {kNaN, 2, 4, 6}, {kNaN, 0, 0.5, 1}},
                      NormalizeCase{"constant_gives_nan", {3, 3, 3, 3}, {kNaN, kNaN, kNaN, kNaN}},
                      NormalizeCase{"negative", {-4, 0, -2, -3}, {0, 1, 0.5, 0.25}}),
    [](const auto& info) { return info.param.name; });

// Exact comparison without tolerance, in which two NaNs count as equal and 0.0 equals -0.0. Row
// counts are compared for x only; for y, the column count and the length of the flat data stand in
// for it.
bool same_result(const GameResult& a, const GameResult& b) {
  const auto same = [](std::span<const double> u, std::span<const double> v) {
    if (u.size() != v.size()) return false;
    for (std::size_t i = 0; i < u.size(); ++i) {
      if (!(u[i] == v[i] || (std::isnan(u[i]) && std::isnan(v[i])))) return false;
    }
    return true;
  };
  return a.x_history.rows() == b.x_history.rows() && a.x_history.cols() == b.x_history.cols() &&
         a.y_history.cols() == b.y_history.cols() && same(a.x_history.flat(), b.x_history.flat()) &&
         same(a.y_history.flat(), b.y_history.flat()) &&
         same(a.gaps_history.span(), b.gaps_history.span());
}

/// An OGDA optimizer that has taken one step, so its hat vectors are no
/// longer the uniform ones that a reset would give.
Optimizer stepped_ogda() {
  Optimizer optimizer{make_ogda(0.3, 2)};
  GameState state = game_state_from_matrix(Matrix(2, 2, {3.0, 0.0, 1.0, 2.0}));
  StepScratch scratch;
  // The step changes the optimizer in place. The state and the scratch space are dropped
  // afterwards, since only the moved hat vectors are wanted.
  step(optimizer, state, scratch);
  return optimizer;
}

TEST(NeighborhoodMatrix, StartsFromHalvesWithTheOptimizerAsItStands) {
  // The minimum is 1 and the width 4, so the normalised matrix is ((0, 0.25), (0.5, 1)), the one
  // written out in the runs by hand below.
  const Matrix matrix(2, 2, {1.0, 2.0, 3.0, 5.0});
  const Optimizer optimizer = stepped_ogda();
  // Taken before the run, so the last checks have the earlier hat vectors to compare with.
  const Optimizer untouched = optimizer;

  const GameResult result = run_neighborhood_matrix(matrix.view(), optimizer, 30, true);
  ASSERT_EQ(result.x_history.rows(), 30u);
  // Row 0 of a history is the starting point, recorded before the first step moves it.
  EXPECT_EQ(result.x_history(0, 0), 0.5);
  EXPECT_EQ(result.x_history(0, 1), 0.5);
  EXPECT_EQ(result.y_history(0, 0), 0.5);
  EXPECT_EQ(result.y_history(0, 1), 0.5);

  // The same run by hand: normalised copy, halves, the optimizer unreset.
  GameState state{Vector{0.5, 0.5}, Vector{0.5, 0.5}, Matrix(2, 2, {0.0, 0.25, 0.5, 1.0})};
  // The copy carries the hat vectors of the step already taken, which is what the driver must
  // start from as well.
  Optimizer copy = optimizer;
  EXPECT_TRUE(same_result(result, run_until_convergence(state, copy, 30)));

  // A reset optimizer runs differently, so the difference above is visible.
  GameState state2{Vector{0.5, 0.5}, Vector{0.5, 0.5}, Matrix(2, 2, {0.0, 0.25, 0.5, 1.0})};
  Optimizer fresh{make_ogda(0.3, 2)};
  EXPECT_FALSE(same_result(result, run_until_convergence(state2, fresh, 30)));

  // The caller's optimizer is only read.
  EXPECT_EQ(std::get<Ogda>(optimizer).x_hat[0], std::get<Ogda>(untouched).x_hat[0]);
  EXPECT_EQ(std::get<Ogda>(optimizer).y_hat[1], std::get<Ogda>(untouched).y_hat[1]);
}

TEST(NeighborhoodMatrix, WithoutNormalizingUsesTheMatrixAsGiven) {
  const Matrix matrix(2, 2, {1.0, 2.0, 3.0, 5.0});
  const Optimizer optimizer{make_ogda(0.1, 2)};
  // The entries run from 1 to 5, so a driver that normalised anyway would be working on a
  // different matrix from the run by hand.
  const GameResult result = run_neighborhood_matrix(matrix.view(), optimizer, 5, false);
  GameState state{Vector{0.5, 0.5}, Vector{0.5, 0.5}, matrix};
  Optimizer copy = optimizer;
  EXPECT_TRUE(same_result(result, run_until_convergence(state, copy, 5)));
}

TEST(NeighborhoodMatrix, ThreeByThreeFailsAtTheFirstStepOnly) {
  const Matrix matrix(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  const Optimizer optimizer{make_ogda(0.1, 2)};
  // The starting vectors and the optimizer have two entries against three rows and columns, and
  // the mismatch surfaces when a step multiplies them.
  EXPECT_THROW(run_neighborhood_matrix(matrix.view(), optimizer, 1, false), Failure);
  const GameResult none = run_neighborhood_matrix(matrix.view(), optimizer, 0, false);
  EXPECT_EQ(none.x_history.rows(), 0u);
  // With no steps the mismatch is never met. The width comes from the two-entry starting vector,
  // not from the three rows of the matrix.
  EXPECT_EQ(none.x_history.cols(), 2u);
  EXPECT_EQ(none.gaps_history.size(), 0u);
}

/// A stack of m 2 x 2 matrices stored with a gap of two doubles between
/// them, and each matrix transposed in memory, to exercise the strides.
struct Stack {
  std::vector<double> storage;
  MatrixStackView view;
  // Six doubles per matrix, four used and two left as gap. The one extra keeps the storage
  // non-empty for m = 0, and the -99 filler spoils the values if a stride is wrong.
  explicit Stack(std::size_t m) : storage(m * 6 + 1, -99.0) {
    for (std::size_t k = 0; k < m; ++k) {
      // Matrix k is ((k, 1), (2, 3k)); stored column by column.
      double* p = storage.data() + k * 6;
      p[0] = static_cast<double>(k);
      p[1] = 2.0;
      p[2] = 1.0;
      p[3] = 3.0 * static_cast<double>(k);
    }
    // The view points into this object's storage, so it is usable only while the Stack lives, and
    // the view in a copy would still point at the first object's storage.
    view.origin = reinterpret_cast<const char*>(storage.data());
    view.count = m;
    view.stride = 6 * sizeof(double);
    // Strides are in bytes. Going down a row moves one double and going right moves two, so entry
    // (0, 1) is p[2] and entry (1, 0) is p[1].
    view.first = MatrixView{view.origin, 2, 2, sizeof(double), 2 * sizeof(double)};
  }
};

TEST(Neighborhood, KeepsTheOrderOfTheStack) {
  const Stack stack(23);
  const Optimizer optimizer{make_omwu_oomd(0.2, 2)};
  for (bool normalize : {false, true}) {
    const std::vector<GameResult> results =
        run_neighborhood(stack.view, optimizer, 40, normalize);
    ASSERT_EQ(results.size(), 23u);
    // The entries depend on k, so a result stored at another matrix's index can be told apart from
    // the run made for k alone.
    for (std::size_t k = 0; k < 23; ++k) {
      EXPECT_TRUE(same_result(results[k],
                              run_neighborhood_matrix(stack.view.at(k), optimizer, 40, normalize)))
          << k;
    }
  }
  // Matrix 1 is read as ((1, 1), (2, 3)) through the strides.
  EXPECT_EQ(stack.view.at(1).at(0, 1), 1.0);
  EXPECT_EQ(stack.view.at(1).at(1, 0), 2.0);
}

TEST(Neighborhood, EmptyStackGivesNoResults) {
  const Stack stack(0);
  EXPECT_TRUE(run_neighborhood(stack.view, Optimizer{make_ogda(0.1, 2)}, 10, true).empty());
}

TEST(Neighborhood, OneBadMatrixFailsTheWholeStudy) {
  std::vector<double> storage(5 * 9, 1.0);
  MatrixStackView view;
  view.origin = reinterpret_cast<const char*>(storage.data());
  view.count = 5;
  view.stride = 9 * sizeof(double);
  // Stored row by row without gaps: three doubles to the next row, one to the next column.
  view.first = MatrixView{view.origin, 3, 3, 3 * sizeof(double), sizeof(double)};
  EXPECT_THROW(run_neighborhood(view, Optimizer{make_ogda(0.1, 2)}, 1, false), Failure);
  // The same matrices pass with zero steps, so the failure comes from stepping and not from a
  // check of their shape beforehand.
  EXPECT_EQ(run_neighborhood(view, Optimizer{make_ogda(0.1, 2)}, 0, false).size(), 5u);
}

}  // namespace
}  // namespace kestrane
