// tests/cpp/parallel/counter_random_test.cpp: Philox4x64-10 against the published known answers, and the sample stream's layout.
#include "parallel/counter_random.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kestrane {
namespace {

// Checks the block function against fixed inputs and outputs, then checks that SampleStream hands
// out the words of such blocks in order. The stream test rebuilds its expected words with
// philox4x64_10, so it relies on the known answers for the function itself.
struct KnownAnswer {
  PhiloxCounter counter;
  PhiloxKey key;
  PhiloxCounter expected;
};

constexpr std::uint64_t kOnes = ~std::uint64_t{0};

// The known-answer vectors that the generator's authors publish with it.
const KnownAnswer kKnownAnswers[] = {
    {{0, 0, 0, 0},
     {0, 0},
     {0x16554d9eca36314cu, 0xdb20fe9d672d0fdcu, 0xd7e772cee186176bu, 0x7e68b68aec7ba23bu}},
    {{kOnes, kOnes, kOnes, kOnes},
     {kOnes, kOnes},
     {0x87b092c3013fe90bu, 0x438c3c67be8d0224u, 0x9cc7d7c69cd777b6u, 0xa09caebf594f0ba0u}},
    {{0x243f6a8885a308d3u, 0x13198a2e03707344u, 0xa4093822299f31d0u, 0x082efa98ec4e6c89u},
     {0x452821e638d01377u, 0xbe5466cf34e90c6cu},
     {0xa528f45403e61d95u, 0x38c72dbd566e9788u, 0xa5a1610e72fd18b5u, 0x57bd43b5e52b7fe6u}},
};

class PhiloxKnownAnswer : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(PhiloxKnownAnswer, BlockMatches) {
  const KnownAnswer& k = GetParam();
  EXPECT_EQ(philox4x64_10(k.counter, k.key), k.expected);
}

INSTANTIATE_TEST_SUITE_P(Published, PhiloxKnownAnswer, ::testing::ValuesIn(kKnownAnswers));

// Builds a new stream on every call, so the outputs begin at the first word however often it is
// called.
std::vector<std::uint64_t> first_outputs(std::uint64_t seed, std::uint64_t sample, std::size_t n) {
  SampleStream stream(seed, sample);
  std::vector<std::uint64_t> out(n);
  for (auto& v : out) v = stream.next_u64();
  return out;
}

TEST(SampleStream, UsesBlocksOfTheSampleInOrder) {
  const std::uint64_t seed = 0x0123456789abcdefu;
  const std::uint64_t sample = 77;
  const std::vector<std::uint64_t> drawn = first_outputs(seed, sample, 12);
  for (std::uint64_t b = 0; b < 3; ++b) {
    // The counter holds the block number and the sample, the key holds the seed, and the other
    // words are 0. Twelve outputs use three blocks of four: output 5 is word 1 of block 1.
    const PhiloxCounter block = philox4x64_10({b, sample, 0, 0}, {seed, 0});
    for (std::size_t w = 0; w < 4; ++w) {
      EXPECT_EQ(drawn[b * 4 + w], block[w]) << "block " << b << " word " << w;
    }
  }
}

TEST(SampleStream, DependsOnSeedAndSampleOnly) {
  EXPECT_EQ(first_outputs(5, 9, 8), first_outputs(5, 9, 8));
  EXPECT_NE(first_outputs(5, 9, 8), first_outputs(5, 10, 8));
  EXPECT_NE(first_outputs(5, 9, 8), first_outputs(6, 9, 8));
}

TEST(SampleStream, UnitIsTheTopBitsOfOneOutput) {
  SampleStream words(42, 3);
  // Both streams start alike and advance together, so they agree only if a unit uses up exactly
  // one word. Nine draws cross two block boundaries.
  SampleStream units(42, 3);
  for (int i = 0; i < 9; ++i) {
    const std::uint64_t v = words.next_u64();
    const double u = units.next_unit();
    // The shift keeps 53 bits, which a double holds exactly, and the divisor is 2^53. The largest
    // result is (2^53 - 1) / 2^53, still below 1.
    EXPECT_EQ(u, static_cast<double>(v >> 11) / 9007199254740992.0);
    EXPECT_LT(u, 1.0);
  }
}

}  // namespace
}  // namespace kestrane
