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
  Method,        ///< an instance method: "name($self)", or "name($self, state, /)"
};

/// How the arguments may be passed: by position or keyword, or by position
/// only, as after Python's "/" (the signature ends in ", /", and a keyword
/// gets Python's "takes no keyword arguments").
enum class Passing { PositionalOrKeyword, PositionalOnly };

/// The most parameters an entry may have: the arity messages name at most
/// this many missing arguments.
inline constexpr std::size_t kMaxParameters = detail::kMaxNamedArguments;

/// The one description of a Python entry: its name, kind, parameters in
/// signature order, how they are passed and the docstring that help() shows
/// below the signature.
template <class ParameterTuple>
struct Entry {
  const char* name;
  EntryKind kind;
  ParameterTuple parameters;  // a std::tuple of Parameter
  const char* doc = "";
  Passing passing = Passing::PositionalOrKeyword;

  static constexpr std::size_t arity = std::tuple_size_v<ParameterTuple>;

  /// The parameter names in signature order.
  constexpr std::array<const char*, arity> names() const {
    return std::apply([](const auto&... p) { return std::array<const char*, arity>{p.name...}; },
                      parameters);
  }

  /// The number of parameters without a default, which come first.
  static constexpr std::size_t required() {
    return []<class... Ps>(std::type_identity<std::tuple<Ps...>>) {
      return ((Ps::has_default ? 0 : 1) + ... + std::size_t{0});
    }(std::type_identity<ParameterTuple>{});
  }
};

namespace detail {

/// Whether every parameter with a default comes after all those without,
/// as Python's `def` demands.
template <class... Ps>
constexpr bool defaults_come_last() {
  bool defaulted = false;
  bool in_order = true;
  ((in_order = in_order && (Ps::has_default || !defaulted), defaulted = defaulted || Ps::has_default),
   ...);
  return in_order;
}

}  // namespace detail

/// An entry described by its name, kind and parameter tuple (tuples of
/// parameters shared by several entries are joined with std::tuple_cat).
/// What a Python `def` would refuse does not compile.
template <class... Ps>
constexpr Entry<std::tuple<Ps...>> describe(const char* name, EntryKind kind,
                                            std::tuple<Ps...> parameters, const char* doc = "") {
  static_assert(detail::defaults_come_last<Ps...>(),
                "describe: a parameter without a default follows one with a default");
  static_assert(sizeof...(Ps) <= kMaxParameters,
                "describe: more parameters than the arity messages can name (kMaxParameters)");
  return {name, kind, std::move(parameters), doc};
}

/// An entry whose parameters are passed by position only (and, for a
/// method, self too): "name($self, state, /)".
template <class... Ps>
constexpr Entry<std::tuple<Ps...>> describe_positional(const char* name, EntryKind kind,
                                                       std::tuple<Ps...> parameters,
                                                       const char* doc = "") {
  Entry<std::tuple<Ps...>> entry = describe(name, kind, std::move(parameters), doc);
  entry.passing = Passing::PositionalOnly;
  return entry;
}

namespace detail {

/// "name(a, b, cutoff=0.1)\n--\n\n" followed by the docstring; for a
/// constructor "Name(a, b)\n--\n\n" (the class's text signature and no
/// docstring), for a method "name($self, a)\n--\n\n...".
std::string signature_doc(const char* name, EntryKind kind, Passing passing,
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
  return signature_doc(E.name, E.kind, E.passing, names, defaults, E.doc);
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

/// The names that keywords may bind, interned once for the life of the
/// process (the module serves one interpreter); none for an entry whose
/// arguments are positional only.
template <const auto& E>
std::span<PyObject* const> keyword_names() {
  if constexpr (E.passing == Passing::PositionalOnly || E.arity == 0) {
    return {};
  } else {
    static const std::array<PyObject*, E.arity> interned = [] {
      std::array<PyObject*, E.arity> made{};
      const auto names = E.names();
      for (std::size_t i = 0; i < E.arity; ++i) {
        made[i] = PyUnicode_InternFromString(names[i]);
        if (made[i] == nullptr) throw PythonError();
      }
      return made;
    }();
    return interned;
  }
}

/// The argument list of a call: the names for messages, the required
/// count, and the interned names that keywords bind.
template <const auto& E>
Signature signature_of() {
  static constexpr auto names = E.names();
  return {call_name<E>(), names, E.required(), keyword_names<E>()};
}

/// The values the parameters of E convert to, in signature order.
template <class ParameterTuple>
struct ValuesOf;
template <class... Ps>
struct ValuesOf<std::tuple<Ps...>> {
  using type = std::tuple<typename Ps::Value...>;
};
template <const auto& E>
using Values = typename ValuesOf<std::decay_t<decltype(E.parameters)>>::type;

/// Whether Body can be called with `Leading` (self, for a method) followed
/// by the converted values, giving the OwnedRef result.
template <auto Body, class Values, class... Leading>
struct BodyFits;
template <auto Body, class... Vs, class... Leading>
struct BodyFits<Body, std::tuple<Vs...>, Leading...>
    : std::is_invocable_r<OwnedRef, decltype(Body), Leading..., Vs&&...> {};

/// Every argument converted in signature order (a braced list evaluates
/// left to right), stopping at the first that fails.
template <const auto& E, std::size_t... I>
Values<E> convert_all(const std::array<PyObject*, E.arity>& objects, std::index_sequence<I...>) {
  return Values<E>{std::get<I>(E.parameters).convert(objects[I])...};
}

template <const auto& E>
Values<E> convert_all(const std::array<PyObject*, E.arity>& objects) {
  return convert_all<E>(objects, std::make_index_sequence<E.arity>());
}

/* The shims Python calls. Each binds the arguments to the description's
   parameters, converts them all, and only then calls the body with the
   values, inside the one guarded boundary. */

/// A function or static method (METH_FASTCALL, with METH_KEYWORDS unless
/// its arguments are positional only); self is the module or nothing.
template <const auto& E, auto Body>
PyObject* fastcall_shim(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) noexcept {
  return guarded([&] {
    std::array<PyObject*, E.arity> objects{};
    parse_vector(signature_of<E>(), args, nargsf, kwnames, objects);
    return std::apply(Body, convert_all<E>(objects));
  });
}

template <const auto& E, auto Body>
PyObject* positional_shim(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return fastcall_shim<E, Body>(self, args, nargs, nullptr);
}

/// A method without parameters (METH_NOARGS): Body(self).
template <const auto& E, auto Body>
PyObject* noargs_shim(PyObject* self, PyObject*) noexcept {
  return guarded([&] { return Body(self); });
}

/// A method of one positional-only parameter (METH_O): Body(self, value).
template <const auto& E, auto Body>
PyObject* one_argument_shim(PyObject* self, PyObject* argument) noexcept {
  return guarded([&] { return Body(self, std::get<0>(E.parameters).convert(argument)); });
}

template <const auto& E, auto Body>
PyObject* constructor_shim(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] {
    std::array<PyObject*, E.arity> objects{};
    parse_tuple_and_dict(signature_of<E>(), args, kwargs, objects);
    return std::apply(Body, convert_all<E>(objects));
  });
}

}  // namespace detail

/// The method-table entry of a function, static method or method `E` whose
/// work is `Body`: Body(values...) for functions and static methods,
/// Body(self) or Body(self, value) for methods, each returning the new
/// OwnedRef result. A method takes no parameters (METH_NOARGS) or one
/// positional-only parameter (METH_O), as its calling conventions allow.
template <const auto& E, auto Body>
PyMethodDef method_entry() {
  static_assert(E.kind != EntryKind::Constructor, "a constructor is a class's tp_new");
  constexpr bool is_method = E.kind == EntryKind::Method;
  static_assert(!is_method || E.arity == 0 || (E.arity == 1 && E.passing == Passing::PositionalOnly),
                "an instance method takes no parameters, or one positional-only parameter "
                "(describe_positional)");
  if constexpr (is_method && E.arity == 0) {
    static_assert(std::is_invocable_r_v<OwnedRef, decltype(Body), PyObject*>,
                  "the body of a method without parameters is OwnedRef(PyObject* self)");
    return {E.name, &detail::noargs_shim<E, Body>, METH_NOARGS, detail::doc_of<E>()};
  } else if constexpr (is_method && E.arity == 1) {
    static_assert(detail::BodyFits<Body, detail::Values<E>, PyObject*>::value,
                  "the body of a method is OwnedRef(PyObject* self, value)");
    return {E.name, &detail::one_argument_shim<E, Body>, METH_O, detail::doc_of<E>()};
  } else if constexpr (!is_method) {
    static_assert(detail::BodyFits<Body, detail::Values<E>>::value,
                  "the body of a function is OwnedRef(values...), one per parameter");
    const int statics = E.kind == EntryKind::StaticMethod ? METH_STATIC : 0;
    if constexpr (E.passing == Passing::PositionalOnly) {
      return {E.name, detail::as_method(&detail::positional_shim<E, Body>), METH_FASTCALL | statics,
              detail::doc_of<E>()};
    } else {
      return {E.name, detail::as_method(&detail::fastcall_shim<E, Body>),
              METH_FASTCALL | METH_KEYWORDS | statics, detail::doc_of<E>()};
    }
  } else {
    return {};  // refused above
  }
}

/// The tp_new of a class whose constructor is `E`, building the instance with Body(values...).
template <const auto& E, auto Body>
constexpr newfunc constructor_of() {
  static_assert(E.kind == EntryKind::Constructor);
  static_assert(detail::BodyFits<Body, detail::Values<E>>::value,
                "the body of a constructor is OwnedRef(values...), one per parameter");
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
