// ffi/concentric_exploration.hpp: the concentric study's Python function and its result class PyConcentricOutput.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include "ffi/reference.hpp"

namespace kestrane::ffi {

/// The built-in function concentric_exploration for `module`.
OwnedRef make_concentric_exploration_function(PyObject* module);

/// Creates the PyConcentricOutput type for `module` (no constructor,
/// read-only attributes `slice_boundaries` and `metrics`).
OwnedRef make_concentric_output_type(PyObject* module);

}  // namespace kestrane::ffi
