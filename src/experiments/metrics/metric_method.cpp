// experiments/metrics/metric_method.cpp: parsing metric names and reducing a gap history to its metric.
#include "experiments/metrics/metric_method.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "math/failure.hpp"

namespace kestrane {

namespace {

/// Position of the first tail entry: K * (1 - cutoff), truncated toward zero,
/// NaN and negative values giving 0 and values beyond the unsigned range the
/// largest index. Fails when a negative cutoff puts it beyond K.
std::size_t tail_start(std::size_t k, double cutoff) {
  // K * (1 - cutoff) as written: K - K * cutoff rounds differently and can
  // move the start of the tail by one entry.
  const double f = static_cast<double>(k) * (1.0 - cutoff);
  std::uint64_t start = 0;
  if (f >= 0x1.0p64) {
    start = std::numeric_limits<std::uint64_t>::max();
  } else if (f > 0.0) {
    start = static_cast<std::uint64_t>(f);
  }
  if (start > k) {
    throw Failure("the tail of the gap history would start at entry " + std::to_string(start) +
                  ", beyond the end of a history of " + std::to_string(k) + " entries");
  }
  return static_cast<std::size_t>(start);
}

double max_last(std::span<const double> tail) {
  double best = -std::numeric_limits<double>::infinity();
  for (double g : tail) {
    if (g > best) best = g;  // false for NaN: skipped
  }
  return best;
}

double var_last(std::span<const double> tail) {
  if (tail.empty()) return 0.0;
  const auto n = static_cast<double>(tail.size());
  double sum = 0.0;
  for (double g : tail) sum += g;
  const double mean = sum / n;
  // Each squared deviation is divided by n before it is added, not the total
  // once at the end: the order fixes the bits of every reported variance.
  double variance = 0.0;
  for (double g : tail) variance += ((g - mean) * (g - mean)) / n;
  return variance;
}

double total_var(std::span<const double> gaps) {
  // Summed front to back: the order fixes the bits of the reported total.
  double total = 0.0;
  for (std::size_t i = 1; i < gaps.size(); ++i) total += std::fabs(gaps[i] - gaps[i - 1]);
  return total;
}

}  // namespace

std::optional<MetricMethod> parse_metric_method(std::string_view lowered_name, double cutoff) {
  for (const MetricName& entry : kMetricNames) {
    if (entry.name == lowered_name) return entry.make(cutoff);
  }
  return std::nullopt;
}

double compute_metric(std::span<const double> gaps, const MetricMethod& method) {
  return std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, MaxLast>) {
          return max_last(gaps.subspan(tail_start(gaps.size(), kind.cutoff)));
        } else if constexpr (std::is_same_v<Kind, VarLast>) {
          return var_last(gaps.subspan(tail_start(gaps.size(), kind.cutoff)));
        } else {
          static_assert(std::is_same_v<Kind, TotalVar>, "every metric needs its reduction here");
          return total_var(gaps);
        }
      },
      method);
}

}  // namespace kestrane
