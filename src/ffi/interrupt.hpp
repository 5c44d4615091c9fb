// ffi/interrupt.hpp: the stop check that lets Ctrl-C end a long native run.
#pragma once

#include "math/stop_check.hpp"

namespace kestrane::ffi {

/// A StopCheck that runs Python's pending signal handlers (PyErr_CheckSignals)
/// and answers true when one raised, e.g. KeyboardInterrupt. It must be polled
/// on the thread that holds the interpreter lock; the raised exception stays
/// set, and the boundary reports it in place of the run's Interrupted.
StopCheck python_signal_check() noexcept;

}  // namespace kestrane::ffi
