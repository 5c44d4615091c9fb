// tests/cpp/experiments/thread_pool_test.cpp: ordering, failure, interrupt and sizing of the worker pool.
#include "experiments/orchestrator/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "math/failure.hpp"

namespace kestrane {
namespace {

using namespace std::chrono_literals;

// Runs real jobs on the shared worker pool and checks which indexes they cover, how a failure or
// an interrupt reaches the caller, and how the worker count is read from text. Stretches may run
// at the same time, so jobs report through atomics, under a mutex, or into slots that belong to
// their own indexes. The checks read these after run_stretches has returned or thrown, which must
// not happen before every stretch has ended. All tests use the one pool instance, so a failed or
// interrupted run has to leave it ready for the next.
TEST(ThreadPool, StoresEveryResultAtItsIndexWhateverTheScheduling) {
  ThreadPool& pool = ThreadPool::instance();
  constexpr std::size_t kCount = 997;
  std::vector<std::size_t> out(kCount, 0);
  // A repeated index would store the same value in out again, so only this count can reveal it.
  std::vector<std::atomic<int>> visits(kCount);
  std::mutex seen_mutex;
  std::vector<std::thread::id> seen_threads;
  pool.run_stretches(kCount, [&](const Stretch& s) {
    {
      std::lock_guard lock(seen_mutex);
      seen_threads.push_back(std::this_thread::get_id());
    }
    // Later stretches finish first: the order of completion is reversed.
    std::this_thread::sleep_for(std::chrono::microseconds(kCount - s.begin));
    // A stretch is half open: end belongs to the next one.
    for (std::size_t i = s.begin; i < s.end; ++i) {
      out[i] = i * i + 1;
      visits[i].fetch_add(1);
    }
  });
  for (std::size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(out[i], i * i + 1) << i;
    EXPECT_EQ(visits[i].load(), 1) << i;
  }
  // The calling thread waits and runs no stretch itself.
  for (auto id : seen_threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(ThreadPool, EmptyRangeRunsExactlyOneEmptyStretch) {
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  std::mutex m;
  // With no indexes the job is still called once, with begin and end both 0, so whatever it does
  // outside its loop happens, failures included.
  ThreadPool::instance().run_stretches(0, [&](const Stretch& s) {
    std::lock_guard lock(m);
    calls.emplace_back(s.begin, s.end);
  });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, 0u);
  EXPECT_EQ(calls[0].second, 0u);

  // A failure of that one stretch still reaches the caller.
  EXPECT_THROW(ThreadPool::instance().run_stretches(
                   0, [](const Stretch&) { throw Failure("unable to build x: \"...\""); }),
               Failure);
}

/// A job whose stretch holding index 0 fails at once while every other
/// stretch waits to be cancelled and then fails in its own way; counts the
/// jobs that are still running.
TEST(ThreadPool, RethrowsTheFirstFailureOnlyAfterEveryStretchHasEnded) {
  ThreadPool& pool = ThreadPool::instance();
  std::atomic<int> running{0};
  std::atomic<int> started{0};
  // With a single worker no sibling can start while stretch 0 occupies it, and waiting for one
  // would use up the whole deadline.
  const bool several_workers = pool.size() > 1;
  try {
    pool.run_stretches(64, [&](const Stretch& s) {
      running.fetch_add(1);
      started.fetch_add(1);
      // The deadline turns a cancellation that never arrives into a failed expectation instead of
      // a test that hangs.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      if (s.begin == 0) {
        // Fail once a sibling stretch is under way on another worker.
        while (several_workers && started.load() < 2 &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(100us);
        }
        // Counted down before the throw, since nothing after it runs.
        running.fetch_sub(1);
        throw Failure("first failure");
      }
      while (!s.is_cancelled() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100us);
      }
      EXPECT_TRUE(s.stop()());  // the stop check answers the same flag
      // A slow end: a caller that returned early would still see it running.
      std::this_thread::sleep_for(50ms);
      // Counted down after the sleep, so the count reaches 0 only once the slow ends are over.
      running.fetch_sub(1);
      // Not a Failure, so if this one reached the caller it would escape the catch below and fail
      // the test.
      throw std::runtime_error("later failure");
    });
    FAIL() << "no failure reached the caller";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "first failure");
  }
  EXPECT_EQ(running.load(), 0);

  // The pool is usable afterwards and its flags are clear.
  std::vector<int> out(10, 0);
  pool.run_stretches(out.size(), [&](const Stretch& s) {
    EXPECT_FALSE(s.is_cancelled());
    for (std::size_t i = s.begin; i < s.end; ++i) out[i] = static_cast<int>(i);
  });
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], static_cast<int>(i));
}

struct PollCounter {
  std::atomic<int> calls{0};
  // The number of the first call that is answered with yes; the calls before it let the run go on.
  int answer_yes_at = 3;
};

bool poll_counter(void* context) {
  auto* counter = static_cast<PollCounter*>(context);
  // fetch_add returns the count before this call, so adding 1 gives this call's own number: calls
  // 1 and 2 answer no, call 3 answers yes.
  return counter->calls.fetch_add(1) + 1 >= counter->answer_yes_at;
}

TEST(ThreadPool, InterruptCancelsEveryStretchAndThrowsInterrupted) {
  ThreadPool& pool = ThreadPool::instance();
  PollCounter counter;
  std::atomic<int> running{0};
  std::atomic<int> started{0};
  const auto job = [&](const Stretch& s) {
    running.fetch_add(1);
    started.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!s.is_cancelled() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100us);
    }
    running.fetch_sub(1);
    // stop() hands out the check and the second pair of parentheses asks it. A stretch that merely
    // ran into the deadline gets no and returns normally, so it does not pose as interrupted.
    if (s.stop()()) throw Interrupted();
  };
  EXPECT_THROW(pool.run_stretches(8, job, StopCheck{&poll_counter, &counter}), Interrupted);
  EXPECT_EQ(running.load(), 0);
  // Not asked again once it has answered yes.
  EXPECT_EQ(counter.calls.load(), 3);

  std::atomic<std::size_t> sum{0};
  pool.run_stretches(100, [&](const Stretch& s) {
    for (std::size_t i = s.begin; i < s.end; ++i) sum.fetch_add(i);
  });
  // 0 + 1 + ... + 99 = 4950, so after the interrupt every index of a new run is added once.
  EXPECT_EQ(sum.load(), 4950u);
}

TEST(ThreadPool, NestedCallFromTheInterruptCallbackFailsInsteadOfDeadlocking) {
  struct Nested {
    std::optional<std::string> error;
  } nested;
  // The callback has no captures, as a plain function pointer requires, so its result travels
  // through the context pointer.
  const StopCheck poll{[](void* context) {
                         auto* n = static_cast<Nested*>(context);
                         try {
                           // The outer run is still waiting for this callback. If the inner call
                           // waited for the pool in turn, neither could finish.
                           ThreadPool::instance().run_stretches(1, [](const Stretch&) {});
                         } catch (const Failure& f) {
                           n->error = f.what();
                         }
                         // Yes cancels the outer run. Its stretches loop until cancelled and have
                         // no deadline, so a no at every poll would keep them going for good.
                         return true;
                       },
                       &nested};
  EXPECT_THROW(ThreadPool::instance().run_stretches(
                   2,
                   [](const Stretch& s) {
                     while (!s.is_cancelled()) std::this_thread::sleep_for(100us);
                   },
                   poll),
               Interrupted);
  ASSERT_TRUE(nested.error.has_value());
  EXPECT_NE(nested.error->find("worker pool"), std::string::npos);
}

TEST(ThreadPool, HasAtLeastOneWorker) {
  EXPECT_GE(ThreadPool::instance().size(), 1u);
  EXPECT_GE(configured_thread_count(), 1u);
}

struct ThreadCountCase {
  const char* text;
  // Empty when the text has to be refused.
  std::optional<std::size_t> expected;
};

/// Shows the setting's text in test names and failure output.
void PrintTo(const ThreadCountCase& c, std::ostream* os) {
  *os << (c.text != nullptr ? "\"" + std::string(c.text) + "\"" : std::string("unset"));
}

class ParseThreadCount : public ::testing::TestWithParam<ThreadCountCase> {};

TEST_P(ParseThreadCount, ReadsOnlyPositiveDecimalIntegers) {
  EXPECT_EQ(parse_thread_count(GetParam().text), GetParam().expected);
}

// Leading zeros are allowed and do not mean octal: 0012 is 12. Signs, spaces and trailing
// characters are refused. 2^64 - 1 is the largest value that fits, and one more is refused instead
// of wrapping to 0.
INSTANTIATE_TEST_SUITE_P(
    Settings, ParseThreadCount,
    ::testing::Values(ThreadCountCase{"1", 1}, ThreadCountCase{"8", 8},
                      ThreadCountCase{"0012", 12}, ThreadCountCase{nullptr, std::nullopt},
                      ThreadCountCase{"", std::nullopt}, ThreadCountCase{"0", std::nullopt},
                      ThreadCountCase{"-3", std::nullopt}, ThreadCountCase{"+3", std::nullopt},
                      ThreadCountCase{" 4", std::nullopt}, ThreadCountCase{"4 ", std::nullopt},
                      ThreadCountCase{"4x", std::nullopt}, ThreadCountCase{"2.5", std::nullopt},
                      ThreadCountCase{"18446744073709551615", 18446744073709551615u},
                      ThreadCountCase{"18446744073709551616", std::nullopt}));

TEST(ConfiguredThreadCount, FollowsTheEnvironmentAndFallsBackToTheProcessors) {
  const char* old = std::getenv("KESTRANE_NUM_THREADS");
  // Copied into a string because the pointer from getenv may become invalid once the variable is
  // changed.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("KESTRANE_NUM_THREADS");
  // The count with the variable unset, used below as the expected fallback for unreadable text.
  const std::size_t processors = configured_thread_count();
  ::setenv("KESTRANE_NUM_THREADS", "3", 1);
  EXPECT_EQ(configured_thread_count(), 3u);
  ::setenv("KESTRANE_NUM_THREADS", "zero", 1);
  EXPECT_EQ(configured_thread_count(), processors);
  // The environment belongs to the whole process, so it is put back for later tests. A variable
  // that was unset is removed, not set to an empty text.
  if (saved) {
    ::setenv("KESTRANE_NUM_THREADS", saved->c_str(), 1);
  } else {
    ::unsetenv("KESTRANE_NUM_THREADS");
  }
}

}  // namespace
}  // namespace kestrane
