// ffi/lab/released_gil.hpp: running native work with the interpreter lock released, polled from the calling thread for signals and progress.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "ffi/errors.hpp"
#include "ffi/reference.hpp"
#include "math/failure.hpp"
#include "math/stop_check.hpp"

namespace kestrane::ffi::lab {

/* What the calling thread does whenever the work asks its StopCheck (the
 * pool's interrupt while the caller waits, or the run's own polls when the
 * run is on the calling thread): take the interpreter lock back, run the
 * pending signal handlers (KeyboardInterrupt), report progress about every
 * kProgressPeriod, release the lock again. A raised exception is kept and
 * the answer is "stop"; nothing of ours is locked while Python code runs. */
class CallerPoll {
 public:
  static constexpr std::chrono::milliseconds kProgressPeriod{150};

  /// `progress`: a callable taking the number of finished items, or null.
  CallerPoll(PyObject* progress, const std::atomic<std::uint64_t>* done) noexcept
      : progress_(progress), done_(done), last_report_(std::chrono::steady_clock::now()) {}

  StopCheck stop_check() noexcept { return StopCheck{&poll, this}; }

  /// Calls progress with the current count (the lock held); throws PythonError when it raises.
  void report();

  /// The exception a poll caught, if any.
  std::optional<PythonError>& raised() noexcept { return raised_; }

  PyThreadState* saved = nullptr;  // the caller's thread state while the lock is released

 private:
  static bool poll(void* self) noexcept;
  bool poll_with_lock() noexcept;

  PyObject* progress_;
  const std::atomic<std::uint64_t>* done_;
  std::chrono::steady_clock::time_point last_report_;
  std::optional<PythonError> raised_;
};

/// Releases the interpreter lock for its lifetime, keeping the thread state in the poll.
class ReleasedLock {
 public:
  explicit ReleasedLock(CallerPoll& poll) noexcept : poll_(poll) { poll_.saved = PyEval_SaveThread(); }
  ~ReleasedLock() { PyEval_RestoreThread(std::exchange(poll_.saved, nullptr)); }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

 private:
  CallerPoll& poll_;
};

/// Runs work(stop) with the lock released. Every input must already be a
/// C++ value, and `work` must touch no Python object. A signal handler's or
/// the progress callable's exception ends the work and is raised; progress,
/// when given, is called once more at the end with the final count.
template <class Work>
auto without_lock(PyObject* progress, const std::atomic<std::uint64_t>& done, Work&& work) {
  CallerPoll poll(progress, &done);
  using Result = decltype(work(poll.stop_check()));
  std::optional<Result> result;
  {
    ReleasedLock released(poll);
    try {
      result.emplace(work(poll.stop_check()));
    } catch (const Interrupted&) {
      if (!poll.raised()) throw;
    }
  }
  if (poll.raised()) throw std::move(*poll.raised());
  if (progress != nullptr) poll.report();
  return std::move(*result);
}

}  // namespace kestrane::ffi::lab
