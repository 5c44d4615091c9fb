// ffi/concentric_exploration.cpp: the concentric study's Python function and its result class PyConcentricOutput.
#include "ffi/concentric_exploration.hpp"

#include <string>
#include <utility>

#include "ffi/docstrings.hpp"
#include "ffi/held_array.hpp"
#include "ffi/interrupt.hpp"
#include "ffi/pickling.hpp"
#include "ffi/repr.hpp"
#include "ffi/study_arguments.hpp"
#include "ffi/vector_owner.hpp"

namespace kestrane::ffi {

namespace {

/// The value of a PyConcentricOutput: the bounds of every ring and the
/// metrics of its samples.
struct ConcentricOutput {
  OwnedRef slice_boundaries;
  OwnedRef metrics;
};

constexpr auto kConcentricOutputFromArrays = describe(
    "_from_arrays", EntryKind::StaticMethod,
    std::tuple{parameter<convert_matrix>("slice_boundaries"), parameter<convert_matrix>("metrics")});

/// PyConcentricOutput._from_arrays(slice_boundaries, metrics): a new result
/// holding copies of a (num_slices, 2) and a (num_slices, per_slice) array;
/// how a pickled result comes back.
OwnedRef concentric_output_from_arrays(const MatrixArgument& slice_boundaries,
                                       const MatrixArgument& metrics) {
  Matrix bounds = slice_boundaries.copy();
  Matrix values = metrics.copy();
  if (bounds.cols() != 2) {
    raise_value_error("slice_boundaries must have 2 columns, not " + std::to_string(bounds.cols()));
  }
  if (values.rows() != bounds.rows()) {
    raise_value_error("metrics must have one row per slice: " + std::to_string(bounds.rows()) +
                      " slices, " + std::to_string(values.rows()) + " rows");
  }
  OwnedRef bounds_array = take_over_matrix(std::move(bounds));
  OwnedRef values_array = take_over_matrix(std::move(values));
  return wrap(ConcentricOutput{std::move(bounds_array), std::move(values_array)});
}

PyMethodDef concentric_output_methods[] = {
    method_entry<kReduce, &reduce_from_arrays<kConcentricOutputFromArrays>>(),
    method_entry<kConcentricOutputFromArrays, &concentric_output_from_arrays>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef concentric_output_getset[] = {
    held_array_attribute<ConcentricOutput, &ConcentricOutput::slice_boundaries>(
        "slice_boundaries"),
    held_array_attribute<ConcentricOutput, &ConcentricOutput::metrics>("metrics"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/// repr: "PyConcentricOutput(rings=4, samples_per_ring=25)"; once Python
/// has reshaped either array in place, both shapes instead:
/// "PyConcentricOutput(slice_boundaries.shape=(4, 2), metrics.shape=(100,))".
std::string describe_concentric_output(const ConcentricOutput& output) {
  const auto bounds = array_shape(output.slice_boundaries);
  const auto metrics = array_shape(output.metrics);
  if (bounds.size() == 2 && metrics.size() == 2) {
    return "PyConcentricOutput(rings=" + std::to_string(bounds[0]) +
           ", samples_per_ring=" + std::to_string(metrics[1]) + ")";
  }
  return "PyConcentricOutput(slice_boundaries.shape=" + shape_tuple_text(bounds) +
         ", metrics.shape=" + shape_tuple_text(metrics) + ")";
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
  warn_about_thread_setting_once();
  // One copy for the whole study, as in scattered_exploration.
  const Matrix base = a_delta.copy();
  ConcentricResult result = run_concentric(base.view(), std::move(optimizer), params, num_slices,
                                           python_signal_check());
  // Both arrays take over the matrices the study wrote, without a copy.
  OwnedRef slice_boundaries = take_over_matrix(std::move(result.bounds));
  OwnedRef metrics = take_over_matrix(std::move(result.metrics));
  return wrap(ConcentricOutput{std::move(slice_boundaries), std::move(metrics)});
}

}  // namespace

OwnedRef make_concentric_exploration_function(PyObject* module) {
  return make_module_function<kConcentricExploration, &concentric_exploration>(module);
}

OwnedRef make_concentric_output_type(PyObject* module) {
  return make_class<ConcentricOutput>(
      module, {.name = "PyConcentricOutput",
               .methods = concentric_output_methods,
               .getset = concentric_output_getset,
               .repr = &repr_slot<ConcentricOutput, &describe_concentric_output>});
}

}  // namespace kestrane::ffi
