// math/simplex_projection.hpp: Euclidean projection onto the simplex, refusing NaN.
#pragma once

#include <span>
#include <string>

#include "math/array.hpp"
#include "math/failure.hpp"

namespace kestrane {

inline constexpr const char* kNanEncountered = "NaN encountered";
inline constexpr const char* kIssueComputingTheta = "Issue computing theta";

/// The projection of v onto {w >= 0, sum w = radius}, in v's element order.
/// Refused with "NaN encountered" (a NaN among two or more entries) or
/// "Issue computing theta" (no threshold: empty, +inf, a lone NaN, ...).
Expected<Vector> project_onto_simplex(const Vector& v, double radius);

/// The same projection without allocation, for the step loop: `out` receives
/// the result (resized to v's length; it may not alias v) and `scratch` is
/// the sorting buffer. On refusal `out` holds no meaningful values.
Expected<void> project_onto_simplex_into(std::span<const double> v, double radius,
                                                     Vector& out, Vector& scratch);

}  // namespace kestrane
