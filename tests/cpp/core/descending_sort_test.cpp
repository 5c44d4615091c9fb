// tests/cpp/core/descending_sort_test.cpp: the projection's sort against std::sort, on data of many shapes.
#include "math/descending_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kestrane {
namespace {

/* Inputs of many shapes: spread values, a few distinct values (long runs
 * of equal coarse keys), values clustered near zero as a projection sees
 * them, signed zeros, infinities, sorted and organ-pipe orders, and values
 * over many binades. */
std::vector<double> input(int shape, std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = unit(rng);
    switch (shape) {
      case 0: v[i] = u; break;
      case 1: v[i] = std::floor(u * 3.0); break;
      case 2: v[i] = 1e-3 * u + (i % 50 == 0 ? 0.5 : 0.0); break;
      case 3: v[i] = (rng() & 1) != 0 ? 0.0 : -0.0; break;
      case 4: v[i] = i % 7 == 0 ? std::numeric_limits<double>::infinity() * u : u; break;
      case 5: v[i] = static_cast<double>(i); break;  // ascending
      case 6: v[i] = static_cast<double>(n - i); break;  // descending
      case 7: v[i] = static_cast<double>(i < n / 2 ? i : n - i); break;  // organ pipe
      case 8: v[i] = std::ldexp(1.0 + u, static_cast<int>(rng() % 40) - 20); break;
      default: v[i] = 42.0; break;  // all equal
    }
  }
  return v;
}

/// Sorted descending, and the same values: equal up to the order of +0.0
/// and -0.0, which the sorts may place either way.
void expect_sorted_copy(const std::vector<double>& in, const double* out, const std::string& what) {
  std::vector<double> expected = in;
  std::sort(expected.begin(), expected.end(), std::greater<double>());
  std::vector<double> got(out, out + in.size());
  ASSERT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << what;
  const auto zeros = [](const std::vector<double>& v, bool negative) {
    return std::count_if(v.begin(), v.end(),
                         [negative](double x) { return x == 0.0 && std::signbit(x) == negative; });
  };
  EXPECT_EQ(zeros(got, true), zeros(expected, true)) << what;
  EXPECT_EQ(zeros(got, false), zeros(expected, false)) << what;
}

TEST(DescendingSort, MatchesStdSort) {
  std::mt19937_64 rng(7);
  for (int shape = 0; shape <= 9; ++shape) {
    for (std::size_t n : {0u, 1u, 2u, 7u, 17u, 24u, 25u, 33u, 64u, 299u, 300u, 1000u, 4099u}) {
      const std::vector<double> in = input(shape, n, rng);
      const std::string what = "shape " + std::to_string(shape) + ", n " + std::to_string(n);

      std::vector<double> buffer(std::max<std::size_t>(sort_room(n), 1));
      std::copy(in.begin(), in.end(), buffer.begin());
      expect_sorted_copy(in, sort_descending(buffer.data(), n), what);
    }
  }
}

}  // namespace
}  // namespace kestrane
