// ffi/concentric_exploration.cpp: the Python entry of the concentric study, metrics ring by ring of perturbation size.
#include <cstdint>
#include <string>
#include <utility>

#include "experiments/orchestrator/studies.hpp"
#include "ffi/arguments.hpp"
#include "ffi/errors.hpp"
#include "ffi/exploration_outputs.hpp"
#include "ffi/interrupt.hpp"
#include "ffi/studies.hpp"
#include "ffi/study_entry.hpp"
#include "ffi/vector_owner.hpp"

namespace kestrane::ffi {

namespace {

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

    warn_about_thread_setting_once();

    // The array's data only now, after every conversion that could have resized it.
    ConcentricResult result = run_concentric(
        a_delta.view(), std::move(optimizer),
        ConcentricParams{metric, num_exploration, num_steps, inner_radius, outer_radius},
        num_slices, python_signal_check());
    // Both arrays take over the matrices the study wrote, without a copy.
    OwnedRef slice_boundaries = take_over_matrix(std::move(result.bounds));
    OwnedRef metrics = take_over_matrix(std::move(result.metrics));
    return wrap_concentric_output(std::move(slice_boundaries), std::move(metrics));
  });
}

}  // namespace

PyMethodDef concentric_exploration_method = {
    "concentric_exploration",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&concentric_exploration)),
    METH_FASTCALL | METH_KEYWORDS,
    "concentric_exploration(a_delta, optimizer, num_exploration, num_steps, inner_radius, "
    "outer_radius, num_slices, metric_method, cutoff=0.1)\n--\n\n",
};

}  // namespace kestrane::ffi
