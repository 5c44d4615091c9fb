// ffi/study_entry.cpp: what the three study entry points share: the optimizer copy, the metric and norm names, their function objects.
#include "ffi/study_entry.hpp"

#include <string>

#include "ffi/errors.hpp"
#include "ffi/instance.hpp"
#include "ffi/studies.hpp"

namespace kestrane::ffi {

Optimizer copy_optimizer(PyObject* object, const char* name) {
  convert_instance<Optimizer>(object, name);
  return *SharedBorrow<Optimizer>(object);
}

MetricMethod parse_metric_argument(PyObject* written, const std::string& lowered, double cutoff) {
  if (auto method = parse_metric_method(lowered, cutoff)) return *method;
  /* The name as written, formatted from the str object itself, so that any
     text (a leading blank, capitals, an embedded NUL) shows unchanged. */
  OwnedRef message = raise_if_null(PyUnicode_FromFormat("Unknown metric method: %U", written));
  PyErr_SetObject(PyExc_ValueError, message.get());
  throw PythonError();
}

NormKind parse_norm_argument(const std::string& lowered) {
  if (auto kind = parse_norm_kind(lowered)) return *kind;
  raise_error(PyExc_ValueError, unknown_norm_message().c_str());
}

OwnedRef make_study_function(PyObject* module, PyMethodDef& method) {
  OwnedRef name = raise_if_null(PyModule_GetNameObject(module));
  /* As PyModule_AddFunctions does it: the module is the function's self and
     its name the function's __module__. */
  return raise_if_null(PyCFunction_NewEx(&method, module, name.get()));
}

}  // namespace kestrane::ffi
