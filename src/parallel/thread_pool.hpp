// parallel/thread_pool.hpp: the process-wide worker pool that runs indexed ranges in stretches.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "math/stop_check.hpp"

namespace kestrane {

/// A stretch of indices [begin, end) handed to one worker, with the flag
/// that tells it to stop early (another stretch failed, or the caller was
/// interrupted). Jobs pass `stop()` to the runs they make.
struct Stretch {
  std::size_t begin;
  std::size_t end;
  std::atomic<bool>* cancelled;
  /// Set only for a stretch that runs on the calling thread itself: there
  /// the caller's own interrupt callback is asked as well, and its yes
  /// raises the flag.
  StopCheck caller_interrupt{};

  bool is_cancelled() const;
  /// A StopCheck that answers is_cancelled(); valid while this Stretch lives.
  StopCheck stop() const noexcept;
};

/// Worker threads on std::thread, created on first use and kept for the
/// life of the process; a forked child gets a fresh pool on its first use.
/// Size: KESTRANE_NUM_THREADS when set to a positive integer, else the number
/// of processors this process may run on.
///
/// No lock of the pool is held while a caller's `interrupt` callback runs,
/// and whatever that callback does, it never waits for the pool: a second
/// call made while a first one is under way (from the callback itself, a
/// signal handler, or another thread that got in while the callback slept)
/// runs its whole range on its own calling thread, and so neither waits for
/// the other's workers nor keeps the first from returning.
class ThreadPool {
 public:
  static ThreadPool& instance();

  std::size_t size() const noexcept;

  /// Splits [0, count) into contiguous stretches, runs `job` on each on the
  /// workers and blocks until every stretch has ended (an empty range still
  /// makes one empty stretch). While it waits the calling thread asks
  /// `interrupt` every few tens of milliseconds; when it answers true every
  /// stretch is cancelled (those not yet started never start) and, once the
  /// started ones have ended, Interrupted is thrown. Otherwise the first
  /// failure of any job is rethrown after all have ended. If the process
  /// forked while `interrupt` ran, the child (which has none of the workers)
  /// fails at once with a Failure saying so. While another call is under
  /// way, the range runs as one stretch on the calling thread instead, its
  /// stop checks asking `interrupt`.
  void run_stretches(std::size_t count, const std::function<void(const Stretch&)>& job,
                     StopCheck interrupt = {});

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

 private:
  explicit ThreadPool(std::size_t size);
  struct Batch;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The configured number of worker threads (from KESTRANE_NUM_THREADS or the
/// processor count), without starting any.
std::size_t configured_thread_count();

/// The text of a KESTRANE_NUM_THREADS setting that is present but not a
/// positive integer (so ignored in favour of the processor count); nothing
/// when it is absent or valid.
std::optional<std::string> rejected_thread_setting();

/// The value of a KESTRANE_NUM_THREADS setting: a positive decimal integer
/// written with digits only; nothing for an absent, empty, zero, signed,
/// malformed or overflowing text.
std::optional<std::size_t> parse_thread_count(const char* text);

}  // namespace kestrane
