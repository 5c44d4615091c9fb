// ffi/lab/lab_arguments.hpp: the native lab module's argument converters; they refuse malformed input with TypeError or ValueError.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "experiments/lab/lean_run.hpp"
#include "experiments/lab/sample_draw.hpp"
#include "experiments/lab/sweep.hpp"
#include "experiments/orchestrator/magnitude_range.hpp"
#include "ffi/reference.hpp"
#include "math/array.hpp"
#include "optimizers/core/dynamic.hpp"

namespace kestrane::ffi::lab {

/// Raises ValueError(message) and throws it.
[[noreturn]] void raise_value_error(const std::string& message);

/// A dynamic passed as (kind, eta_x, eta_y, x_side, y_side): the record
/// with both step sizes and copies of both internal vectors (empty for the
/// kinds that keep none). Unknown kind, or vectors given to a kind that keeps
/// none: ValueError; anything not of that form: TypeError.
AnyDynamic convert_dynamic(PyObject* object, const char* name);

/// A sequence of dynamics.
std::vector<AnyDynamic> convert_dynamics(PyObject* object, const char* name);

/// None, or a copy of a one-dimensional float64 array.
std::optional<Vector> convert_optional_vector(PyObject* object, const char* name);

/// A step budget: an integer of at least 1.
std::uint64_t convert_budget(PyObject* object, const char* name);

/// A tolerance: a float that is neither NaN nor negative.
double convert_tolerance(PyObject* object, const char* name);

/// A record code: 0 (none), 1 (gaps), 2 (all).
kestrane::lab::RecordMode convert_record(PyObject* object, const char* name);

/// A copy of a three-dimensional float64 array of games.
kestrane::lab::GameStack convert_games(PyObject* object, const char* name);

/// A copy of a two-dimensional float64 array.
Matrix convert_matrix_copy(PyObject* object, const char* name);

/// A (W, 2) float64 array of (low, high) rows, each a valid magnitude range.
std::vector<MagnitudeRange> convert_rings(PyObject* object, const char* name);

/// A norm code: -1 (none), 0 max, 1 infinity, 2 frobenius.
int convert_norm_code(PyObject* object, const char* name);

/// A design code: 0 (entries), 1 (radial).
kestrane::lab::PerturbationDesign convert_design(PyObject* object, const char* name);

/// A tuple or list of str, kept as UTF-8 texts.
std::vector<std::string> convert_names(PyObject* object, const char* name);

/// None (no progress reports) or a callable; borrowed from the call.
PyObject* convert_progress(PyObject* object, const char* name);

}  // namespace kestrane::ffi::lab
