// ffi/repr.hpp: the reprs of the module's classes: NumPy-like text of numbers and vectors, and a repr slot that never fails.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include <cstddef>
#include <new>
#include <span>
#include <string>

#include "ffi/errors.hpp"
#include "ffi/instance.hpp"
#include "ffi/reference.hpp"
#include "math/array.hpp"

namespace kestrane::ffi {

/// Above this many entries an array is summarised, as NumPy's print
/// threshold does it (NumPy's default is 1000; a repr wants less).
inline constexpr std::size_t kReprThreshold = 10;
/// Entries kept at each end of a summarised axis, NumPy's edgeitems.
inline constexpr std::size_t kReprEdgeItems = 3;

/// Python's repr of a float: "0.1", "1e-05", "nan", "-inf".
std::string float_text(double value);

/// A vector as NumPy prints its entries: at most 8 decimals, trailing zeros
/// dropped ("0.5", "1.", "-0.", "0.33333333"), scientific below 1e-4 or from
/// 1e8 on ("2.5e-07"), "nan", "inf". Longer than kReprThreshold, only the
/// first and last kReprEdgeItems entries show around "...", followed by the
/// length: "[0.01, 0.01, 0.01, ..., 0.01, 0.01, 0.01] (100 entries)".
std::string vector_text(std::span<const double> values);

/// A matrix on one line, "[[2., 0.], [0., 1.]]", when NumPy would print it
/// whole under kReprThreshold; empty when it would be summarised. A matrix
/// without entries is "[]", as NumPy prints it, whatever its shape.
std::string small_matrix_text(const Matrix& matrix);

/// A shape as Python writes a tuple: "(3, 2)", "(9,)", "()".
std::string shape_tuple_text(std::span<const npy_intp> shape);

/// repr() of a Python object as UTF-8. Throws PythonError when it fails.
std::string object_repr(PyObject* object);

namespace detail {
/// "<Name: busy, a run is changing it>", for an object borrowed exclusively.
OwnedRef busy_repr(PyObject* self);
/// Python's default "<Name object at 0x...>", the text of last resort.
OwnedRef default_repr(PyObject* self);
/// `text` as a str.
OwnedRef str_from(const std::string& text);
}  // namespace detail

/// The repr slot of the class that holds a T: `describe` of the value under
/// a shared borrow. While a run holds the object exclusively the repr says
/// that it is busy, and should `describe` fail the default repr stands in,
/// so reading a repr never fails short of memory for the text itself.
template <class T, std::string (*describe)(const T&)>
PyObject* repr_slot(PyObject* self) noexcept {
  return guarded([&] {
    const SharedBorrow<T> value(self, std::nothrow);
    if (!value) return detail::busy_repr(self);
    try {
      return detail::str_from(describe(*value));
    } catch (...) {
      PyErr_Clear();
      return detail::default_repr(self);
    }
  });
}

}  // namespace kestrane::ffi
