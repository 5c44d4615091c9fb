// ffi/concentric_exploration.cpp: the Python entry of the concentric study, metrics ring by ring of perturbation size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "experiments/orchestrator/studies.hpp"
#include "ffi/arguments.hpp"
#include "ffi/arrays.hpp"
#include "ffi/docstrings.hpp"
#include "ffi/errors.hpp"
#include "ffi/exploration_outputs.hpp"
#include "ffi/interrupt.hpp"
#include "ffi/studies.hpp"
#include "ffi/study_entry.hpp"
#include "math/failure.hpp"

namespace kestrane::ffi {

namespace {

/// The (num_slices, 2) matrix whose row w is (low, high) of slice w.
Matrix boundaries_matrix(const ConcentricResult& result) {
  Matrix boundaries(result.bounds.size(), 2);
  for (std::size_t w = 0; w < result.bounds.size(); ++w) {
    boundaries(w, 0) = result.bounds[w].first;
    boundaries(w, 1) = result.bounds[w].second;
  }
  return boundaries;
}

/// The (num_slices, per_slice) matrix whose row w holds the metrics of slice w.
Matrix metrics_matrix(const ConcentricResult& result) {
  const auto per_slice = static_cast<std::size_t>(result.per_slice);
  Matrix metrics(result.slice_metrics.size(), per_slice);
  for (std::size_t w = 0; w < result.slice_metrics.size(); ++w) {
    const Vector& slice = result.slice_metrics[w];
    if (slice.size() != per_slice) {
      throw Failure("slice " + std::to_string(w) + " has " + std::to_string(slice.size()) +
                    " metrics, expected " + std::to_string(per_slice));
    }
    for (std::size_t k = 0; k < per_slice; ++k) metrics(w, k) = slice[k];
  }
  return metrics;
}

/// concentric_exploration(a_delta, optimizer, num_exploration, num_steps,
/// inner_radius, outer_radius, num_slices, metric_method, cutoff=0.1). Returns
/// a new PyConcentricOutput, or NULL with an exception set.
PyObject* concentric_exploration(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                 PyObject* kwnames) noexcept {
  return guarded([&] {
    static constexpr Parameters<9> kParameters{
        "concentric_exploration",
        {"a_delta", "optimizer", "num_exploration", "num_steps", "inner_radius", "outer_radius",
         "num_slices", "metric_method", "cutoff"},
        8};
    const auto arguments = parse_fastcall(kParameters, args, nargsf, kwnames);
    // Every argument is converted, in signature order, before anything is checked.
    const MatrixArgument a_delta = convert_matrix(arguments[0], "a_delta");
    Optimizer optimizer = copy_optimizer(arguments[1], "optimizer");
    const std::uint64_t num_exploration = convert_u64(arguments[2], "num_exploration");
    const std::uint64_t num_steps = convert_u64(arguments[3], "num_steps");
    const double inner_radius = convert_f64(arguments[4], "inner_radius");
    const double outer_radius = convert_f64(arguments[5], "outer_radius");
    const std::uint64_t num_slices = convert_u64(arguments[6], "num_slices");
    const std::string metric_method = convert_lowercase_str(arguments[7], "metric_method");
    const double cutoff = arguments[8] != nullptr ? convert_f64(arguments[8], "cutoff") : 0.1;

    const MetricMethod metric = parse_metric_argument(arguments[7], metric_method, cutoff);

    const ConcentricResult result = run_concentric(
        a_delta.view, std::move(optimizer),
        ConcentricParams{metric, num_exploration, num_steps, inner_radius, outer_radius},
        num_slices, python_signal_check());
    OwnedRef slice_boundaries = copy_to_array(boundaries_matrix(result));
    OwnedRef metrics = copy_to_array(metrics_matrix(result));
    return wrap_concentric_output(std::move(slice_boundaries), std::move(metrics));
  });
}

}  // namespace

PyMethodDef concentric_exploration_method = {
    "concentric_exploration",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&concentric_exploration)),
    METH_FASTCALL | METH_KEYWORDS,
    "concentric_exploration(a_delta, optimizer, num_exploration, num_steps, inner_radius, "
    "outer_radius, num_slices, metric_method, cutoff=0.1)\n--\n\n"
    KESTRANE_DOC_CONCENTRIC_EXPLORATION,
};

}  // namespace kestrane::ffi
