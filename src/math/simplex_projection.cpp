// math/simplex_projection.cpp: Euclidean projection onto the simplex by sorting, refusing NaN.
#include "math/simplex_projection.hpp"

#include <cmath>
#include <utility>

#include "math/descending_sort.hpp"

namespace kestrane {

Expected<void> project_onto_simplex_into(std::span<const double> v, double radius,
                                                     Vector& out, Vector& scratch) {
  const std::size_t n = v.size();
  // The working copy is an owned Vector, contiguous by construction, so the
  // contiguity guard of the sort-based method holds without a test. Sizes are
  // compared before resizing so that the settled step loop makes no call.
  const std::size_t room = sort_room(n);
  if (scratch.size() != room) scratch.resize_discarding(room);
  double* u = scratch.data();
  const double* in = v.data();

  // NaN has no place in a descending order, so a NaN anywhere among two or
  // more values refuses the projection; the copy loop notes NaN on the way.
  // A single value is never compared, so a lone NaN reaches the scan instead.
  bool has_nan = false;
  for (std::size_t i = 0; i < n; ++i) {
    u[i] = in[i];
    has_nan |= std::isnan(in[i]);
  }
  if (n >= 2) {
    if (has_nan) return Error{kNanEncountered};
    u = sort_descending(u, n);
  }

  // The scan visits every position; theta is the threshold of the last
  // position that passes, even after one that failed.
  double running_sum = 0.0;
  double theta = 0.0;
  bool found = false;
  std::size_t k = 0;
  if (n != 0) {
    // Position 1 divides by 1.0, which is exact: skip the division.
    running_sum += u[0];
    const double t = running_sum - radius;
    if (u[0] > t) {
      theta = t;
      found = true;
    }
    k = 1;
  }
  for (; k < n; ++k) {
    running_sum += u[k];
    const double t = (running_sum - radius) / static_cast<double>(k + 1);
    if (u[k] > t) {
      theta = t;
      found = true;
    }
  }
  if (!found) return Error{kIssueComputingTheta};

  if (out.size() != n) out.resize_discarding(n);
  double* w = out.data();
  for (std::size_t i = 0; i < n; ++i) {
    const double d = in[i] - theta;
    w[i] = d > 0.0 ? d : 0.0;  // NaN and -0.0 give +0.0
  }
  return {};
}

Expected<Vector> project_onto_simplex(const Vector& v, double radius) {
  Vector out;
  Vector scratch;
  if (auto projected = project_onto_simplex_into(v.span(), radius, out, scratch); !projected) {
    return Error{projected.error()};
  }
  return out;
}

}  // namespace kestrane
