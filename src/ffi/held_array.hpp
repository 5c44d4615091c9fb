// ffi/held_array.hpp: read-only attributes that hand out the NumPy array a result object holds.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include <cstddef>
#include <span>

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

/// The current shape of a held array. Its holder hands it out, so Python
/// may have reshaped it in place since (its `shape` attribute, `resize`,
/// `__setstate__`): the shape is read, never assumed.
inline std::span<const npy_intp> array_shape(const OwnedRef& array) noexcept {
  auto* a = reinterpret_cast<PyArrayObject*>(array.get());
  return {PyArray_DIMS(a), static_cast<std::size_t>(PyArray_NDIM(a))};
}

/// The getset entry of such an attribute.
template <class T, OwnedRef T::*Member>
constexpr PyGetSetDef held_array_attribute(const char* name) {
  return {name, &held_array<T, Member>, nullptr, nullptr, nullptr};
}

}  // namespace kestrane::ffi
