// parallel/random.cpp: xoshiro256** per thread, seeded from the OS and again after fork.
#include "parallel/random.hpp"

#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>  // getentropy's home there
#endif

#include <random>

#include "parallel/fork_generation.hpp"

namespace kestrane {

namespace {

std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

/// Fills `out` with entropy from getentropy (POSIX 2024, glibc 2.25 on, the
/// BSDs and macOS), falling back to std::random_device.
void fill_entropy(std::uint64_t (&out)[4]) {
  static_assert(sizeof out <= 256, "getentropy's largest request");
  if (getentropy(out, sizeof out) == 0) return;
  std::random_device device;
  for (auto& word : out) {
    word = (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(device());
  }
}

}  // namespace

std::uint64_t RandomGenerator::next_u64() noexcept {
  const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
  const std::uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = rotl(state_[3], 45);
  return result;
}

double RandomGenerator::next_unit() noexcept {
  // Every multiple of 2^-53 below 1 is exactly representable.
  return static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
}

void RandomGenerator::reseed() {
  do {
    fill_entropy(state_);
  } while ((state_[0] | state_[1] | state_[2] | state_[3]) == 0);  // the one state xoshiro cannot leave
}

RandomGenerator& thread_generator() {
  thread_local RandomGenerator generator;
  const std::uint64_t generation = fork_generation();
  if (generator.fork_generation_ != generation) {
    generator.reseed();
    generator.fork_generation_ = generation;
  }
  return generator;
}

}  // namespace kestrane
