// ffi/arguments.cpp: turning Python arguments into values, with the exact refusal messages.
#include "ffi/arguments.hpp"

#include <cstring>

#include "ffi/errors.hpp"

namespace kestrane::ffi {

namespace {

[[noreturn]] void raise_type_error(const std::string& message) {
  raise_error(PyExc_TypeError, message.c_str());
}

/// Raises TypeError "argument '<name>': <message>" and throws it.
[[noreturn]] void raise_argument_error(const char* name, std::string_view message) {
  raise_type_error(std::string("argument '") + name + "': " + std::string(message));
}

std::string quoted_name(const char* name) { return std::string("'") + name + "'"; }

/// "'a'", "'y' and 'a'", "'x', 'y', and 'a'": Python's own list of missing names.
std::string join_missing(std::span<const char* const> missing) {
  std::string text;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) text += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    text += quoted_name(missing[i]);
  }
  return text;
}

[[noreturn]] void raise_too_many_positional(const char* function, std::size_t total,
                                            std::size_t required, std::size_t given) {
  std::string text = std::string(function) + "() takes ";
  if (required == total) {
    text += std::to_string(total);
  } else {
    text += "from " + std::to_string(required) + " to " + std::to_string(total);
  }
  text += total == 1 && required == total ? " positional argument" : " positional arguments";
  text += " but " + std::to_string(given) + (given == 1 ? " was given" : " were given");
  raise_type_error(text);
}

/// The parameter that `key` names: by identity with the interned names
/// first (the usual case: keywords written in code are interned), then by
/// value; keywords.size() when none.
std::size_t keyword_index(std::span<PyObject* const> keywords, PyObject* key) {
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    if (keywords[i] == key) return i;
  }
  if (PyUnicode_Check(key)) {
    for (std::size_t i = 0; i < keywords.size(); ++i) {
      if (PyUnicode_Compare(key, keywords[i]) == 0) return i;
    }
  }
  return keywords.size();
}

/// Puts a keyword argument in its parameter's place, refusing unknown names,
/// names already bound by position, and any keyword where the parameters
/// are positional only.
void bind_keyword(const detail::Signature& signature, PyObject* key, PyObject* value,
                  std::span<PyObject*> out) {
  if (signature.keywords.empty()) {
    raise_type_error(std::string(signature.function) + "() takes no keyword arguments");
  }
  const std::size_t i = keyword_index(signature.keywords, key);
  if (i < signature.keywords.size()) {
    if (out[i] != nullptr) {
      raise_type_error(std::string(signature.function) + "() got multiple values for argument " +
                       quoted_name(signature.names[i]));
    }
    out[i] = value;
    return;
  }
  OwnedRef text = raise_if_null(PyObject_Repr(key));
  const char* utf8 = PyUnicode_AsUTF8(text.get());
  if (utf8 == nullptr) throw PythonError();
  raise_type_error(std::string(signature.function) + "() got an unexpected keyword argument " +
                   utf8);
}

void check_missing(const detail::Signature& signature, std::span<PyObject*> out) {
  std::array<const char*, detail::kMaxNamedArguments> missing{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < signature.required; ++i) {
    if (out[i] == nullptr) missing[count++] = signature.names[i];
  }
  if (count == 0) return;
  raise_type_error(std::string(signature.function) + "() missing " + std::to_string(count) +
                   (count == 1 ? " required positional argument: "
                               : " required positional arguments: ") +
                   join_missing(std::span<const char* const>(missing.data(), count)));
}

/// Replaces a raised TypeError by one whose message carries the argument
/// prefix; any other raised exception is passed on unchanged.
[[noreturn]] void rethrow_with_prefix(const char* name) {
  PythonError error;
  if (!error.matches(PyExc_TypeError)) throw error;
  OwnedRef text = raise_if_null(PyObject_Str(error.exception().get()));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) throw PythonError();
  raise_argument_error(name, std::string_view(utf8, static_cast<std::size_t>(size)));
}

/// The array behind an argument, when it is an ndarray of `ndim` dimensions
/// and float64 dtype in native byte order; else the conversion error.
PyArrayObject* checked_array(PyObject* object, const char* name, int ndim) {
  static constexpr const char* kTargets[] = {"", "ndarray[float64, ndim=1]",
                                             "ndarray[float64, ndim=2]",
                                             "ndarray[float64, ndim=3]"};
  if (PyArray_Check(object)) {
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) == ndim) {
      /* EquivTypes compares byte order too, so a byte-swapped float64 array
         is refused rather than read wrongly. */
      OwnedRef float64 =
          raise_if_null(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_DOUBLE)));
      if (PyArray_EquivTypes(PyArray_DESCR(array),
                             reinterpret_cast<PyArray_Descr*>(float64.get()))) {
        return array;
      }
    }
  }
  raise_conversion_error(name, object, kTargets[ndim]);
}

std::size_t dimension(PyArrayObject* array, int axis) {
  return static_cast<std::size_t>(PyArray_DIM(array, axis));
}

std::ptrdiff_t stride(PyArrayObject* array, int axis) {
  return static_cast<std::ptrdiff_t>(PyArray_STRIDE(array, axis));
}

}  // namespace

namespace detail {

void parse_tuple_and_dict(const Signature& signature, PyObject* args, PyObject* kwargs,
                          std::span<PyObject*> out) {
  const auto given = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  const std::size_t total = signature.names.size();
  if (given > total) raise_too_many_positional(signature.function, total, signature.required, given);
  for (std::size_t i = 0; i < given; ++i) {
    out[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  }
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(kwargs, &position, &key, &value)) bind_keyword(signature, key, value, out);
  }
  check_missing(signature, out);
}

void parse_vector(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf,
                  PyObject* kwnames, std::span<PyObject*> out) {
  const auto given = static_cast<std::size_t>(PyVectorcall_NARGS(static_cast<std::size_t>(nargsf)));
  const std::size_t total = signature.names.size();
  if (given > total) raise_too_many_positional(signature.function, total, signature.required, given);
  for (std::size_t i = 0; i < given; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const auto keywords = static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
    for (std::size_t k = 0; k < keywords; ++k) {
      bind_keyword(signature, PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(k)),
                   args[given + k], out);
    }
  }
  check_missing(signature, out);
}

}  // namespace detail

std::string type_name(PyObject* object) {
  OwnedRef name = raise_if_null(PyType_GetName(Py_TYPE(object)));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (utf8 == nullptr) throw PythonError();
  return std::string(utf8, static_cast<std::size_t>(size));
}

void raise_conversion_error(const char* name, PyObject* object, const char* target) {
  raise_argument_error(name, "'" + type_name(object) + "' object cannot be converted to '" +
                                 target + "'");
}

std::uint64_t convert_u64(PyObject* object, const char* name) {
  PyObject* index = PyNumber_Index(object);
  if (index == nullptr) rethrow_with_prefix(name);
  OwnedRef owned = OwnedRef::steal(index);
  const unsigned long long value = PyLong_AsUnsignedLongLong(owned.get());
  /* Negative or above 2^64 - 1: Python's OverflowError goes out as it is. */
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    throw PythonError();
  }
  return static_cast<std::uint64_t>(value);
}

double convert_f64(PyObject* object, const char* name) {
  if (PyFloat_Check(object)) return PyFloat_AS_DOUBLE(object);
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred() != nullptr) rethrow_with_prefix(name);
  return value;
}

NameArgument convert_name(PyObject* object, const char* name) {
  if (!PyUnicode_Check(object)) raise_conversion_error(name, object, "str");
  /* str.lower itself, not a method a str subclass may have put in its place. */
  OwnedRef lower = raise_if_null(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower"));
  OwnedRef lowered = raise_if_null(PyObject_CallOneArg(lower.get(), object));
  /* A str may hold lone surrogates, which strict UTF-8 refuses. Such a name is
     still a valid str that names nothing, so it is encoded with
     "surrogatepass" and left to fail the name lookup like any other. */
  OwnedRef encoded =
      raise_if_null(PyUnicode_AsEncodedString(lowered.get(), "utf-8", "surrogatepass"));
  return {OwnedRef::borrow(object),
          std::string(PyBytes_AS_STRING(encoded.get()),
                      static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())))};
}

bool convert_bool(PyObject* object, const char* name) {
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  if (PyArray_IsScalar(object, Bool)) return PyArrayScalar_VAL(object, Bool) != 0;
  raise_conversion_error(name, object, "bool");
}

Vector VectorArgument::copy() const {
  PyArrayObject* a = checked_array(array.get(), name, 1);
  const auto* origin = static_cast<const char*>(PyArray_DATA(a));
  const std::size_t size = dimension(a, 0);
  const std::ptrdiff_t step = stride(a, 0);
  Vector result(size);
  for (std::size_t i = 0; i < size; ++i) {
    std::memcpy(&result[i], origin + static_cast<std::ptrdiff_t>(i) * step, sizeof(double));
  }
  return result;
}

MatrixView MatrixArgument::view() const {
  PyArrayObject* a = checked_array(array.get(), name, 2);
  return {static_cast<const char*>(PyArray_DATA(a)), dimension(a, 0), dimension(a, 1),
          stride(a, 0), stride(a, 1)};
}

MatrixStackView MatrixStackArgument::view() const {
  PyArrayObject* a = checked_array(array.get(), name, 3);
  const auto* origin = static_cast<const char*>(PyArray_DATA(a));
  return {origin, dimension(a, 0), stride(a, 0),
          MatrixView{origin, dimension(a, 1), dimension(a, 2), stride(a, 1), stride(a, 2)}};
}

VectorArgument convert_vector(PyObject* object, const char* name) {
  checked_array(object, name, 1);
  return {OwnedRef::borrow(object), name};
}

MatrixArgument convert_matrix(PyObject* object, const char* name) {
  checked_array(object, name, 2);
  return {OwnedRef::borrow(object), name};
}

MatrixStackArgument convert_matrix_stack(PyObject* object, const char* name) {
  checked_array(object, name, 3);
  return {OwnedRef::borrow(object), name};
}

}  // namespace kestrane::ffi
