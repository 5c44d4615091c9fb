// ffi/study_arguments.cpp: the arguments the three studies share, their conversion and the metric and norm names.
#include "ffi/study_arguments.hpp"

#include <optional>
#include <string>

#include "experiments/metrics/metric_method.hpp"
#include "parallel/thread_pool.hpp"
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

void warn_about_thread_setting_once() {
  // Guarded by the interpreter lock, which every call holds.
  static bool checked = false;
  if (checked) return;
  checked = true;
  const std::optional<std::string> rejected = rejected_thread_setting();
  if (!rejected) return;
  OwnedRef value = raise_if_null(
      PyUnicode_DecodeUTF8(rejected->data(), static_cast<Py_ssize_t>(rejected->size()), "replace"));
  raise_if_nonzero(PyErr_WarnFormat(
      PyExc_RuntimeWarning, 1,
      "KESTRANE_NUM_THREADS=%R is not a positive integer and is ignored; the studies use %zu "
      "worker threads",
      value.get(), configured_thread_count()));
}

}  // namespace kestrane::ffi
