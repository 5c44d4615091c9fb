// experiments/orchestrator/magnitude_range.cpp: validation of a perturbation magnitude range.
#include "experiments/orchestrator/magnitude_range.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace kestrane {

Expected<MagnitudeRange> MagnitudeRange::create(double low, double high) {
  // Written as a negated comparison so that a NaN bound is refused too.
  if (!(low < high)) return Error{"EmptyRange"};
  if (!std::isfinite(high - low)) return Error{"NonFinite"};
  return MagnitudeRange(low, high);
}

double MagnitudeRange::at(double u) const noexcept {
  const double m = low_ + u * width_;
  // low + u * width may round up to high (or beyond it) when u is close to
  // 1; the largest double below high keeps the interval half-open.
  if (m >= high_) return std::nextafter(high_, -std::numeric_limits<double>::infinity());
  return m;
}

MagnitudeRange magnitude_range_or_fail(double low, double high) {
  auto range = MagnitudeRange::create(low, high);
  if (!range) throw Failure("invalid magnitude range: " + range.error());
  return range.value();
}

}  // namespace kestrane
