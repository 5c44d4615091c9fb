// ffi/neighborhood_exploration.hpp: the neighborhood study's Python function.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include "ffi/reference.hpp"

namespace kestrane::ffi {

/// The built-in function neighborhood_exploration for `module`.
OwnedRef make_neighborhood_exploration_function(PyObject* module);

}  // namespace kestrane::ffi
