// ffi/scattered_exploration.cpp: the Python entry of the scattered study, norms and metrics of random perturbations.
#include <cstdint>
#include <string>
#include <utility>

#include "experiments/orchestrator/studies.hpp"
#include "ffi/arguments.hpp"
#include "ffi/docstrings.hpp"
#include "ffi/errors.hpp"
#include "ffi/exploration_outputs.hpp"
#include "ffi/interrupt.hpp"
#include "ffi/studies.hpp"
#include "ffi/study_entry.hpp"
#include "ffi/vector_owner.hpp"

namespace kestrane::ffi {

namespace {

/// scattered_exploration(a_delta, optimizer, num_exploration, num_steps,
/// inner_radius, outer_radius, norm_str, metric_method, cutoff=0.1). Returns a
/// new PyScatteredOutput, or NULL with an exception set.
PyObject* scattered_exploration(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                PyObject* kwnames) noexcept {
  return guarded([&] {
    static constexpr Parameters<9> kParameters{
        "scattered_exploration",
        {"a_delta", "optimizer", "num_exploration", "num_steps", "inner_radius", "outer_radius",
         "norm_str", "metric_method", "cutoff"},
        8};
    const auto arguments = parse_fastcall(kParameters, args, nargsf, kwnames);
    // Every argument is converted, in signature order, before anything is checked.
    const MatrixArgument a_delta = convert_matrix(arguments[0], "a_delta");
    Optimizer optimizer = copy_optimizer(arguments[1], "optimizer");
    const std::uint64_t num_exploration = convert_u64(arguments[2], "num_exploration");
    const std::uint64_t num_steps = convert_u64(arguments[3], "num_steps");
    const double inner_radius = convert_f64(arguments[4], "inner_radius");
    const double outer_radius = convert_f64(arguments[5], "outer_radius");
    const std::string norm_str = convert_lowercase_str(arguments[6], "norm_str");
    const std::string metric_method = convert_lowercase_str(arguments[7], "metric_method");
    const double cutoff = arguments[8] != nullptr ? convert_f64(arguments[8], "cutoff") : 0.1;

    // The metric name is checked first, so it is the one reported when both are unknown.
    const MetricMethod metric = parse_metric_argument(arguments[7], metric_method, cutoff);
    const NormKind norm_kind = parse_norm_argument(norm_str);

    ScatteredResult result = run_scattered(
        a_delta.view, std::move(optimizer),
        ScatteredParams{metric, num_exploration, num_steps, inner_radius, outer_radius}, norm_kind,
        python_signal_check());
    OwnedRef norms = take_over_vector(std::move(result.norms));
    OwnedRef metrics = take_over_vector(std::move(result.metrics));
    return wrap_scattered_output(std::move(norms), std::move(metrics));
  });
}

}  // namespace

PyMethodDef scattered_exploration_method = {
    "scattered_exploration",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&scattered_exploration)),
    METH_FASTCALL | METH_KEYWORDS,
    "scattered_exploration(a_delta, optimizer, num_exploration, num_steps, inner_radius, "
    "outer_radius, norm_str, metric_method, cutoff=0.1)\n--\n\n"
    KESTRANE_DOC_SCATTERED_EXPLORATION,
};

}  // namespace kestrane::ffi
