// ffi/arguments.hpp: turning Python arguments into values, with the exact refusal messages.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ffi/reference.hpp"
#include "math/array.hpp"

namespace kestrane::ffi {

/* Binding the arguments of a call to its parameters, the first `required`
 * without default: out[i] is the object for parameter i, borrowed from the
 * call, or null for an omitted parameter with a default. Throws PythonError
 * with Python's arity TypeErrors ("GameState.__new__() missing 1 required
 * positional argument: 'a'", "... takes 3 positional arguments but 4 were
 * given", "... got an unexpected keyword argument 'z'", "... got multiple
 * values for argument 'x'", "... takes no keyword arguments"). */
namespace detail {

/// The most missing arguments an arity message names.
inline constexpr std::size_t kMaxNamedArguments = 16;

/// What binding needs to know of a callable.
struct Signature {
  /// The callable's Python name ("GameState.__new__", "ogda", "scattered_exploration").
  const char* function;
  /// The parameter names in order, for messages.
  std::span<const char* const> names;
  /// How many leading parameters have no default.
  std::size_t required;
  /// The parameter names as interned str objects, which keywords bind
  /// (compared by identity first, then by value); empty when every
  /// parameter is positional only.
  std::span<PyObject* const> keywords;
};

/// A tp_new-style call: a positional tuple and a keyword dict or null.
void parse_tuple_and_dict(const Signature& signature, PyObject* args, PyObject* kwargs,
                          std::span<PyObject*> out);
/// A METH_FASTCALL call, with METH_KEYWORDS or without (kwnames null).
void parse_vector(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf,
                  PyObject* kwnames, std::span<PyObject*> out);
}  // namespace detail

/// Raises TypeError "argument '<name>': '<type of object>' object cannot be
/// converted to '<target>'" and throws it.
[[noreturn]] void raise_conversion_error(const char* name, PyObject* object, const char* target);

/// The bare type name of an object, e.g. "list", "Ogda".
std::string type_name(PyObject* object);

/// An integer from 0 to 2^64 - 1: a Python int or any object with __index__.
/// Negative or too large: Python's OverflowError, unprefixed. Not an
/// integer: TypeError "argument '<name>': ...".
std::uint64_t convert_u64(PyObject* object, const char* name);

/// A Python float read directly, anything else through Python's float
/// conversion (so an int is accepted). Failure: TypeError "argument '<name>': ...".
double convert_f64(PyObject* object, const char* name);

/// A name given as a Python str: the str as written (for messages) and its
/// text lower-cased by Python's own str.lower, as UTF-8 (for lookups).
struct NameArgument {
  OwnedRef written;
  std::string lowered;
};

/// A Python str as a NameArgument; anything else: TypeError "argument
/// '<name>': '<type>' object cannot be converted to 'str'".
NameArgument convert_name(PyObject* object, const char* name);

/// The object itself, borrowed from the call, for a parameter that the
/// work checks on its own (a state tuple, say).
inline PyObject* convert_object(PyObject* object, const char*) noexcept { return object; }

/// A Python bool or a NumPy bool scalar; an int is refused.
bool convert_bool(PyObject* object, const char* name);

/* The array arguments keep only the array object. Converting a later
   argument can run Python code (an __index__ or __float__), which may resize
   an earlier array and move its data, or even change its shape or dtype; so
   the array is checked again and its data address and shape are read when the
   work asks for them, after every argument has been converted. */

/// A one-dimensional float64 ndarray kept alive for the call, checked again
/// and read when the work asks.
struct VectorArgument {
  OwnedRef array;
  const char* name;  // the parameter, for the refusal of a changed array

  /// A contiguous copy of the array as it is now.
  Vector copy() const;
};

/// A two-dimensional float64 ndarray kept alive for the call, checked again
/// and read when the work asks.
struct MatrixArgument {
  OwnedRef array;
  const char* name;  // the parameter, for the refusal of a changed array

  /// A view of the array's data as it is now, valid while no Python code runs.
  MatrixView view() const;
  /// A contiguous copy, row by row.
  Matrix copy() const { return Matrix::copy_of(view()); }
};

/// A three-dimensional float64 ndarray (a stack of matrices) kept alive for the call.
struct MatrixStackArgument {
  OwnedRef array;
  const char* name;  // the parameter, for the refusal of a changed array

  /// Views of the stack's matrices as they are now, valid while no Python code runs.
  MatrixStackView view() const;
};

/// An ndarray (or subclass) of exactly this number of dimensions whose dtype
/// is equivalent to float64 (native byte order); any strides. Anything else:
/// TypeError "argument '<name>': '<type>' object cannot be converted to
/// 'ndarray[float64, ndim=N]'".
VectorArgument convert_vector(PyObject* object, const char* name);
MatrixArgument convert_matrix(PyObject* object, const char* name);
MatrixStackArgument convert_matrix_stack(PyObject* object, const char* name);

}  // namespace kestrane::ffi
