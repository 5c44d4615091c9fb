// tests/cpp/experiments/fork_test.cpp: a forked child gets its own worker pool and its own random stream.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "experiments/orchestrator/random.hpp"
#include "experiments/orchestrator/thread_pool.hpp"

namespace kestrane {
namespace {

constexpr int kDraws = 4;

/// What the child reports through the pipe.
struct ChildReport {
  std::uint64_t index_sum;
  std::array<std::uint64_t, kDraws> draws;
};

std::uint64_t sum_of_indices_on_pool(std::size_t count) {
  std::atomic<std::uint64_t> sum{0};
  ThreadPool::instance().run_stretches(count, [&](const Stretch& s) {
    for (std::size_t i = s.begin; i < s.end; ++i) sum.fetch_add(i);
  });
  return sum.load();
}

TEST(Fork, ChildUsesAFreshPoolAndDrawsDifferentNumbersFromItsParent) {
  // The parent's pool and generator exist before the fork.
  ASSERT_EQ(sum_of_indices_on_pool(1000), 499500u);
  RandomGenerator& parent_generator = thread_generator();
  (void)parent_generator.next_u64();

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::close(fds[0]);
    ChildReport report{};
    report.index_sum = sum_of_indices_on_pool(1000);
    RandomGenerator& generator = thread_generator();
    for (auto& d : report.draws) d = generator.next_u64();
    const bool written = ::write(fds[1], &report, sizeof report) == sizeof report;
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);

  std::array<std::uint64_t, kDraws> parent_draws{};
  for (auto& d : parent_draws) d = thread_generator().next_u64();

  // A child stuck on the parent's pool would never write: give up after a while.
  pollfd waiting{fds[0], POLLIN, 0};
  const int ready = ::poll(&waiting, 1, 20000);
  ChildReport report{};
  bool received = false;
  if (ready == 1) received = ::read(fds[0], &report, sizeof report) == sizeof report;
  ::close(fds[0]);
  if (!received) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);

  ASSERT_TRUE(received) << "the child did not report (deadlock in the forked pool?)";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(report.index_sum, 499500u);
  EXPECT_NE(report.draws, parent_draws);
  // The parent's pool still works after the fork.
  EXPECT_EQ(sum_of_indices_on_pool(10), 45u);
}

}  // namespace
}  // namespace kestrane
