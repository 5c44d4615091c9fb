// ffi/scattered_exploration.hpp: the scattered study's Python function and its result class PyScatteredOutput.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include "ffi/reference.hpp"

namespace kestrane::ffi {

/// The built-in function scattered_exploration for `module`.
OwnedRef make_scattered_exploration_function(PyObject* module);

/// Creates the PyScatteredOutput type for `module` (no constructor, read-only
/// attributes `norms` and `metrics`).
OwnedRef make_scattered_output_type(PyObject* module);

}  // namespace kestrane::ffi
