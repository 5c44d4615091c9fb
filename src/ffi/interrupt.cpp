// ffi/interrupt.cpp: the stop check that lets Ctrl-C end a long native run.
#include "ffi/interrupt.hpp"

#include "ffi/python.hpp"

namespace kestrane::ffi {

namespace {
bool signal_raised(void*) { return PyErr_CheckSignals() != 0; }
}  // namespace

StopCheck python_signal_check() noexcept { return StopCheck{&signal_raised, nullptr}; }

}  // namespace kestrane::ffi
