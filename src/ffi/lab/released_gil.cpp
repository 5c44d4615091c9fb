// ffi/lab/released_gil.cpp: the calling thread's poll while native work runs without the interpreter lock.
#include "ffi/lab/released_gil.hpp"

namespace kestrane::ffi::lab {

void CallerPoll::report() {
  OwnedRef count = raise_if_null(PyLong_FromUnsignedLongLong(done_->load(std::memory_order_relaxed)));
  raise_if_null(PyObject_CallOneArg(progress_, count.get()));
}

bool CallerPoll::poll(void* self) noexcept {
  auto& me = *static_cast<CallerPoll*>(self);
  // Python calls need the lock, so it is held just for poll_with_lock; saving again below
  // refreshes the state that ReleasedLock's destructor restores.
  PyEval_RestoreThread(me.saved);
  const bool stop = me.poll_with_lock();
  me.saved = PyEval_SaveThread();
  return stop;
}

bool CallerPoll::poll_with_lock() noexcept {
  // Once an exception is kept, later polls answer stop without running handlers or progress again,
  // so the first one survives.
  if (raised_) return true;
  if (PyErr_CheckSignals() != 0) {
    raised_.emplace();  // takes the raised exception
    return true;
  }
  if (progress_ == nullptr) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_report_ < kProgressPeriod) return false;
  // Stamped before the call, so the period runs from start to start: a 100 ms callback leaves 50
  // ms of the 150.
  last_report_ = now;
  try {
    report();
  } catch (PythonError& error) {
    raised_.emplace(std::move(error));
    return true;
  }
  return false;
}

}  // namespace kestrane::ffi::lab
