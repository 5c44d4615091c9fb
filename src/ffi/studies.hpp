// ffi/studies.hpp: the three study entry points and their result classes, as module.cpp adds them.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include "ffi/reference.hpp"

namespace kestrane::ffi {

/// Module functions, METH_FASTCALL | METH_KEYWORDS, each with its text
/// signature as ml_doc ("scattered_exploration(a_delta, ...)\n--\n\n").
extern PyMethodDef neighborhood_exploration_method;
extern PyMethodDef concentric_exploration_method;
extern PyMethodDef scattered_exploration_method;

/// The built-in function object of a study for `module` (its __module__ is
/// the module's name).
OwnedRef make_study_function(PyObject* module, PyMethodDef& method);

/// Create the result types for `module` (no constructor, read-only attributes).
OwnedRef make_concentric_output_type(PyObject* module);
OwnedRef make_scattered_output_type(PyObject* module);

}  // namespace kestrane::ffi
