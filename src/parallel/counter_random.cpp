// parallel/counter_random.cpp: the Philox4x64-10 block function.
#include "parallel/counter_random.hpp"

namespace kestrane {

namespace {

// Runs ten keyed rounds over local copies of the counter and key, each round resting on two full
// 128-bit products; changing a constant or the word order changes every seeded stream.
constexpr std::uint64_t kMultiplier0 = 0xD2E7470EE14C6C93u;
constexpr std::uint64_t kMultiplier1 = 0xCA5A826395121157u;
constexpr std::uint64_t kWeyl0 = 0x9E3779B97F4A7C15u;  // golden ratio
constexpr std::uint64_t kWeyl1 = 0xBB67AE8584CAA73Bu;  // sqrt(3) - 1

struct HighLow {
  std::uint64_t high;
  std::uint64_t low;
};

inline HighLow multiply(std::uint64_t a, std::uint64_t b) noexcept {
  // Widening one operand first keeps the upper half; a plain 64-bit product would wrap and leave
  // high at 0.
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return {static_cast<std::uint64_t>(product >> 64), static_cast<std::uint64_t>(product)};
}

inline PhiloxCounter round(const PhiloxCounter& c, const PhiloxKey& k) noexcept {
  const HighLow p0 = multiply(kMultiplier0, c[0]);
  const HighLow p1 = multiply(kMultiplier1, c[2]);
  // The products cross over, so the words just mixed with the key are the ones multiplied next
  // round.
  return {p1.high ^ c[1] ^ k[0], p1.low, p0.high ^ c[3] ^ k[1], p0.low};
}

}  // namespace

PhiloxCounter philox4x64_10(const PhiloxCounter& counter, const PhiloxKey& key) noexcept {
  PhiloxCounter c = counter;
  PhiloxKey k = key;
  c = round(c, k);
  // Starts at 1 because the first round used the key unchanged: ten rounds, nine key steps,
  // wrapping modulo 2^64.
  for (int r = 1; r < 10; ++r) {
    k[0] += kWeyl0;
    k[1] += kWeyl1;
    c = round(c, k);
  }
  return c;
}

}  // namespace kestrane
