// ffi/lab/lab_arguments.cpp: the native lab module's argument converters; they refuse malformed input with TypeError or ValueError.
#include "ffi/lab/lab_arguments.hpp"

#include <cmath>
#include <string_view>

#include "ffi/arguments.hpp"
#include "ffi/errors.hpp"

namespace kestrane::ffi::lab {

namespace {

/// A dynamic kind: its name and how it is built from a step size and the two
/// internal vectors. The one place a kind is named.
struct DynamicKind {
  std::string_view name;
  bool keeps_vectors;  // the optimistic kinds; the baselines keep none
  // A plain function pointer, which works because the lambdas in the table capture nothing. Each
  // kind takes the same three arguments, so convert_dynamic can call any row without knowing which
  // it is.
  AnyDynamic (*make)(StepSizes eta, Vector x_side, Vector y_side);
};

// Both the lookup and the list of names in the error message walk this table, so a new kind needs
// one row here and no other change in the conversion.
constexpr DynamicKind kDynamicKinds[] = {
    {"ogda", true, [](StepSizes eta, Vector x, Vector y) -> AnyDynamic {
       return Ogda{std::move(x), std::move(y), eta};
     }},
    {"omwuoomd", true, [](StepSizes eta, Vector x, Vector y) -> AnyDynamic {
       return OmwuOomd{std::move(x), std::move(y), eta};
     }},
    {"omwuoftrl", true, [](StepSizes eta, Vector x, Vector y) -> AnyDynamic {
       return OmwuOftrl{std::move(x), std::move(y), eta};
     }},
    {"gda", false, [](StepSizes eta, Vector, Vector) -> AnyDynamic { return Gda{eta}; }},
    {"mwu", false, [](StepSizes eta, Vector, Vector) -> AnyDynamic { return Mwu{eta}; }},
    {"extragradient", false,
     [](StepSizes eta, Vector, Vector) -> AnyDynamic { return ExtraGradient{eta}; }},
    {"mirror_prox", false,
     [](StepSizes eta, Vector, Vector) -> AnyDynamic { return MirrorProx{eta}; }},
};

[[noreturn]] void raise_type_error(const std::string& message) {
  raise_error(PyExc_TypeError, message.c_str());
}

// `str` is only borrowed; the returned text is a copy that stays valid after the Python object is
// gone.
std::string text_of(PyObject* str, const char* name) {
  if (!PyUnicode_Check(str)) {
    raise_type_error(std::string("argument '") + name + "': expected str, not " + type_name(str));
  }
  Py_ssize_t size = 0;
  // The buffer belongs to the str object. Taking the size along with it keeps text with embedded
  // null characters whole. A null result, as for a lone surrogate that UTF-8 cannot encode, comes
  // with a Python exception already set, so PythonError just carries it out.
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) throw PythonError();
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

void raise_value_error(const std::string& message) {
  raise_error(PyExc_ValueError, message.c_str());
}

AnyDynamic convert_dynamic(PyObject* object, const char* name) {
  // The GET_ITEM macros below check neither type nor bounds, so the exact form is settled first. A
  // list of five items is refused as well.
  if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 5) {
    raise_type_error(std::string("argument '") + name +
                     "': expected a tuple (kind, eta_x, eta_y, x_side, y_side), not " +
                     type_name(object));
  }
  const std::string kind = text_of(PyTuple_GET_ITEM(object, 0), name);
  const double eta_x = convert_f64(PyTuple_GET_ITEM(object, 1), name);
  const double eta_y = convert_f64(PyTuple_GET_ITEM(object, 2), name);
  // Copies let the dynamic outlive the caller's arrays and be used while other Python threads may
  // be changing them.
  Vector x_side = convert_vector(PyTuple_GET_ITEM(object, 3), name).copy();
  Vector y_side = convert_vector(PyTuple_GET_ITEM(object, 4), name).copy();
  for (const DynamicKind& entry : kDynamicKinds) {
    if (entry.name != kind) continue;
    // Refusing the vectors beats dropping them silently, since the baseline rows ignore both
    // arguments. A "gda" tuple with a one-element x_side ends here, while the same tuple with two
    // empty arrays passes.
    if (!entry.keeps_vectors && (x_side.size() != 0 || y_side.size() != 0)) {
      raise_value_error(std::string("argument '") + name + "': " + kind +
                        " keeps no internal vectors, but was given some");
    }
    return entry.make({eta_x, eta_y}, std::move(x_side), std::move(y_side));
  }
  // Reached only when no row matched. The first name adds 'ogda' and each later one puts a comma
  // before it, giving 'ogda', 'omwuoomd' and so on.
  std::string known;
  for (const DynamicKind& entry : kDynamicKinds) {
    known += (known.empty() ? "'" : ", '") + std::string(entry.name) + "'";
  }
  raise_value_error(std::string("argument '") + name + "': unknown dynamic kind '" + kind +
                    "'; expected one of " + known);
}

std::vector<AnyDynamic> convert_dynamics(PyObject* object, const char* name) {
  // A list or tuple is used as it is, and another iterable is first gathered into a list.
  // Something that cannot be iterated raises a TypeError with this text.
  OwnedRef sequence =
      raise_if_null(PySequence_Fast(object, "expected a sequence of dynamic tuples"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
  std::vector<AnyDynamic> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Borrowed from the fast sequence, which this call keeps alive.
    out.push_back(convert_dynamic(PySequence_Fast_GET_ITEM(sequence.get(), i), name));
  }
  return out;
}

std::optional<Vector> convert_optional_vector(PyObject* object, const char* name) {
  // None and an empty array stay distinct: the first gives no vector, the second a vector of size
  // 0.
  if (object == Py_None) return std::nullopt;
  return convert_vector(object, name).copy();
}

std::uint64_t convert_budget(PyObject* object, const char* name) {
  const std::uint64_t n = convert_u64(object, name);
  if (n < 1) raise_value_error(std::string("argument '") + name + "': must be at least 1");
  return n;
}

double convert_tolerance(PyObject* object, const char* name) {
  const double tol = convert_f64(object, name);
  // NaN needs its own test because NaN < 0.0 is false and would get through. Zero and positive
  // infinity are accepted.
  if (std::isnan(tol) || tol < 0.0) {
    raise_value_error(std::string("argument '") + name + "': must be a number >= 0, not " +
                      std::to_string(tol));
  }
  return tol;
}

kestrane::lab::RecordMode convert_record(PyObject* object, const char* name) {
  const std::uint64_t code = convert_u64(object, name);
  if (code > 2) {
    raise_value_error(std::string("argument '") + name + "': must be 0, 1 or 2, not " +
                      std::to_string(code));
  }
  // The cast relies on RecordMode numbering its values none = 0, gaps = 1, all = 2; the range
  // check above keeps other codes out.
  return static_cast<kestrane::lab::RecordMode>(code);
}

kestrane::lab::GameStack convert_games(PyObject* object, const char* name) {
  const MatrixStackView stack = convert_matrix_stack(object, name).view();
  kestrane::lab::GameStack games{stack.count, stack.first.rows, stack.first.cols, {}};
  // Entries are packed game by game, each in row-major order, so entry (g, i, j) lands at (g *
  // rows + i) * cols + j. For 2 games of 2 x 3, the last entry (1, 1, 2) lands at (2 + 1) * 3 + 2
  // = 11 of 0 .. 11.
  games.entries.reserve(stack.count * games.rows * games.cols);
  for (std::size_t g = 0; g < stack.count; ++g) {
    const MatrixView m = stack.at(g);
    for (std::size_t i = 0; i < m.rows; ++i) {
      for (std::size_t j = 0; j < m.cols; ++j) games.entries.push_back(m.at(i, j));
    }
  }
  return games;
}

Matrix convert_matrix_copy(PyObject* object, const char* name) {
  return convert_matrix(object, name).copy();
}

std::vector<MagnitudeRange> convert_rings(PyObject* object, const char* name) {
  const MatrixView rings = convert_matrix(object, name).view();
  if (rings.cols != 2) {
    raise_value_error(std::string("argument '") + name + "': expected rows of (low, high), not " +
                      std::to_string(rings.cols) + " columns");
  }
  std::vector<MagnitudeRange> out;
  for (std::size_t w = 0; w < rings.rows; ++w) {
    // Rows keep their order, since a study picks a ring by its position. One bad row refuses the
    // whole argument, and the message counts rings from 0.
    Expected<MagnitudeRange> range = MagnitudeRange::create(rings.at(w, 0), rings.at(w, 1));
    if (!range.has_value()) {
      raise_value_error(std::string("argument '") + name + "': ring " + std::to_string(w) +
                        " is not a valid magnitude range: " + range.error());
    }
    out.push_back(range.value());
  }
  return out;
}

int convert_norm_code(PyObject* object, const char* name) {
  // convert_u64 does not fit here because -1 is a valid code. bool is a subclass of int, so True
  // passes as 1.
  if (!PyLong_Check(object)) {
    raise_type_error(std::string("argument '") + name + "': expected int, not " +
                     type_name(object));
  }
  const long code = PyLong_AsLong(object);
  // PyLong_AsLong returns -1 both for the value -1 and on failure, such as an int too large for
  // long. Only a pending exception tells the two apart.
  if (code == -1 && PyErr_Occurred() != nullptr) throw PythonError();
  if (code < -1 || code > 2) {
    raise_value_error(std::string("argument '") + name + "': must be -1, 0, 1 or 2");
  }
  return static_cast<int>(code);
}

kestrane::lab::PerturbationDesign convert_design(PyObject* object, const char* name) {
  const std::uint64_t code = convert_u64(object, name);
  if (code > 1) {
    raise_value_error(std::string("argument '") + name + "': must be 0 or 1, not " +
                      std::to_string(code));
  }
  return code == 0 ? kestrane::lab::PerturbationDesign::entrywise
                   : kestrane::lab::PerturbationDesign::radial;
}

std::vector<std::string> convert_names(PyObject* object, const char* name) {
  // A str is itself a sequence, so a looser check would turn "gap" into the names "g", "a" and
  // "p".
  if (!PyTuple_Check(object) && !PyList_Check(object)) {
    raise_type_error(std::string("argument '") + name + "': expected a tuple of str, not " +
                     type_name(object));
  }
  // A list is copied into a new tuple, so the length and the borrowed items stay fixed during the
  // loop.
  OwnedRef sequence = raise_if_null(PySequence_Tuple(object));
  std::vector<std::string> out;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sequence.get()); ++i) {
    out.push_back(text_of(PyTuple_GET_ITEM(sequence.get(), i), name));
  }
  return out;
}

PyObject* convert_progress(PyObject* object, const char* name) {
  // Null stands for no reports, the same value that `run` passes to without_lock. A callable comes
  // back without a new reference, so it must not be kept beyond the call that supplied it.
  if (object == Py_None) return nullptr;
  if (PyCallable_Check(object) == 0) {
    raise_type_error(std::string("argument '") + name + "': expected None or a callable, not " +
                     type_name(object));
  }
  return object;
}

}  // namespace kestrane::ffi::lab
