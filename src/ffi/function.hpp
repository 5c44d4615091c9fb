// ffi/function.hpp: one description per Python entry, from which its method-table entry, text signature, arity messages and conversions derive.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ffi/arguments.hpp"
#include "ffi/errors.hpp"
#include "ffi/reference.hpp"
#include "ffi/repr.hpp"

namespace kestrane::ffi {

/// A parameter: its Python name and the converter that turns the object
/// passed for it into a value (or raises the argument's TypeError or
/// OverflowError and throws). Required unless it carries a default.
template <auto Convert, bool Defaulted>
struct Parameter;

template <auto Convert>
struct Parameter<Convert, false> {
  using Value = std::invoke_result_t<decltype(Convert), PyObject*, const char*>;
  static constexpr bool has_default = false;

  const char* name;

  Value convert(PyObject* object) const { return Convert(object, name); }
  /// The default's text in the signature: none.
  std::string default_text() const { return {}; }
};

/// A parameter with a float default (the only kind of default the module
/// has), used when the caller omits it and shown in the text signature.
template <auto Convert>
struct Parameter<Convert, true> {
  using Value = std::invoke_result_t<decltype(Convert), PyObject*, const char*>;
  static constexpr bool has_default = true;

  const char* name;
  double default_value;

  Value convert(PyObject* object) const {
    if (object == nullptr) return default_value;
    return Convert(object, name);
  }
  /// The default's text in the signature, as Python writes the float:
  /// "0.1" for `cutoff=0.1`.
  std::string default_text() const { return float_text(default_value); }
};

/// A required parameter converted by `Convert`.
template <auto Convert>
constexpr Parameter<Convert, false> parameter(const char* name) {
  return {name};
}

/// A parameter with a float default.
template <auto Convert>
constexpr Parameter<Convert, true> parameter(const char* name, double default_value) {
  return {name, default_value};
}

/// How Python reaches an entry, which fixes its calling convention, the name
/// in its arity messages and the form of its text signature.
enum class EntryKind {
  Function,      ///< a module function: "name(a, b)"
  StaticMethod,  ///< a static method of a class: "name(a, b)"
  Constructor,   ///< a class's __new__: the class carries "(a, b)", messages say "Name.__new__"
  Method,        ///< an instance method: "name($self, a)"
};

/// The one description of a Python entry: its name, kind, parameters in
/// signature order and the docstring that help() shows below the signature.
template <class ParameterTuple>
struct Entry {
  const char* name;
  EntryKind kind;
  ParameterTuple parameters;  // a std::tuple of Parameter
  const char* doc = "";

  static constexpr std::size_t arity = std::tuple_size_v<ParameterTuple>;

  /// The parameter names in signature order.
  constexpr std::array<const char*, arity> names() const {
    return std::apply([](const auto&... p) { return std::array<const char*, arity>{p.name...}; },
                      parameters);
  }

  /// The number of leading parameters without a default.
  constexpr std::size_t required() const {
    return std::apply(
        [](const auto&... p) {
          std::size_t count = 0;
          bool defaults_started = false;
          ((defaults_started = defaults_started || p.has_default,
            count += defaults_started ? 0 : 1),
           ...);
          return count;
        },
        parameters);
  }
};

/// An entry described by its name, kind and parameter tuple (tuples of
/// parameters shared by several entries are joined with std::tuple_cat).
template <class... Ps>
constexpr Entry<std::tuple<Ps...>> describe(const char* name, EntryKind kind,
                                            std::tuple<Ps...> parameters, const char* doc = "") {
  return {name, kind, std::move(parameters), doc};
}

namespace detail {

/// "name(a, b, cutoff=0.1)\n--\n\n" followed by the docstring; for a
/// constructor "Name(a, b)\n--\n\n" (the class's text signature and no
/// docstring), for a method "name($self, a)\n--\n\n...".
std::string signature_doc(const char* name, EntryKind kind,
                          std::span<const char* const> names,
                          std::span<const std::string> default_texts, const char* doc);

/// PyMethodDef stores every function as a PyCFunction; the flags tell Python
/// the real calling convention. Casting through void(*)() keeps that explicit.
template <class Function>
PyCFunction as_method(Function function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

template <const auto& E>
std::string documented() {
  const auto defaults = std::apply(
      [](const auto&... p) { return std::array<std::string, E.arity>{p.default_text()...}; },
      E.parameters);
  const auto names = E.names();
  return signature_doc(E.name, E.kind, names, defaults, E.doc);
}

/// The entry's text for ml_doc or tp_doc, built once and kept for the life
/// of the process.
template <const auto& E>
const char* doc_of() {
  static const std::string text = documented<E>();
  return text.c_str();
}

/// The name that arity messages give: "GameState.__new__" for a
/// constructor, the entry's name otherwise.
template <const auto& E>
const char* call_name() {
  static const std::string text =
      E.kind == EntryKind::Constructor ? std::string(E.name) + ".__new__" : std::string(E.name);
  return text.c_str();
}

/// Every argument converted in signature order (a braced list evaluates
/// left to right), stopping at the first that fails.
template <const auto& E, std::size_t... I>
auto convert_all(const std::array<PyObject*, E.arity>& objects, std::index_sequence<I...>) {
  using Values = std::tuple<typename std::tuple_element_t<
      I, std::decay_t<decltype(E.parameters)>>::Value...>;
  return Values{std::get<I>(E.parameters).convert(objects[I])...};
}

template <const auto& E>
auto convert_all(const std::array<PyObject*, E.arity>& objects) {
  return convert_all<E>(objects, std::make_index_sequence<E.arity>());
}

/* The shims Python calls. Each binds the arguments to the description's
   parameters, converts them all, and only then calls the body with the
   values, inside the one guarded boundary. */

template <const auto& E, auto Body>
PyObject* fastcall_shim(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) noexcept {
  return guarded([&] {
    // Methods take no arguments here (noargs_shim); this serves functions
    // and static methods, whose self is the module or nothing.
    static_assert(E.kind != EntryKind::Method);
    (void)self;
    std::array<PyObject*, E.arity> objects{};
    parse_vector(call_name<E>(), E.names(), E.required(), args, nargsf, kwnames, objects);
    return std::apply(Body, convert_all<E>(objects));
  });
}

template <const auto& E, auto Body>
PyObject* noargs_shim(PyObject* self, PyObject*) noexcept {
  return guarded([&] { return Body(self); });
}

template <const auto& E, auto Body>
PyObject* constructor_shim(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] {
    std::array<PyObject*, E.arity> objects{};
    parse_tuple_and_dict(call_name<E>(), E.names(), E.required(), args, kwargs, objects);
    return std::apply(Body, convert_all<E>(objects));
  });
}

}  // namespace detail

/// The method-table entry of a function, static method or method `E` whose
/// work is `Body`: Body(values...) for functions and static methods,
/// Body(self, values...) for methods, each returning the new OwnedRef result.
template <const auto& E, auto Body>
PyMethodDef method_entry() {
  static_assert(E.kind != EntryKind::Constructor, "a constructor is a class's tp_new");
  if constexpr (E.kind == EntryKind::Method && E.arity == 0) {
    return {E.name, &detail::noargs_shim<E, Body>, METH_NOARGS, detail::doc_of<E>()};
  } else {
    const int flags = METH_FASTCALL | METH_KEYWORDS |
                      (E.kind == EntryKind::StaticMethod ? METH_STATIC : 0);
    return {E.name, detail::as_method(&detail::fastcall_shim<E, Body>), flags,
            detail::doc_of<E>()};
  }
}

/// The tp_new of a class whose constructor is `E`, building the instance with Body(values...).
template <const auto& E, auto Body>
constexpr newfunc constructor_of() {
  static_assert(E.kind == EntryKind::Constructor);
  return &detail::constructor_shim<E, Body>;
}

/// The class doc of a constructor `E`: only its text signature.
template <const auto& E>
const char* class_doc() {
  static_assert(E.kind == EntryKind::Constructor);
  return detail::doc_of<E>();
}

namespace detail {
/// The built-in function object of `method` for `module`; `method` must
/// outlive the module.
OwnedRef make_module_function(PyObject* module, PyMethodDef& method);
}  // namespace detail

/// The built-in function object of the module function `E` whose work is
/// `Body`, for `module` (its __module__ is the module's name).
template <const auto& E, auto Body>
OwnedRef make_module_function(PyObject* module) {
  static_assert(E.kind == EntryKind::Function);
  static PyMethodDef method = method_entry<E, Body>();
  return detail::make_module_function(module, method);
}

}  // namespace kestrane::ffi
