// experiments/orchestrator/thread_pool.hpp: the process-wide worker pool that runs indexed ranges in stretches.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "math/stop_check.hpp"

namespace kestrane {

/// A stretch of indices [begin, end) handed to one worker, with the flag
/// that tells it to stop early (another stretch failed, or the caller was
/// interrupted). Jobs pass `stop()` to the runs they make.
struct Stretch {
  std::size_t begin;
  std::size_t end;
  const std::atomic<bool>* cancelled;

  bool is_cancelled() const noexcept { return cancelled->load(std::memory_order_relaxed); }
  /// A StopCheck that answers whether this stretch has been cancelled.
  StopCheck stop() const noexcept;
};

/// Worker threads on std::thread, created on first use and kept for the
/// life of the process; a forked child gets a fresh pool on its first use.
/// Size: KESTRANE_NUM_THREADS when set to a positive integer, else the number
/// of processors this process may run on.
class ThreadPool {
 public:
  static ThreadPool& instance();

  std::size_t size() const noexcept;

  /// Splits [0, count) into contiguous stretches, runs `job` on each on the
  /// workers and blocks until every stretch has ended (an empty range still
  /// makes one empty stretch). While it waits the calling thread asks
  /// `interrupt` every few tens of milliseconds; when it answers true every
  /// stretch is cancelled and, once all have ended, Interrupted is thrown.
  /// Otherwise the first failure of any job is rethrown after all have ended.
  void run_stretches(std::size_t count, const std::function<void(const Stretch&)>& job,
                     StopCheck interrupt = {});

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

 private:
  explicit ThreadPool(std::size_t size);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The configured number of worker threads (from KESTRANE_NUM_THREADS or the
/// processor count), without starting any.
std::size_t configured_thread_count();

/// The value of a KESTRANE_NUM_THREADS setting: a positive decimal integer
/// written with digits only; nothing for an absent, empty, zero, signed,
/// malformed or overflowing text.
std::optional<std::size_t> parse_thread_count(const char* text);

}  // namespace kestrane
