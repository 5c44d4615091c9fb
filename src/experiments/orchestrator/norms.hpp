// experiments/orchestrator/norms.hpp: the three matrix norms a study can report, and their names.
#pragma once

#include <optional>
#include <string_view>

#include "math/array.hpp"

namespace kestrane {

enum class NormKind { Max = 0, Infinity = 1, Frobenius = 2 };

using NormFunction = double (*)(const MatrixView&);

/// The kind of an already lower-cased name ("max", "infinity", "frobenius"),
/// compared exactly; nothing otherwise.
std::optional<NormKind> parse_norm_kind(std::string_view lowered_name);

/// Largest |m_ij|, NaN skipped, from -inf (so -inf for an empty matrix).
double max_norm(const MatrixView& m);
/// Largest row sum of |m_ij| (each sum from -0.0 in column order), NaN rows
/// skipped, from -inf.
double infinity_norm(const MatrixView& m);
/// sqrt of the sum of squares in storage order from +0.0.
double frobenius_norm(const MatrixView& m);

NormFunction norm_function(NormKind kind);

}  // namespace kestrane
