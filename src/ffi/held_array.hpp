// ffi/held_array.hpp: read-only attributes that hand out the NumPy array a result object holds.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include "ffi/errors.hpp"
#include "ffi/instance.hpp"
#include "ffi/reference.hpp"

namespace kestrane::ffi {

/* Result objects hold their arrays themselves, so every read of an attribute
   hands out the same object, not a copy. No array refers back to its result
   object, so there is no cycle to collect. */

/// The getter of the attribute that returns the array held in `Member` of a
/// T; a new reference, or NULL with an exception set.
template <class T, OwnedRef T::*Member>
PyObject* held_array(PyObject* self, void*) noexcept {
  return guarded([&] { return OwnedRef((*SharedBorrow<T>(self)).*Member); });
}

/// The length of axis `axis` of a held array (the studies make them float64
/// arrays of known dimensions).
inline npy_intp array_length(const OwnedRef& array, int axis) {
  return PyArray_DIM(reinterpret_cast<PyArrayObject*>(array.get()), axis);
}

/// The getset entry of such an attribute.
template <class T, OwnedRef T::*Member>
constexpr PyGetSetDef held_array_attribute(const char* name) {
  return {name, &held_array<T, Member>, nullptr, nullptr, nullptr};
}

}  // namespace kestrane::ffi
