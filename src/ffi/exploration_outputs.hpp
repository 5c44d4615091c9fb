// ffi/exploration_outputs.hpp: PyScatteredOutput and PyConcentricOutput, the result objects of two studies.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include "ffi/reference.hpp"

namespace kestrane::ffi {

/// A new PyScatteredOutput holding the two arrays (one-dimensional float64).
OwnedRef wrap_scattered_output(OwnedRef norms, OwnedRef metrics);

/// A new PyConcentricOutput holding the two arrays (two-dimensional float64).
OwnedRef wrap_concentric_output(OwnedRef slice_boundaries, OwnedRef metrics);

}  // namespace kestrane::ffi
