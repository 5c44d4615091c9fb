// math/elementwise.hpp: element-wise combination of two vectors under the length rule.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "math/array.hpp"
#include "math/failure.hpp"

namespace kestrane {

/// The shape-mismatch failure of an element-wise operation; a `cause`, when
/// given, follows after ": " and says which vectors clashed.
[[noreturn]] inline void throw_length_mismatch(std::size_t a, std::size_t b,
                                               const std::string& cause = {}) {
  throw Failure("operands of lengths " + std::to_string(a) + " and " + std::to_string(b) +
                " are not compatible for an element-wise operation" +
                (cause.empty() ? "" : ": " + cause));
}

/// The length of an element-wise result: equal lengths, or an operand of
/// length 1 repeated to the other's length. Throws Failure otherwise.
inline std::size_t broadcast_length(std::size_t a, std::size_t b) {
  if (a == b || b == 1) return a;
  if (a == 1) return b;
  throw_length_mismatch(a, b);
}

/// out[i] := op(a[i], b[i]) under the length rule. `out` may not alias a or b
/// unless all three have the same length. Allocates only when `out` grows.
template <class Op>
void combine_into(std::span<const double> a, std::span<const double> b, Vector& out, Op op) {
  const std::size_t n = broadcast_length(a.size(), b.size());
  if (out.size() != n) out.resize_discarding(n);
  double* w = out.data();
  const double* pa = a.data();
  const double* pb = b.data();
  if (a.size() == b.size()) {
    for (std::size_t i = 0; i < n; ++i) w[i] = op(pa[i], pb[i]);
  } else if (a.size() == 1) {
    const double s = pa[0];
    for (std::size_t i = 0; i < n; ++i) w[i] = op(s, pb[i]);
  } else {
    const double s = pb[0];
    for (std::size_t i = 0; i < n; ++i) w[i] = op(pa[i], s);
  }
}

/// out[i] := v[i] * factor, out taking v's length.
inline void scale_into(std::span<const double> v, double factor, Vector& out) {
  if (out.size() != v.size()) out.resize_discarding(v.size());
  double* w = out.data();
  for (std::size_t i = 0; i < v.size(); ++i) w[i] = v[i] * factor;
}

/// Moves `source`'s values into `target` and the old values of `target`
/// into `source`, by exchanging their storage: a step's candidates become
/// the state without a copy, whatever their length.
inline void swap_values(Vector& target, Vector& source) noexcept { swap(target, source); }

}  // namespace kestrane
