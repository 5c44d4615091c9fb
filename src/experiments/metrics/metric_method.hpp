// experiments/metrics/metric_method.hpp: metric names, and the reduction of a gap history to one number.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace kestrane {

/// Largest gap in the tail (NaN skipped; -inf for an empty tail).
struct MaxLast {
  double cutoff;
};
/// Population variance of the tail (0.0 for an empty tail).
struct VarLast {
  double cutoff;
};
/// Sum of |g_i - g_(i-1)| over the whole history.
struct TotalVar {};

using MetricMethod = std::variant<MaxLast, VarLast, TotalVar>;

/// A metric's name and how it builds its method from the cutoff.
struct MetricName {
  std::string_view name;
  MetricMethod (*make)(double cutoff);
};

/// Every metric name, the one place a new metric is named. The "_10" names
/// are aliases that take the cutoff like the others.
inline constexpr MetricName kMetricNames[] = {
    {"max_last", [](double cutoff) -> MetricMethod { return MaxLast{cutoff}; }},
    {"max_last_10", [](double cutoff) -> MetricMethod { return MaxLast{cutoff}; }},
    {"var_last", [](double cutoff) -> MetricMethod { return VarLast{cutoff}; }},
    {"var_last_10", [](double cutoff) -> MetricMethod { return VarLast{cutoff}; }},
    {"total_var", [](double) -> MetricMethod { return TotalVar{}; }},
};

/// The method of an already lower-cased name from the table, compared
/// exactly; nothing for any other name (the caller raises the ValueError
/// with the name as written).
std::optional<MetricMethod> parse_metric_method(std::string_view lowered_name, double cutoff);

/// The metric of one gap history. Throws Failure when a negative cutoff puts
/// the start of the tail beyond the end of the history.
double compute_metric(std::span<const double> gaps, const MetricMethod& method);

}  // namespace kestrane
