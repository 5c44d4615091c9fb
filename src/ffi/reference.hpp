// ffi/reference.hpp: the two ownership types for Python objects, owning and borrowed.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include <utility>

namespace kestrane::ffi {

/// A Python object that someone else keeps alive for as long as we use it.
class BorrowedRef {
 public:
  BorrowedRef() noexcept = default;
  explicit BorrowedRef(PyObject* object) noexcept : object_(object) {}

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

/// A strong reference. A raw pointer becomes one only through `steal` (a new
/// reference that a C-API call returned) or `borrow` (adds a reference);
/// `release` hands the reference back to the caller. These are the only
/// places in kestrane that touch reference counts.
class OwnedRef {
 public:
  OwnedRef() noexcept = default;

  /// Takes over a new reference (null stays null).
  static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }
  /// Adds a reference to an object that is only borrowed.
  static OwnedRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return OwnedRef(object);
  }
  static OwnedRef borrow(BorrowedRef object) noexcept { return borrow(object.get()); }

  OwnedRef(const OwnedRef& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
  OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  OwnedRef& operator=(const OwnedRef& other) noexcept {
    OwnedRef copy(other);
    std::swap(object_, copy.object_);
    return *this;
  }
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    OwnedRef moved(std::move(other));
    std::swap(object_, moved.object_);
    return *this;
  }
  ~OwnedRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  BorrowedRef borrowed() const noexcept { return BorrowedRef(object_); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  /// Gives up ownership: the caller now holds the reference.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace kestrane::ffi
