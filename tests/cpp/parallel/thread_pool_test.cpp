// tests/cpp/parallel/thread_pool_test.cpp: ordering, failure, interrupt and sizing of the worker pool.
#include "parallel/thread_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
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

TEST(ThreadPool, StoresEveryResultAtItsIndexWhateverTheScheduling) {
  ThreadPool& pool = ThreadPool::instance();
  constexpr std::size_t kCount = 997;
  std::vector<std::size_t> out(kCount, 0);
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
    for (std::size_t i = s.begin; i < s.end; ++i) {
      out[i] = i * i + 1;
      visits[i].fetch_add(1);
    }
  });
  for (std::size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(out[i], i * i + 1) << i;
    EXPECT_EQ(visits[i].load(), 1) << i;
  }
  for (auto id : seen_threads) EXPECT_NE(id, std::this_thread::get_id());
}

// The workers wake one another: each stretch here waits until every worker
// holds one, which happens only if each woken worker wakes the next.
TEST(ThreadPool, EveryWorkerTakesPartInOneCall) {
  ThreadPool& pool = ThreadPool::instance();
  const std::size_t workers = pool.size();
  std::atomic<std::size_t> holding{0};
  std::mutex seen_mutex;
  std::vector<std::thread::id> seen;
  pool.run_stretches(workers, [&](const Stretch&) {
    {
      std::lock_guard lock(seen_mutex);
      seen.push_back(std::this_thread::get_id());
    }
    holding.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (holding.load() < workers && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100us);
    }
  });
  EXPECT_EQ(holding.load(), workers);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()) - seen.begin(),
            static_cast<std::ptrdiff_t>(workers));
}

TEST(ThreadPool, EmptyRangeRunsExactlyOneEmptyStretch) {
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  std::mutex m;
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
  const bool several_workers = pool.size() > 1;
  try {
    pool.run_stretches(64, [&](const Stretch& s) {
      running.fetch_add(1);
      started.fetch_add(1);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      if (s.begin == 0) {
        // Fail once a sibling stretch is under way on another worker.
        while (several_workers && started.load() < 2 &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(100us);
        }
        running.fetch_sub(1);
        throw Failure("first failure");
      }
      while (!s.is_cancelled() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100us);
      }
      EXPECT_TRUE(s.stop()());  // the stop check answers the same flag
      // A slow end: a caller that returned early would still see it running.
      std::this_thread::sleep_for(50ms);
      running.fetch_sub(1);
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
  int answer_yes_at = 3;
};

bool poll_counter(void* context) {
  auto* counter = static_cast<PollCounter*>(context);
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
  EXPECT_EQ(sum.load(), 4950u);
}

/// Sums 0 .. count - 1 on the pool.
std::size_t sum_of_indices(std::size_t count) {
  std::atomic<std::size_t> sum{0};
  ThreadPool::instance().run_stretches(count, [&](const Stretch& s) {
    for (std::size_t i = s.begin; i < s.end; ++i) sum.fetch_add(i);
  });
  return sum.load();
}

/// A range of two stretches that last until they are cancelled, run with
/// `poll` as its interrupt callback: it must end with Interrupted.
void expect_interrupted_by(StopCheck poll) {
  EXPECT_THROW(ThreadPool::instance().run_stretches(
                   2,
                   [](const Stretch& s) {
                     while (!s.is_cancelled()) std::this_thread::sleep_for(100us);
                   },
                   poll),
               Interrupted);
}

TEST(ThreadPool, ANestedRangeOnTheCallingThreadAsksItsOwnInterrupt) {
  struct Nested {
    bool interrupted = false;
    std::thread::id ran_on;
  } nested;
  const StopCheck poll{[](void* context) {
                         auto* n = static_cast<Nested*>(context);
                         const StopCheck yes{[](void*) { return true; }, nullptr};
                         try {
                           ThreadPool::instance().run_stretches(
                               1000,
                               [n](const Stretch& s) {
                                 n->ran_on = std::this_thread::get_id();
                                 while (!s.is_cancelled()) std::this_thread::sleep_for(100us);
                               },
                               yes);
                         } catch (const Interrupted&) {
                           n->interrupted = true;
                         }
                         return true;
                       },
                       &nested};
  expect_interrupted_by(poll);
  EXPECT_TRUE(nested.interrupted);
  EXPECT_EQ(nested.ran_on, std::this_thread::get_id());
}

TEST(ThreadPool, NestedCallFromTheInterruptCallbackRunsWhileTheOuterRangeWaits) {
  // A signal handler may start a study while the study it interrupted waits.
  struct Nested {
    std::optional<std::size_t> sum;
  } nested;
  const StopCheck poll{[](void* context) {
                         auto* n = static_cast<Nested*>(context);
                         if (!n->sum) n->sum = sum_of_indices(100);
                         return true;
                       },
                       &nested};
  expect_interrupted_by(poll);
  EXPECT_EQ(nested.sum, std::optional<std::size_t>(4950u));
}

TEST(ThreadPool, ACallerWhoseCallbackWaitsForAnotherThreadsRangeIsNotBlockedByIt) {
  /* What a Python signal handler that sleeps does: while it runs, another
     thread takes the interpreter lock and starts a study, and the handler
     cannot return before that study has returned. So the second range must
     run to its end while the first caller sits in its callback and the
     first range's stretches still hold the workers. */
  struct Handoff {
    std::atomic<bool> other_done{false};
    std::optional<std::size_t> other_sum;
    bool other_finished_in_time = false;
  } handoff;
  const StopCheck poll{[](void* context) {
                         auto* h = static_cast<Handoff*>(context);
                         if (h->other_done.load()) return false;
                         std::promise<std::size_t> promise;
                         std::future<std::size_t> result = promise.get_future();
                         std::thread other([&promise] { promise.set_value(sum_of_indices(1000)); });
                         h->other_finished_in_time =
                             result.wait_for(20s) == std::future_status::ready;
                         if (!h->other_finished_in_time) {
                           other.detach();  // deadlocked: fail instead of hanging
                           std::abort();
                         }
                         other.join();
                         h->other_sum = result.get();
                         h->other_done.store(true);
                         return false;
                       },
                       &handoff};
  ThreadPool::instance().run_stretches(
      64,
      [&](const Stretch&) {
        // Every worker stays busy until the other range has run (at most 30 s).
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!handoff.other_done.load() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(1ms);
        }
      },
      poll);
  EXPECT_TRUE(handoff.other_finished_in_time);
  EXPECT_EQ(handoff.other_sum, std::optional<std::size_t>(499500u));
}

TEST(ThreadPool, HasAtLeastOneWorker) {
  EXPECT_GE(ThreadPool::instance().size(), 1u);
  EXPECT_GE(configured_thread_count(), 1u);
}

struct ThreadCountCase {
  const char* text;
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
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("KESTRANE_NUM_THREADS");
  const std::size_t processors = configured_thread_count();
  ::setenv("KESTRANE_NUM_THREADS", "3", 1);
  EXPECT_EQ(configured_thread_count(), 3u);
  ::setenv("KESTRANE_NUM_THREADS", "zero", 1);
  EXPECT_EQ(configured_thread_count(), processors);
  if (saved) {
    ::setenv("KESTRANE_NUM_THREADS", saved->c_str(), 1);
  } else {
    ::unsetenv("KESTRANE_NUM_THREADS");
  }
}

}  // namespace
}  // namespace kestrane
