// ffi/lab/entries.hpp: the native lab module's functions.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include "ffi/reference.hpp"

namespace kestrane::ffi::lab {

/// The built-in function objects run, sweep, study and perturbation for `module`.
OwnedRef make_run_function(PyObject* module);
OwnedRef make_sweep_function(PyObject* module);
OwnedRef make_study_function(PyObject* module);
OwnedRef make_perturbation_function(PyObject* module);
/// The built-in function object release_memory for `module`.
OwnedRef make_release_memory_function(PyObject* module);

}  // namespace kestrane::ffi::lab
