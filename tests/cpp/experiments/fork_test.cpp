// tests/cpp/experiments/fork_test.cpp: a forked child gets its own worker pool and its own random stream, and never waits for the parent's.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <thread>

#include "parallel/random.hpp"
#include "parallel/thread_pool.hpp"
#include "math/failure.hpp"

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

/// What the callback of the study below knows.
struct ForkingPoll {
  pid_t child = -1;
  int fd = -1;                       // the child's end of the pipe
  std::atomic<bool> forked{false};  // set in the parent once the child exists
};

TEST(Fork, ACallWaitingInTheChildWhenTheForkHappenedFailsInsteadOfWaiting) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ForkingPoll state;
  state.fd = fds[1];
  // A signal handler that forks while a study waits, as os.fork() in one would.
  const StopCheck poll{[](void* context) {
                         auto* s = static_cast<ForkingPoll*>(context);
                         if (s->forked.load()) return false;
                         s->child = ::fork();
                         if (s->child != 0) s->forked.store(true);
                         return false;
                       },
                       &state};
  char verdict = '?';
  try {
    ThreadPool::instance().run_stretches(
        2,
        [&](const Stretch&) {
          while (!state.forked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        poll);
    verdict = 'r';  // returned normally
  } catch (const Failure& failure) {
    verdict = std::strstr(failure.what(), "forked during the study") != nullptr ? 'f' : 'x';
  } catch (...) {
    verdict = 'x';
  }
  if (state.child == 0) {
    // The child: report how the call ended, and go.
    const bool written = ::write(state.fd, &verdict, 1) == 1;
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  EXPECT_EQ(verdict, 'r') << "the parent's call ends normally";
  ASSERT_GT(state.child, 0);

  pollfd waiting{fds[0], POLLIN, 0};
  char child_verdict = '?';
  if (::poll(&waiting, 1, 20000) == 1) {
    if (::read(fds[0], &child_verdict, 1) != 1) child_verdict = '?';
  }
  ::close(fds[0]);
  if (child_verdict == '?') ::kill(state.child, SIGKILL);
  int status = 0;
  ::waitpid(state.child, &status, 0);
  EXPECT_EQ(child_verdict, 'f') << "'?': the child hung in the study; 'r': it returned; "
                                   "'x': it failed otherwise";
  EXPECT_EQ(sum_of_indices_on_pool(10), 45u);
}

}  // namespace
}  // namespace kestrane
