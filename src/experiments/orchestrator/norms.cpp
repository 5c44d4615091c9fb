// experiments/orchestrator/norms.cpp: the max, infinity and Frobenius norms of a matrix view, and their names.
#include "experiments/orchestrator/norms.hpp"

#include <cmath>
#include <limits>

namespace kestrane {

std::optional<NormKind> parse_norm_kind(std::string_view lowered_name) {
  if (lowered_name == "max") return NormKind::Max;
  if (lowered_name == "infinity") return NormKind::Infinity;
  if (lowered_name == "frobenius") return NormKind::Frobenius;
  return std::nullopt;
}

/* The two maxima skip NaN: `value > best` is false for a NaN value, so the
   running value stays as it was. */

double max_norm(const MatrixView& m) {
  double best = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < m.rows; ++i) {
    for (std::size_t j = 0; j < m.cols; ++j) {
      const double value = std::fabs(m.at(i, j));
      if (value > best) best = value;
    }
  }
  return best;
}

double infinity_norm(const MatrixView& m) {
  double best = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < m.rows; ++i) {
    // From -0.0, so that a row without columns sums to -0.0.
    double row_sum = -0.0;
    for (std::size_t j = 0; j < m.cols; ++j) row_sum += std::fabs(m.at(i, j));
    if (row_sum > best) best = row_sum;
  }
  return best;
}

double frobenius_norm(const MatrixView& m) {
  double sum = 0.0;
  for (std::size_t i = 0; i < m.rows; ++i) {
    for (std::size_t j = 0; j < m.cols; ++j) {
      const double value = m.at(i, j);
      sum += value * value;
    }
  }
  return std::sqrt(sum);
}

NormFunction norm_function(NormKind kind) {
  static constexpr NormFunction kTable[] = {&max_norm, &infinity_norm, &frobenius_norm};
  return kTable[static_cast<std::size_t>(kind)];
}

}  // namespace kestrane
