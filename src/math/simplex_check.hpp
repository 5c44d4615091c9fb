// math/simplex_check.hpp: is a vector a probability vector? And its text form when it is not.
#pragma once

#include <cmath>
#include <span>
#include <string>

#include "math/array.hpp"
#include "math/failure.hpp"

namespace kestrane {

inline constexpr double kSimplexTolerance = 1e-6;

/// The running test of lies_on_simplex, one entry at a time, for loops that
/// produce a vector's entries and test them in the same pass: the sum
/// formed in index order from -0.0, and every entry >= 0.0 (-0.0 passes,
/// NaN fails).
struct SimplexTally {
  double sum = -0.0;
  bool non_negative = true;

  void add(double e) noexcept {
    sum += e;
    non_negative &= (e >= 0.0);
  }
  bool passes() const noexcept { return non_negative && std::fabs(sum - 1.0) < kSimplexTolerance; }
};

/// True when every entry is >= 0.0 (-0.0 passes, NaN fails) and
/// |sum - 1| < 1e-6, the sum formed in index order from -0.0 (so the empty
/// vector, summing to -0.0, fails). Inline: the step loop checks four short
/// vectors per step.
inline bool lies_on_simplex(std::span<const double> v) noexcept {
  SimplexTally tally;
  for (const double e : v) tally.add(e);
  return tally.passes();
}

/// "v does not belong on the simplex. Last values : " followed by the vector
/// display: the refusal text of a vector that is not a probability vector.
std::string simplex_refusal_text(std::span<const double> v);

/// Accepted when every entry is >= 0.0 and |sum - 1| < 1e-6 (sum formed in
/// index order from -0.0); else the refusal text. Inline, and building the
/// text only on refusal, so the step loop's checks allocate nothing.
inline Expected<void> check_on_simplex(std::span<const double> v) {
  if (lies_on_simplex(v)) return {};
  return Error{simplex_refusal_text(v)};
}

/// v itself when it lies on the simplex, else the refusal text.
Expected<Vector> check_simplex(Vector v);

/// Shortest round-trip decimal text of one entry: "0.0", "-0.0", plain for
/// 1e-4 <= |e| < 1e16 (always a digit after the point), scientific otherwise
/// ("1e-5", "2.5e-7", "1e16"), "NaN", "inf", "-inf".
std::string format_entry(double value);

/// "[e0, e1, ...], shape=[n], strides=[1 or 0], layout=CFcf (0xf), const ndim=1",
/// every entry shown.
std::string display_vector(std::span<const double> v);

}  // namespace kestrane
