// ffi/vector_owner.hpp: NumPy arrays that take over a Vector's or Matrix's memory without copying it.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include <initializer_list>
#include <vector>

#include "ffi/reference.hpp"
#include "math/array.hpp"

namespace kestrane::ffi {

/// Creates the internal owner type for `module`. It is not added to the
/// module: Python code never sees it except as the `base` of an array.
void make_vector_owner_type(PyObject* module);

/// A new one-dimensional, writable float64 array of `values.size()` entries
/// whose data is the memory of `values`, which is left empty. An owner object
/// keeps that memory alive and frees it when the array is destroyed. An
/// empty Vector gives an ordinary empty array. Throws Failure when the owner
/// cannot be made, PythonError when the array cannot; the memory is freed
/// either way.
OwnedRef take_over_vector(Vector&& values);

/// The same with the C-ordered `shape` (at most NPY_MAXDIMS axes), which
/// holds exactly values.size() entries.
OwnedRef take_over_vector(Vector&& values, std::initializer_list<npy_intp> shape);

/// The same for a Matrix: a new C-ordered two-dimensional array of its shape.
OwnedRef take_over_matrix(Matrix&& values);

/// The same for a buffer of exactly as many entries as the C-ordered
/// `shape` (at most NPY_MAXDIMS axes) holds.
OwnedRef take_over_buffer(std::vector<double>&& values, std::initializer_list<npy_intp> shape);

}  // namespace kestrane::ffi
