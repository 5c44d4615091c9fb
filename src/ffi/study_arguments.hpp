// ffi/study_arguments.hpp: the arguments the three studies share, their conversion and the metric and norm names.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include <cstdint>
#include <tuple>

#include "experiments/orchestrator/norms.hpp"
#include "experiments/orchestrator/studies.hpp"
#include "ffi/arguments.hpp"
#include "ffi/function.hpp"
#include "ffi/instance.hpp"
#include "optimizers/core/optimizer.hpp"

namespace kestrane::ffi {

/// The leading parameters of the scattered and concentric studies: the base
/// matrix, a copy of the optimizer, the sample count, each run's budget and
/// the magnitude range.
inline constexpr auto kPerturbationHead = std::tuple{
    parameter<convert_matrix>("a_delta"),     parameter<convert_copy<Optimizer>>("optimizer"),
    parameter<convert_u64>("num_exploration"), parameter<convert_u64>("num_steps"),
    parameter<convert_f64>("inner_radius"),    parameter<convert_f64>("outer_radius")};

/// Their trailing parameters: the metric's name and its cutoff.
inline constexpr auto kPerturbationTail =
    std::tuple{parameter<convert_name>("metric_method"), parameter<convert_f64>("cutoff", 0.1)};

/// The study settings from the shared arguments. Unknown metric name:
/// ValueError "Unknown metric method: " followed by the name as written.
PerturbationParams perturbation_params(std::uint64_t num_exploration, std::uint64_t num_steps,
                                       double inner_radius, double outer_radius,
                                       const NameArgument& metric_method, double cutoff);

/// Before a study: when KESTRANE_NUM_THREADS is set but not a positive
/// integer, issues a RuntimeWarning naming the value, once per process; the
/// pool then takes its default size. Throws PythonError when the warning is
/// turned into an exception (a warnings filter set to "error").
void warn_about_thread_setting_once();

/// The norm of `norm_str`. Unknown: ValueError "Unknown norm type. Use
/// 'max', 'infinity', or 'frobenius'".
NormKind parse_norm_argument(const NameArgument& norm_str);

}  // namespace kestrane::ffi
