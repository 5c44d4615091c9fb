// tests/cpp/core/exact_exp_test.cpp: the vector exponential against the C library's exp, bit for bit.
#include "math/exact_exp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "cpu_paths.hpp"
#include "fixed_stream.hpp"

namespace kestrane {
namespace {

/* Arguments of five kinds, taking turns: uniform over [-710, 711], past
 * the upper end of the range the vector form handles; uniform over [-751,
 * -706], where the results turn subnormal and then zero; any magnitude from
 * the smallest subnormal to 2^10, of either sign (so every size of r and
 * the results next to 1); a few ulps either side of the multiples of
 * ln2/128, where k changes; and any bit pattern at all (NaN, infinities,
 * huge). */
double argument(FixedStream& s, std::uint64_t i) {
  switch (i % 5) {
    case 0:
      return -710.0 + 1421.0 * s.unit();
    case 4:
      return -751.0 + 45.0 * s.unit();
    case 1: {
      const double magnitude = std::ldexp(1.0 + s.unit(), -1075 + static_cast<int>(s.next() % 1086));
      return (s.next() & 1) != 0 ? magnitude : -magnitude;
    }
    case 2: {
      const double k = std::floor(-130000.0 + 261000.0 * s.unit());
      double x = k * (0x1.62e42fefa39efp-1 / 128.0);
      for (auto steps = s.next() % 8; steps > 0; --steps) {
        x = std::nextafter(x, (s.next() & 1) != 0 ? 1e300 : -1e300);
      }
      return x;
    }
    default:
      return std::bit_cast<double>(s.next());
  }
}

#if defined(__x86_64__)
/// The lanes of in[0..8) that the active path's vector form marks for the
/// library, its results in out.
unsigned marked_lanes(const double* in, double* out) {
  return cpu_path() == CpuPath::avx512 ? detail::eight_lane_marks(in, out)
                                       : detail::four_lane_marks(in, out);
}

/// Which form both widths take, the mirrored one or the bounded one (each
/// where that form matched the library at start-up).
using ExpForm = ScopedSetting<set_mirrored_exp>;

/// Whether the width of a vector path takes the mirrored form.
bool mirrors_library(CpuPath path) {
  return path == CpuPath::avx512 ? detail::eight_lanes_mirror_library.load()
                                 : detail::four_lanes_mirror_library.load();
}

/// The vector paths this machine offers.
std::vector<CpuPath> vector_paths() {
  std::vector<CpuPath> paths = offered_paths();
  std::erase(paths, CpuPath::baseline);
  return paths;
}

struct SweepOutcome {
  std::uint64_t differences = 0;
  double first_difference = 0.0;
  std::uint64_t kept = 0;  // lanes the vector form answered itself
};

/* exp_in_place over `count` arguments of the stream `seed`, each result
 * compared with std::exp, and the lanes of the active path's vector form
 * counted. */
SweepOutcome sweep(std::uint64_t seed, std::uint64_t count) {
  FixedStream s{seed};
  SweepOutcome outcome;
  constexpr std::size_t kBlock = 1024;
  std::vector<double> in(kBlock), out(kBlock);
  for (std::uint64_t done = 0; done < count; done += kBlock) {
    for (std::size_t i = 0; i < kBlock; ++i) in[i] = argument(s, done + i);
    out = in;
    exp_in_place({out.data(), kBlock});
    for (std::size_t i = 0; i < kBlock; ++i) {
      if (std::bit_cast<std::uint64_t>(out[i]) != std::bit_cast<std::uint64_t>(std::exp(in[i]))) {
        if (outcome.differences++ == 0) outcome.first_difference = in[i];
      }
    }
    for (std::size_t i = 0; i < kBlock; i += 8) {
      double lanes[8];
      outcome.kept += 8u - static_cast<unsigned>(__builtin_popcount(marked_lanes(&in[i], lanes)));
    }
  }
  return outcome;
}
#endif

// library_exp skips exp below kExpGivesZero and gives +0.0; the library must
// give exactly that there: densely just below the bound, then out to -infinity.
TEST(LibraryExp, BelowTheSkipBoundIsPositiveZero) {
  const auto positive_zero = std::bit_cast<std::uint64_t>(0.0);
  for (int k = 0; k < 1'000'000; ++k) {
    const double d = std::nextafter(kExpGivesZero, -1e9) - 1e-5 * static_cast<double>(k);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::exp(d)), positive_zero) << d;
  }
  for (double d = -800.0; d > -1e308; d *= 3.0) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::exp(d)), positive_zero) << d;
  }
  for (const double d : {-std::numeric_limits<double>::max(),
                         -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::exp(d)), positive_zero) << d;
  }
}

// The function library_exp calls gives std::exp's bits on every kind of
// argument, NaN and the edges of the range among them.
TEST(LibraryExp, EntryGivesTheLibrarysBits) {
  const auto entry = detail::library_exp_entry.load();
  FixedStream s{0x656e747279};
  for (std::uint64_t i = 0; i < 2'000'000; ++i) {
    const double x = argument(s, i);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(entry(x)), std::bit_cast<std::uint64_t>(std::exp(x)))
        << x;
  }
}

#if defined(__GLIBC__) && (defined(__x86_64__) || defined(__aarch64__))
// On glibc the entry is the library's exp without its errno wrapper: if the
// lookup by version stopped finding it, every small game's step would lose
// a few nanoseconds without a word.
TEST(LibraryExp, GlibcSkipsTheErrnoWrapper) {
  EXPECT_NE(detail::library_exp_entry.load(), &detail::wrapped_library_exp);
}
#endif

using ExactExpOnPath = OnEachPath;

// The vector form runs on the avx2 and avx512 paths (where it passed its
// start-up comparison, as it does here) and not on the baseline.
TEST_P(ExactExpOnPath, InUseOnTheVectorPaths) {
  EXPECT_EQ(exact_exp_vectorised(), GetParam() != CpuPath::baseline);
}

TEST(ExactExp, TableHoldsThePowersOfTwo) {
  for (std::size_t j = 0; j < ExpTable::kSize; ++j) {
    const long double exact = std::exp2(static_cast<long double>(j) / 128.0L);
    const long double sum =
        static_cast<long double>(kExpTable.hi[j]) + static_cast<long double>(kExpTable.lo[j]);
    EXPECT_LE(std::fabs(sum - exact), std::ldexp(exact, -62)) << "j = " << j;
    EXPECT_LE(std::fabs(kExpTable.lo[j]), std::ldexp(kExpTable.hi[j], -53)) << "j = " << j;
  }
}

TEST_P(ExactExpOnPath, SpecialArgumentsGiveTheLibrarysBits) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kDenormMin = std::numeric_limits<double>::denorm_min();
  constexpr double kMin = std::numeric_limits<double>::min();
  std::vector<double> args = {0.0, -0.0, kInf, -kInf, std::numeric_limits<double>::quiet_NaN(),
                              kDenormMin, -kDenormMin, kMin, -kMin, 0x1p-53, -0x1p-53, 0x1p-54,
                              -0x1p-54, 0x1.0000000000001p-54, -0x1.0000000000001p-54, 0x1p-55,
                              -0x1p-55, 1.0, -1.0, 707.0, -707.0, 707.0000000000001,
                              -707.0000000000001, 709.782712893384, 709.7827128933841,
                              -708.3964185322641, -745.1332191019411, -745.1332191019412,
                              -750.0, -750.0000000000001, -1e300, 1e300};
  for (double a : {1.0, -1.0, 0.5, -0.5, 0.25, 10.0, -10.0}) {
    args.push_back(a * 0x1.62e42fefa39efp-1);  // multiples of ln2 and of ln2/128
    args.push_back(a * 0x1.62e42fefa39efp-1 / 128.0);
  }
  const std::vector<double> in = args;
  exp_in_place({args.data(), args.size()});
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(args[i]), std::bit_cast<std::uint64_t>(std::exp(in[i])))
        << "exp(" << in[i] << ")";
  }
}

/* Arrays of two entries (a two-action player's weights) skip the call for
 * the entry whose difference is zero, whichever one it is; every pair of
 * the values below, shifted by nothing or by either entry, in one array and
 * in two at once, against the library entry by entry. */
TEST_P(ExactExpOnPath, PairsGiveTheLibrarysBitsWhicheverEntryIsLargest) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double values[] = {0.0, -0.0, 1.0, -1.5, -800.0, -740.0, 708.0, 1e-300, kNaN, kInf, -kInf};
  const auto expect_exp = [](const double (&out)[2], const double (&in)[2], double shift) {
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(out[i]),
                std::bit_cast<std::uint64_t>(std::exp(in[i] - shift)))
          << "entry " << i << " of (" << in[0] << ", " << in[1] << ") less " << shift;
    }
  };
  for (const double first : values) {
    for (const double second : values) {
      for (const double shift : {0.0, first, second}) {
        const double in[2] = {first, second};
        double alone[2] = {first, second};
        exp_in_place({alone, 2, shift});
        expect_exp(alone, in, shift);
        double a[2] = {first, second};
        double b[2] = {second, first};
        exp_in_place({a, 2, shift}, {b, 2, shift});
        expect_exp(a, in, shift);
        expect_exp(b, {second, first}, shift);
      }
    }
  }
}

#if defined(__x86_64__)
// Below kExpGivesZero the bounded form answers +0.0 itself, as the library
// would, and it answers the subnormal results above it too (away from
// halfway points); NaN and arguments past 707 are left to the library.
// Both halves of the four-lane form see every kind.
TEST(ExactExp, BelowTheNormalResultsTheBoundedFormAnswersItself) {
  if (vector_paths().empty()) GTEST_SKIP() << "no vector path";
  ExpForm bounded(false);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double cases[2][8] = {
      {-750.0000000000001, -1e300, -kInf, -800.0, -750.0, -720.0, kNaN, 708.0},
      {-750.0, -720.0, kNaN, 708.0, -750.0000000000001, -1e300, -kInf, -800.0}};
  const bool answered[2][8] = {{true, true, true, true, true, true, false, false},
                               {true, true, false, false, true, true, true, true}};
  for (const CpuPath path : vector_paths()) {
    ActivePath active(path);
    for (std::size_t c = 0; c < 2; ++c) {
      const double(&in)[8] = cases[c];
      double out[8];
      const unsigned marked = marked_lanes(in, out);
      for (unsigned l = 0; l < 8; ++l) {
        EXPECT_EQ((marked >> l) & 1u, answered[c][l] ? 0u : 1u) << path_label(path) << " " << in[l];
        if (!answered[c][l]) continue;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(out[l]), std::bit_cast<std::uint64_t>(std::exp(in[l])))
            << path_label(path) << " " << in[l];
      }
      EXPECT_EQ(std::fpclassify(out[c == 0 ? 5 : 1]), FP_SUBNORMAL);
    }
  }
}

/// The mirrored form's answers and marks on the active path, as the test
/// below describes them.
void expect_mirrored_answers(const std::string& label) {
  bool subnormal_seen = false;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kDenormMin = std::numeric_limits<double>::denorm_min();
  const double answered[] = {-750.0000000000001, -1e300, -kInf, 0.0, -0.0, kDenormMin,
                             -0x1p-55, 0x1.fffffffffffffp-55, 0x1p-54, -0x1p-54, -0.37, 1.0,
                             -511.9999999999999, 511.9999999999999, -708.0 / 1.5,
                             0x1.62e42fefa39efp-1 / 128.0,
                             -750.0, -745.2, -745.1332191019411, -745.1332191019412, -720.0,
                             -708.3964185322641, -708.39641853226408, -512.0, -600.5};
  const double marked[] = {512.0, 708.0, 1000.0, kInf, kNaN};
  constexpr std::size_t kAnswered = std::size(answered);
  constexpr std::size_t kMarked = std::size(marked);
  for (std::size_t row = 0; row < kAnswered + kMarked; ++row) {
    double in[8];
    bool answers[8];
    for (std::size_t l = 0; l < 8; ++l) {
      const std::size_t c = (row + 3 * l) % (kAnswered + kMarked);
      answers[l] = c < kAnswered;
      in[l] = answers[l] ? answered[c] : marked[c - kAnswered];
    }
    double out[8];
    const unsigned marks = marked_lanes(in, out);
    for (unsigned l = 0; l < 8; ++l) {
      EXPECT_EQ((marks >> l) & 1u, answers[l] ? 0u : 1u) << label << " " << in[l];
      if (answers[l]) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(out[l]),
                  std::bit_cast<std::uint64_t>(std::exp(in[l])))
            << label << " " << in[l];
        subnormal_seen |= std::fpclassify(out[l]) == FP_SUBNORMAL;
      }
    }
  }
  EXPECT_TRUE(subnormal_seen) << label;
}

// The mirrored form answers the library's main path (2^-54 <= |x| < 512),
// its finish for results that may be subnormal (-1024 < x <= -512), the
// arguments the library answers with 1 + x, and +0.0 below kExpGivesZero;
// it leaves the rest to the library: the arguments from 512 up, infinity
// and NaN. Each row puts the cases in other lanes (of both halves of the
// four-lane form), on each vector path.
TEST(ExactExp, TheMirroredFormAnswersTheLibrarysMainPath) {
  if (vector_paths().empty()) GTEST_SKIP() << "no vector path";
  ExpForm mirrored(true);
  for (const CpuPath path : vector_paths()) {
    if (!mirrors_library(path)) {
      GTEST_SKIP() << path_label(path) << ": the mirrored form differs from this library";
    }
    ActivePath active(path);
    expect_mirrored_answers(path_label(path));
  }
}

#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 28)
// glibc's exp, since 2.28, is the one the mirrored forms repeat: on each
// vector path it must be the form in use, or the lanes would lose its speed
// without a word.
TEST(ExactExp, GlibcIsMirroredOnEachVectorPath) {
  ExpForm mirrored(true);
  for (const CpuPath path : vector_paths()) EXPECT_TRUE(mirrors_library(path)) << path_label(path);
}
#endif
#endif

/// An array of n arguments between two guard values, as exp_in_place sees
/// it, with the shift that exp_in_place subtracts first.
struct Guarded {
  std::vector<double> v;
  std::vector<double> arguments;
  double shift;
  Guarded(std::size_t n, double scale, double shift_ = 0.0) : v(n + 2, 7.0), shift(shift_) {
    for (std::size_t i = 1; i <= n; ++i) v[i] = scale * static_cast<double>(i);
    arguments = v;
  }
  ExpArray array() { return {v.data() + 1, v.size() - 2, shift}; }
  void expect_exp_of_arguments() const {
    EXPECT_EQ(v.front(), 7.0);
    EXPECT_EQ(v.back(), 7.0);
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      EXPECT_EQ(v[i], std::exp(arguments[i] - shift)) << i << " of " << v.size() - 2;
    }
  }
};

TEST_P(ExactExpOnPath, ArraysOfAnyLengthLeaveTheirNeighboursAlone) {
  for (std::size_t n = 0; n <= 17; ++n) {
    Guarded one(n, -0.37);
    exp_in_place(one.array());
    one.expect_exp_of_arguments();
    for (std::size_t m : {0u, 5u, 9u, 20u}) {  // two arrays at once, of other lengths and shifts
      Guarded a(n, -0.37, 0.75);
      Guarded b(m, 0.21, -1.5);
      exp_in_place(a.array(), b.array());
      a.expect_exp_of_arguments();
      b.expect_exp_of_arguments();
    }
  }
}

#if defined(__x86_64__)
/* The sweep, on each vector path and for each form: 2^30
 * arguments (over 10^9) on two threads, every result the library's bit
 * for bit, and the vector form answering a good share of the lanes itself,
 * so that the comparison is not one of the library with itself. The
 * bounded form answers at least 90% of four of the five kinds (it defers
 * about 3% near halfway points, and the last kind is mostly out of its
 * range). The mirrored form answers all but the arguments from 512 up,
 * infinity and NaN: about 86% of the first and fourth kinds, nearly all of
 * the second and third, and about half of the last, over 80% in all.
 * Each pass takes its own stream.
 * Under ThreadSanitizer, which slows arithmetic many times over, the sweep
 * is shorter: the code is the same. */
TEST(ExactExp, SweepGivesTheLibrarysBits) {
  if (vector_paths().empty()) GTEST_SKIP() << "no vector path: exp_in_place is the library's exp";
#if defined(__SANITIZE_THREAD__)
  constexpr std::uint64_t kPerThread = std::uint64_t{1} << 20;
#else
  constexpr std::uint64_t kPerThread = std::uint64_t{1} << 29;
#endif
  struct Pass {
    CpuPath path;
    bool mirrored;
    double least_kept;  // of all lanes
  };
  std::vector<Pass> passes;
  for (const CpuPath path : vector_paths()) {
    passes.push_back({path, false, 0.9 * 0.8});
    passes.push_back({path, true, 0.75});
  }
  std::uint64_t seed = 0;
  for (const Pass& pass : passes) {
    ActivePath active(pass.path);
    ExpForm form(pass.mirrored);
    const std::string label = path_label(pass.path) + (pass.mirrored ? " mirrored" : " bounded");
    if (pass.mirrored && !mirrors_library(pass.path)) {
      ADD_FAILURE() << label << ": differs from this library at start-up";
      continue;
    }
    ASSERT_TRUE(exact_exp_vectorised()) << label;
    SweepOutcome outcomes[2];
    std::thread other([&outcomes, seed] { outcomes[1] = sweep(seed + 2, kPerThread); });
    outcomes[0] = sweep(seed + 1, kPerThread);
    other.join();
    seed += 2;
    std::uint64_t kept = 0;
    for (const SweepOutcome& o : outcomes) {
      EXPECT_EQ(o.differences, 0u) << label << ": first at exp(" << o.first_difference << ")";
      kept += o.kept;
    }
    EXPECT_GE(static_cast<double>(kept), pass.least_kept * 2.0 * static_cast<double>(kPerThread))
        << label;
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(Paths, ExactExpOnPath, ::testing::ValuesIn(offered_paths()), path_name);

}  // namespace
}  // namespace kestrane
