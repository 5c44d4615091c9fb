// ffi/repr.cpp: the reprs of the module's classes: NumPy-like text of numbers and vectors, and a repr slot that never fails.
#include "ffi/repr.hpp"

#include <charconv>
#include <cmath>
#include <memory>
#include <system_error>

namespace kestrane::ffi {

namespace {

/// Trailing zeros of a decimal mantissa dropped, its point kept: "1.50" ->
/// "1.5", "1.00" -> "1.".
std::string trim_zeros(std::string digits) {
  const std::size_t last = digits.find_last_not_of('0');
  digits.erase(last + 1);
  return digits;
}

/// `value` by std::to_chars in `format` with `precision` digits (locale-free).
std::string to_chars_text(double value, std::chars_format format, int precision) {
  char buffer[64];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof(buffer), value, format, precision);
  if (error != std::errc()) return "?";
  return std::string(buffer, end);
}

/// One entry as NumPy prints it (see vector_text).
std::string entry_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e8)) {
    return trim_zeros(to_chars_text(value, std::chars_format::fixed, 8));
  }
  const std::string scientific = to_chars_text(value, std::chars_format::scientific, 8);
  const std::size_t exponent = scientific.find('e');
  return trim_zeros(scientific.substr(0, exponent)) + scientific.substr(exponent);
}

/// The shown entries of one axis of `length`, each by `item`, NumPy's
/// summarisation applied when `summarise` is set.
template <class Item>
std::string axis_text(std::size_t length, bool summarise, Item item) {
  const bool cut = summarise && length > 2 * kReprEdgeItems;
  std::string text = "[";
  for (std::size_t i = 0; i < length; ++i) {
    if (cut && i == kReprEdgeItems) {
      text += "..., ";
      i = length - kReprEdgeItems;
    }
    text += item(i);
    if (i + 1 < length) text += ", ";
  }
  return text + "]";
}

}  // namespace

std::string float_text(double value) {
  std::unique_ptr<char, decltype(&PyMem_Free)> text(
      PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr), &PyMem_Free);
  if (!text) throw PythonError();
  return text.get();
}

std::string vector_text(std::span<const double> values) {
  const bool summarise = values.size() > kReprThreshold;
  std::string text =
      axis_text(values.size(), summarise, [&](std::size_t i) { return entry_text(values[i]); });
  if (summarise) text += " (" + std::to_string(values.size()) + " entries)";
  return text;
}

std::string small_matrix_text(const Matrix& matrix) {
  // Without this, (10^8, 0) would be written as 10^8 empty rows.
  if (matrix.size() == 0) return "[]";
  if (matrix.size() > kReprThreshold &&
      (matrix.rows() > 2 * kReprEdgeItems || matrix.cols() > 2 * kReprEdgeItems)) {
    return {};
  }
  return axis_text(matrix.rows(), false, [&](std::size_t i) {
    return axis_text(matrix.cols(), false, [&](std::size_t j) { return entry_text(matrix(i, j)); });
  });
}

std::string shape_tuple_text(std::span<const npy_intp> shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + (shape.size() == 1 ? ",)" : ")");
}

std::string object_repr(PyObject* object) {
  OwnedRef text = raise_if_null(PyObject_Repr(object));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) throw PythonError();
  return std::string(utf8, static_cast<std::size_t>(size));
}

namespace detail {

OwnedRef busy_repr(PyObject* self) {
  return raise_if_null(
      PyUnicode_FromFormat("<%s: busy, a run is changing it>", Py_TYPE(self)->tp_name));
}

OwnedRef default_repr(PyObject* self) {
  return raise_if_null(PyUnicode_FromFormat("<%s object at %p>", Py_TYPE(self)->tp_name, self));
}

OwnedRef str_from(const std::string& text) {
  return raise_if_null(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

}  // namespace detail

}  // namespace kestrane::ffi
