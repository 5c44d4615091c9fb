// ffi/scattered_exploration.cpp: the scattered study's Python function and its result class PyScatteredOutput.
#include "ffi/scattered_exploration.hpp"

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

/// The value of a PyScatteredOutput: one norm and one metric per sample.
struct ScatteredOutput {
  OwnedRef norms;
  OwnedRef metrics;
};

constexpr auto kScatteredOutputFromArrays =
    describe("_from_arrays", EntryKind::StaticMethod,
             std::tuple{parameter<convert_vector>("norms"), parameter<convert_vector>("metrics")});

/// PyScatteredOutput._from_arrays(norms, metrics): a new result holding
/// copies of two one-dimensional arrays of the same length; how a pickled
/// result comes back.
OwnedRef scattered_output_from_arrays(const VectorArgument& norms, const VectorArgument& metrics) {
  Vector norm_values = norms.copy();
  Vector metric_values = metrics.copy();
  if (norm_values.size() != metric_values.size()) {
    raise_value_error("norms and metrics must have the same length, not " +
                      std::to_string(norm_values.size()) + " and " +
                      std::to_string(metric_values.size()));
  }
  OwnedRef norms_array = take_over_vector(std::move(norm_values));
  OwnedRef metrics_array = take_over_vector(std::move(metric_values));
  return wrap(ScatteredOutput{std::move(norms_array), std::move(metrics_array)});
}

PyMethodDef scattered_output_methods[] = {
    method_entry<kReduce, &reduce_from_arrays<kScatteredOutputFromArrays>>(),
    method_entry<kScatteredOutputFromArrays, &scattered_output_from_arrays>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef scattered_output_getset[] = {
    held_array_attribute<ScatteredOutput, &ScatteredOutput::norms>("norms"),
    held_array_attribute<ScatteredOutput, &ScatteredOutput::metrics>("metrics"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/// repr: "PyScatteredOutput(samples=2000)"; once Python has reshaped the
/// metrics in place, their shape and that of the norms instead:
/// "PyScatteredOutput(norms.shape=(2000,), metrics.shape=(40, 50))".
std::string describe_scattered_output(const ScatteredOutput& output) {
  const auto metrics = array_shape(output.metrics);
  if (metrics.size() == 1) return "PyScatteredOutput(samples=" + std::to_string(metrics[0]) + ")";
  return "PyScatteredOutput(norms.shape=" + shape_tuple_text(array_shape(output.norms)) +
         ", metrics.shape=" + shape_tuple_text(metrics) + ")";
}

constexpr auto kScatteredExploration = describe(
    "scattered_exploration", EntryKind::Function,
    std::tuple_cat(kPerturbationHead, std::tuple{parameter<convert_name>("norm_str")},
                   kPerturbationTail),
    KESTRANE_DOC_SCATTERED_EXPLORATION);

/// scattered_exploration(...): the norm and the metric of every sample, in a
/// new PyScatteredOutput whose arrays take over the result's memory.
OwnedRef scattered_exploration(const MatrixArgument& a_delta, Optimizer optimizer,
                               std::uint64_t num_exploration, std::uint64_t num_steps,
                               double inner_radius, double outer_radius,
                               const NameArgument& norm_str, const NameArgument& metric_method,
                               double cutoff) {
  // The metric name is checked first, so it is the one reported when both are unknown.
  const PerturbationParams params = perturbation_params(num_exploration, num_steps, inner_radius,
                                                        outer_radius, metric_method, cutoff);
  const NormKind norm_kind = parse_norm_argument(norm_str);
  warn_about_thread_setting_once();

  // Copied once for the whole study, after the last Python code of the
  // call's own: the workers read it while the calling thread runs signal
  // handlers, which may resize or free the caller's array.
  const Matrix base = a_delta.copy();
  ScatteredResult result = run_scattered(base.view(), std::move(optimizer), params, norm_kind,
                                         python_signal_check());
  OwnedRef norms = take_over_vector(std::move(result.norms));
  OwnedRef metrics = take_over_vector(std::move(result.metrics));
  return wrap(ScatteredOutput{std::move(norms), std::move(metrics)});
}

}  // namespace

OwnedRef make_scattered_exploration_function(PyObject* module) {
  return make_module_function<kScatteredExploration, &scattered_exploration>(module);
}

OwnedRef make_scattered_output_type(PyObject* module) {
  return make_class<ScatteredOutput>(
      module, {.name = "PyScatteredOutput",
               .methods = scattered_output_methods,
               .getset = scattered_output_getset,
               .repr = &repr_slot<ScatteredOutput, &describe_scattered_output>});
}

}  // namespace kestrane::ffi
