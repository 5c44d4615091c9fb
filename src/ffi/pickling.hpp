// ffi/pickling.hpp: pickle and copy support of the value classes: __reduce__, __setstate__ and the private rebuilders.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include <span>
#include <string>

#include "ffi/arguments.hpp"
#include "ffi/errors.hpp"
#include "ffi/function.hpp"
#include "ffi/reference.hpp"

namespace kestrane::ffi {

/* Every class reduces to a public callable that builds an instance, plus the
   exact values that the callable alone would not restore:
     Optimizer   -> Optimizer.<kind>(eta, small dim), then __setstate__((x-side, y-side))
     GameState   -> GameState([1.0], [1.0], a), then __setstate__((x, y)), which
                    stores the strategies as they are (no projection)
   The three result classes have no constructor and never change, so they get
   no __setstate__: they reduce to a private static rebuilder that checks the
   arrays and makes a new instance from copies of them,
     GameResult._from_arrays(x_history, y_history, gaps_history)
     PyScatteredOutput._from_arrays(norms, metrics)
     PyConcentricOutput._from_arrays(slice_boundaries, metrics)
   Malformed state is refused with TypeError (wrong container or array type)
   or ValueError (shapes or values that no instance can have: strategies that
   do not fit the matrix, and strategies or hats that are not finite or not
   on the simplex). Reading state takes a shared borrow; __setstate__ takes
   an exclusive one, refused with RuntimeError while a run holds the object. */

/// The descriptions every class's pickle methods share: "__reduce__($self, /)"
/// and "__setstate__($self, state, /)".
inline constexpr auto kReduce = describe_positional("__reduce__", EntryKind::Method, std::tuple{});
inline constexpr auto kSetstate = describe_positional(
    "__setstate__", EntryKind::Method, std::tuple{parameter<convert_object>("state")});

/// Method tables (null-terminated, static) that the classes install as their
/// members; Optimizer lists its two entries with its static methods instead,
/// and the study results theirs beside their attributes.
extern PyMethodDef game_state_pickle_methods[];
extern PyMethodDef game_result_pickle_methods[];

/// (type(self)._from_arrays, (self.<attribute>, ...)): the reduction of a
/// result class, whose attributes hand out its arrays.
OwnedRef reduction_from_arrays(PyObject* self, std::span<const char* const> attributes);

/// __reduce__ of a result class whose `_from_arrays` is described by E: its
/// parameters are named after the attributes that hand out the arrays.
template <const auto& E>
OwnedRef reduce_from_arrays(PyObject* self) {
  return reduction_from_arrays(self, E.names());
}

/// Raises ValueError(message), the refusal of state no instance can have, and throws it.
[[noreturn]] void raise_value_error(const std::string& message);

/// Optimizer.__reduce__(): (Optimizer.<kind>, (eta, dim), (x-side, y-side)).
OwnedRef optimizer_reduce(PyObject* self);

/// Optimizer.__setstate__(state): replaces both internal vectors by copies of
/// the two arrays of `state` (hats only when they lie on the simplex); None.
OwnedRef optimizer_setstate(PyObject* self, PyObject* state);

}  // namespace kestrane::ffi
