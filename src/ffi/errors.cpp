// ffi/errors.cpp: keeping raised Python exceptions, the panic exception, and the boundary's mapping.
#include "ffi/errors.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "math/failure.hpp"

namespace kestrane::ffi {

namespace {

/// A str object's text, or "" when it is not one or cannot be encoded.
std::string text_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* utf8 = text != nullptr ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  return utf8 != nullptr ? std::string(utf8, static_cast<std::size_t>(size)) : std::string();
}

/// "TypeError: message", as the last line of Python's traceback; the
/// exception stays as it is, and whatever fails here is left unraised
/// (giving "" when even the text cannot be made).
std::string describe_exception(PyObject* exception) noexcept {
  try {
    if (exception == nullptr) return "no Python exception was raised";
    std::string text = Py_TYPE(exception)->tp_name;
    const OwnedRef message = OwnedRef::steal(PyObject_Str(exception));
    const std::string message_text = text_of(message.get());
    PyErr_Clear();
    if (!message_text.empty()) text.append(": ").append(message_text);
    return text;
  } catch (...) {
    PyErr_Clear();
    return {};
  }
}

}  // namespace

PythonError::PythonError() noexcept
    : exception_(OwnedRef::steal(PyErr_GetRaisedException())),
      description_(describe_exception(exception_.get())) {}

void PythonError::restore() noexcept {
  if (!exception_) {
    /* Thrown without a raised exception: a fault of ours, reported as one. */
    raise_panic("a Python error was reported without an exception");
    return;
  }
  PyErr_SetRaisedException(exception_.release());  // steals the reference
}

bool PythonError::matches(PyObject* type) const noexcept {
  return exception_ && PyErr_GivenExceptionMatches(exception_.get(), type) != 0;
}

void raise_error(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PythonError();
}

namespace {

constexpr const char* kPanicDoc =
    "The exception raised when the native code panics.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that an\n"
    "ordinary `except Exception` does not catch it and it usually propagates all the way up.";

[[noreturn]] void abort_uncaught_panic() noexcept {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

PyObject* panic_exception_type() noexcept {
  /* Kept for the life of the process: the module serves one interpreter only. */
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("kestrane.PanicException", kPanicDoc,
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_panic(std::string_view message) noexcept {
  /* Whatever was pending is superseded by the panic. */
  PyErr_Clear();
  PyObject* type = panic_exception_type();
  if (type == nullptr) abort_uncaught_panic();
  OwnedRef text = OwnedRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) abort_uncaught_panic();
  PyErr_SetObject(type, text.get());
}

namespace detail {

void raise_current_exception() noexcept {
  try {
    throw;
  } catch (PythonError& error) {
    error.restore();
  } catch (const kestrane::Failure& failure) {
    raise_panic(failure.what());
  } catch (const kestrane::Interrupted& interrupted) {
    /* A stop check answered true because a signal handler raised (usually
       KeyboardInterrupt); that exception is the one to report. */
    if (PyErr_Occurred() == nullptr) raise_panic(interrupted.what());
  } catch (const kestrane::OutOfMemory& refused) {
    PyErr_SetString(PyExc_MemoryError, refused.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    /* A container asked for more elements than can ever be allocated. */
    PyErr_NoMemory();
  } catch (const std::exception& other) {
    raise_panic(other.what());
  } catch (...) {
    raise_panic("unknown C++ exception");
  }
}

}  // namespace detail

}  // namespace kestrane::ffi
