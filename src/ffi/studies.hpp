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

/// Create the result types for `module` (no constructor, read-only attributes).
OwnedRef make_concentric_output_type(PyObject* module);
OwnedRef make_scattered_output_type(PyObject* module);

}  // namespace kestrane::ffi
