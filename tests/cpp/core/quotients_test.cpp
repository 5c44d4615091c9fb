// tests/cpp/core/quotients_test.cpp: the vector quotients give the scalar divisions' and products' bits on every path.
#include "math/quotients.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "cpu_paths.hpp"

namespace kestrane {
namespace {

/// Dividends and factors that reach every kind of quotient: normal,
/// subnormal, zero of either sign, infinite and NaN.
std::vector<double> awkward_values(std::size_t n, std::uint64_t seed) {
  const double kinds[] = {0.3,    -0.7,  1e-310, -0.0, 0.0, 5e-324,
                          1e300, std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN(), 1.0};
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    v[i] = kinds[(seed >> 33) % std::size(kinds)] * (1.0 + static_cast<double>(i) / 64.0);
  }
  return v;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

class Quotients : public ::testing::TestWithParam<CpuPath> {};

// Every length up to 13 covers the four-wide body and every tail; each
// divisor kind covers quotients that are tiny, huge, zero or NaN.
TEST_P(Quotients, EveryEntryIsTheScalarDivisionAndProduct) {
  const ActivePath active(GetParam());
  for (const double s : {3.0, 1e-300, 1e300, -0.0, 7e-320}) {
    for (std::size_t n = 0; n < 14; ++n) {
      std::vector<double> v = awkward_values(n, n + 1);
      const std::vector<double> times = awkward_values(n, n + 100);
      std::vector<double> divided = v;
      std::vector<double> out(n, -1.0);
      divide_then_multiply<0>(divided.data(), n, s, times.data(), out.data());
      std::vector<double> alone = v;
      divide_then_multiply<0>(alone.data(), n, s);
      for (std::size_t i = 0; i < n; ++i) {
        const double q = v[i] / s;
        EXPECT_EQ(bits(divided[i]), bits(q)) << n << " entries, entry " << i << ", s = " << s;
        EXPECT_EQ(bits(alone[i]), bits(q)) << n << " entries, entry " << i << ", s = " << s;
        EXPECT_EQ(bits(out[i]), bits(q * times[i])) << n << " entries, entry " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Quotients, ::testing::ValuesIn(offered_paths()),
                         [](const auto& info) { return path_label(info.param); });

}  // namespace
}  // namespace kestrane
