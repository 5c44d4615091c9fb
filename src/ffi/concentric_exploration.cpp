// ffi/concentric_exploration.cpp: the concentric study's Python function and its result class PyConcentricOutput.
#include "ffi/concentric_exploration.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "ffi/arrays.hpp"
#include "ffi/docstrings.hpp"
#include "ffi/held_array.hpp"
#include "ffi/interrupt.hpp"
#include "ffi/repr.hpp"
#include "ffi/study_arguments.hpp"
#include "math/failure.hpp"

namespace kestrane::ffi {

namespace {

/// The value of a PyConcentricOutput: the bounds of every ring and the
/// metrics of its samples.
struct ConcentricOutput {
  OwnedRef slice_boundaries;
  OwnedRef metrics;
};

PyGetSetDef concentric_output_getset[] = {
    held_array_attribute<ConcentricOutput, &ConcentricOutput::slice_boundaries>(
        "slice_boundaries"),
    held_array_attribute<ConcentricOutput, &ConcentricOutput::metrics>("metrics"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/// repr: "PyConcentricOutput(rings=4, samples_per_ring=25)".
std::string describe_concentric_output(const ConcentricOutput& output) {
  return "PyConcentricOutput(rings=" + std::to_string(array_length(output.slice_boundaries, 0)) +
         ", samples_per_ring=" + std::to_string(array_length(output.metrics, 1)) + ")";
}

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

constexpr auto kConcentricExploration = describe(
    "concentric_exploration", EntryKind::Function,
    std::tuple_cat(kPerturbationHead, std::tuple{parameter<convert_u64>("num_slices")},
                   kPerturbationTail),
    KESTRANE_DOC_CONCENTRIC_EXPLORATION);

/// concentric_exploration(...): the bounds of every ring and the metrics of
/// its samples, in a new PyConcentricOutput.
OwnedRef concentric_exploration(const MatrixArgument& a_delta, Optimizer optimizer,
                                std::uint64_t num_exploration, std::uint64_t num_steps,
                                double inner_radius, double outer_radius,
                                std::uint64_t num_slices, const NameArgument& metric_method,
                                double cutoff) {
  const PerturbationParams params = perturbation_params(num_exploration, num_steps, inner_radius,
                                                        outer_radius, metric_method, cutoff);
  const ConcentricResult result = run_concentric(a_delta.view(), std::move(optimizer), params,
                                                 num_slices, python_signal_check());
  OwnedRef slice_boundaries = copy_to_array(boundaries_matrix(result));
  OwnedRef metrics = copy_to_array(metrics_matrix(result));
  return wrap(ConcentricOutput{std::move(slice_boundaries), std::move(metrics)});
}

PyMethodDef concentric_exploration_method =
    method_entry<kConcentricExploration, &concentric_exploration>();

}  // namespace

OwnedRef make_concentric_exploration_function(PyObject* module) {
  return make_module_function(module, concentric_exploration_method);
}

OwnedRef make_concentric_output_type(PyObject* module) {
  return make_class<ConcentricOutput>(
      module, {.name = "PyConcentricOutput",
               .getset = concentric_output_getset,
               .repr = &repr_slot<ConcentricOutput, &describe_concentric_output>});
}

}  // namespace kestrane::ffi
