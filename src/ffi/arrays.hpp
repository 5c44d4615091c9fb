// ffi/arrays.hpp: new NumPy float64 arrays holding copies of Vectors and Matrices.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include <span>

#include "ffi/reference.hpp"
#include "math/array.hpp"

namespace kestrane::ffi {

/// A new one-dimensional float64 array holding a copy of `values`.
OwnedRef copy_to_array(std::span<const double> values);

/// A new two-dimensional float64 array of the matrix's shape holding a copy.
OwnedRef copy_to_array(const Matrix& matrix);

}  // namespace kestrane::ffi
