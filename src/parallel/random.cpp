// parallel/random.cpp: xoshiro256** per thread, seeded from the OS and again after fork.
#include "parallel/random.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>


namespace kestrane {

namespace {

/// Counts the forks this process descends from; a generator seeded under an
/// older count belongs to the parent's stream and must be reseeded.
std::atomic<std::uint64_t> g_fork_generation{0};

void count_fork_in_child() noexcept { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

[[maybe_unused]] const int fork_counter_registered =
    pthread_atfork(nullptr, nullptr, &count_fork_in_child);

std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

/// Fills `out` with entropy from getrandom, falling back to std::random_device.
void fill_entropy(std::uint64_t (&out)[4]) {
  auto* bytes = reinterpret_cast<unsigned char*>(out);
  std::size_t filled = 0;
  while (filled < sizeof out) {
    const ssize_t got = getrandom(bytes + filled, sizeof out - filled, 0);
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled == sizeof out) return;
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
  const std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (generator.fork_generation_ != generation) {
    generator.reseed();
    generator.fork_generation_ = generation;
  }
  return generator;
}

}  // namespace kestrane
