// ffi/function.cpp: the text signatures of described entries, and module function objects.
#include "ffi/function.hpp"

namespace kestrane::ffi {

namespace detail {

std::string signature_doc(const char* name, EntryKind kind, Passing passing,
                          std::span<const char* const> names,
                          std::span<const std::string> default_texts, const char* doc) {
  // A class carries its constructor's signature under its own name; Python
  // shows it as the class's "(a, b)".
  std::string text = std::string(name) + "(";
  bool first = true;
  if (kind == EntryKind::Method) {
    text += "$self";
    first = false;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!first) text += ", ";
    first = false;
    text += names[i];
    if (!default_texts[i].empty()) text.append("=").append(default_texts[i]);
  }
  // Python's marker after the last parameter passed by position only.
  if (passing == Passing::PositionalOnly && !first) text += ", /";
  text += ")\n--\n\n";
  text += doc;
  return text;
}

OwnedRef make_module_function(PyObject* module, PyMethodDef& method) {
  OwnedRef name = raise_if_null(PyModule_GetNameObject(module));
  /* As PyModule_AddFunctions does it: the module is the function's self and
     its name the function's __module__. */
  return raise_if_null(PyCFunction_NewEx(&method, module, name.get()));
}

}  // namespace detail

}  // namespace kestrane::ffi
