// ffi/experiment.hpp: the Python class Experiment, a game state, an optimizer and a step budget run in place.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include "ffi/reference.hpp"

namespace kestrane::ffi {

/// Creates the Experiment type for `module`.
OwnedRef make_experiment_type(PyObject* module);

}  // namespace kestrane::ffi
