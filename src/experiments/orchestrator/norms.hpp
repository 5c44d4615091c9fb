// experiments/orchestrator/norms.hpp: the three matrix norms a study can report, and their names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "math/array.hpp"

namespace kestrane {

enum class NormKind { Max, Infinity, Frobenius };

using NormFunction = double (*)(const MatrixView&);

/// Largest |m_ij|, NaN skipped, from -inf (so -inf for an empty matrix).
double max_norm(const MatrixView& m);
/// Largest row sum of |m_ij| (each sum from -0.0 in column order), NaN rows
/// skipped, from -inf.
double infinity_norm(const MatrixView& m);
/// sqrt of the sum of squares in storage order from +0.0.
double frobenius_norm(const MatrixView& m);

/// A norm's name, its kind and its function.
struct NormEntry {
  std::string_view name;
  NormKind kind;
  NormFunction function;
};

/// Every norm, the one place a new norm is named: parsing, dispatch and the
/// message for an unknown name all read this table.
inline constexpr NormEntry kNorms[] = {
    {"max", NormKind::Max, &max_norm},
    {"infinity", NormKind::Infinity, &infinity_norm},
    {"frobenius", NormKind::Frobenius, &frobenius_norm},
};

/// The kind of an already lower-cased name from the table, compared exactly;
/// nothing otherwise.
std::optional<NormKind> parse_norm_kind(std::string_view lowered_name);

/// The function of a kind, from the table.
NormFunction norm_function(NormKind kind);

/// "Unknown norm type. Use 'max', 'infinity', or 'frobenius'": the names of
/// the table, quoted, in table order.
std::string unknown_norm_message();

}  // namespace kestrane
