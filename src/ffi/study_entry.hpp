// ffi/study_entry.hpp: what the three study entry points share: the optimizer copy, the metric and norm names, the thread setting.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include "experiments/metrics/metric_method.hpp"
#include "experiments/orchestrator/norms.hpp"
#include "optimizers/core/optimizer.hpp"

namespace kestrane::ffi {

/// A copy of the internal value of an `Optimizer` argument, read under a
/// shared borrow; the caller's object is not changed. Anything else:
/// TypeError "argument '<name>': '<type>' object cannot be converted to 'Optimizer'".
Optimizer copy_optimizer(PyObject* object, const char* name);

/// The metric of an already converted `metric_method` str (`lowered` is its
/// lower-cased text). Unknown: ValueError "Unknown metric method: " followed
/// by the name as the caller wrote it.
MetricMethod parse_metric_argument(PyObject* written, const std::string& lowered, double cutoff);

/// The norm of a lower-cased `norm_str`. Unknown: ValueError "Unknown norm
/// type. Use 'max', 'infinity', or 'frobenius'".
NormKind parse_norm_argument(const std::string& lowered);

/// Before a study: when KESTRANE_NUM_THREADS is set but not a positive
/// integer, issues a RuntimeWarning naming the value, once per process; the
/// pool then takes its default size. Throws PythonError when the warning is
/// turned into an exception (a warnings filter set to "error").
void warn_about_thread_setting_once();

}  // namespace kestrane::ffi
