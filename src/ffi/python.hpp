// ffi/python.hpp: the one place that includes Python's and NumPy's C headers, in the right order.
#pragma once

/* Python.h must come before any standard header. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* Every translation unit shares the NumPy API table that module.cpp fills
   in with import_array; only module.cpp defines KESTRANE_NUMPY_IMPORT. */
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL kestrane_ARRAY_API
#ifndef KESTRANE_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>
