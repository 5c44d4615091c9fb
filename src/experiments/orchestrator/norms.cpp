// experiments/orchestrator/norms.cpp: the max, infinity and Frobenius norms of a matrix view, and their names.
#include "experiments/orchestrator/norms.hpp"

#include <cmath>
#include <iterator>
#include <limits>

#include "math/failure.hpp"

namespace kestrane {

namespace {

constexpr bool kinds_are_distinct() {
  for (std::size_t i = 0; i < std::size(kNorms); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (kNorms[i].kind == kNorms[j].kind) return false;
    }
  }
  return true;
}
static_assert(kinds_are_distinct(), "each norm kind has one row");

}  // namespace

std::optional<NormKind> parse_norm_kind(std::string_view lowered_name) {
  for (const NormEntry& entry : kNorms) {
    if (entry.name == lowered_name) return entry.kind;
  }
  return std::nullopt;
}

NormFunction norm_function(NormKind kind) {
  for (const NormEntry& entry : kNorms) {
    if (entry.kind == kind) return entry.function;
  }
  throw Failure("a norm kind without a row in the norm table");
}

std::string unknown_norm_message() {
  std::string message = "Unknown norm type. Use ";
  const std::size_t count = std::size(kNorms);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) message += i + 1 == count ? ", or " : ", ";
    // Appended piece by piece: a temporary joined with `+` here makes GCC 12
    // warn (-Wrestrict) about a copy it cannot prove is safe.
    message.append("'").append(kNorms[i].name).append("'");
  }
  return message;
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
  // Squares summed in storage order: the order fixes the bits of the norm
  // that a study reports beside each metric.
  double sum = 0.0;
  for (std::size_t i = 0; i < m.rows; ++i) {
    for (std::size_t j = 0; j < m.cols; ++j) {
      const double value = m.at(i, j);
      sum += value * value;
    }
  }
  return std::sqrt(sum);
}

}  // namespace kestrane
