// ffi/errors.hpp: C-API failures as C++ exceptions, the panic exception, and the one noexcept boundary.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "ffi/reference.hpp"

namespace kestrane::ffi {

/// A Python exception that has been raised and taken out of the interpreter's
/// error indicator, kept so that the boundary can raise it again.
class PythonError : public std::exception {
 public:
  /// Takes the exception that is currently raised (the error indicator is cleared).
  PythonError() noexcept;

  /// Puts the kept exception back as the raised one.
  void restore() noexcept;
  /// True when the kept exception is an instance of `type`.
  bool matches(PyObject* type) const noexcept;
  /// The kept exception object.
  BorrowedRef exception() const noexcept { return exception_.borrowed(); }

  /// The Python error as Python prints its last line: "TypeError: message"
  /// ("ValueError" alone for an empty message), read when it was taken.
  const char* what() const noexcept override {
    return description_.empty() ? "a Python exception was raised" : description_.c_str();
  }

 private:
  OwnedRef exception_;
  std::string description_;
};

/// `new_reference` as an owned reference; throws PythonError when it is null
/// (the C-API call that returned it has set an exception).
inline OwnedRef raise_if_null(PyObject* new_reference) {
  if (new_reference == nullptr) throw PythonError();
  return OwnedRef::steal(new_reference);
}

/// Throws PythonError when a C-API status is not 0 (an exception is set).
inline void raise_if_nonzero(int status) {
  if (status != 0) throw PythonError();
}

/// Raises `type(message)` in Python and throws it as a PythonError.
[[noreturn]] void raise_error(PyObject* type, const char* message);

/// The panic exception class ("kestrane.PanicException", derived directly
/// from BaseException), created on first use and kept for the life of the
/// process. Borrowed; null with an exception set when it cannot be created.
PyObject* panic_exception_type() noexcept;

/// Sets the panic exception with `message` as its single argument. When even
/// that fails the process aborts with "uncaught panic at ffi boundary".
void raise_panic(std::string_view message) noexcept;

namespace detail {
/// Turns the exception being handled into a raised Python exception. Must be
/// called inside a catch block.
void raise_current_exception() noexcept;
}  // namespace detail

/// The boundary that every function called by Python goes through: runs
/// `body` and maps whatever it throws to a Python exception, once for all:
///   PythonError            -> that exception, restored
///   kestrane::Failure      -> the panic exception with the failure's message
///   kestrane::Interrupted  -> the Python exception already raised (a signal
///                             handler's KeyboardInterrupt), else a panic
///   kestrane::OutOfMemory  -> MemoryError with its message
///   std::bad_alloc, std::length_error -> MemoryError
///   anything else          -> the panic exception
/// A body returning OwnedRef gives the released object or null; one returning
/// int or void gives 0 or -1.
template <class Body>
auto guarded(Body&& body) noexcept {
  using Result = std::invoke_result_t<Body&>;
  if constexpr (std::is_same_v<Result, OwnedRef>) {
    try {
      return body().release();
    } catch (...) {
      detail::raise_current_exception();
      return static_cast<PyObject*>(nullptr);
    }
  } else if constexpr (std::is_same_v<Result, int>) {
    try {
      return body();
    } catch (...) {
      detail::raise_current_exception();
      return -1;
    }
  } else {
    static_assert(std::is_void_v<Result>, "a guarded body returns OwnedRef, int or void");
    try {
      body();
      return 0;
    } catch (...) {
      detail::raise_current_exception();
      return -1;
    }
  }
}

}  // namespace kestrane::ffi
