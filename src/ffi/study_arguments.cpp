// ffi/study_arguments.cpp: the arguments the three studies share, their conversion and the metric and norm names.
#include "ffi/study_arguments.hpp"

#include "experiments/metrics/metric_method.hpp"
#include "ffi/errors.hpp"

namespace kestrane::ffi {

PerturbationParams perturbation_params(std::uint64_t num_exploration, std::uint64_t num_steps,
                                       double inner_radius, double outer_radius,
                                       const NameArgument& metric_method, double cutoff) {
  auto method = parse_metric_method(metric_method.lowered, cutoff);
  if (!method) {
    /* The name as written, formatted from the str object itself, so that any
       text (a leading blank, capitals, an embedded NUL) shows unchanged. */
    OwnedRef message = raise_if_null(
        PyUnicode_FromFormat("Unknown metric method: %U", metric_method.written.get()));
    PyErr_SetObject(PyExc_ValueError, message.get());
    throw PythonError();
  }
  return {*method, num_exploration, num_steps, inner_radius, outer_radius};
}

NormKind parse_norm_argument(const NameArgument& norm_str) {
  if (auto kind = parse_norm_kind(norm_str.lowered)) return *kind;
  raise_error(PyExc_ValueError, unknown_norm_message().c_str());
}

}  // namespace kestrane::ffi
