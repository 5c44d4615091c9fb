// experiments/orchestrator/magnitude_range.cpp: validation of a perturbation magnitude range.
#include "experiments/orchestrator/magnitude_range.hpp"

#include <cmath>
#include <string>

namespace kestrane {

Expected<MagnitudeRange> MagnitudeRange::create(double low, double high) {
  // Written as a negated comparison so that a NaN bound is refused too.
  if (!(low < high)) return Error{"EmptyRange"};
  if (!std::isfinite(high - low)) return Error{"NonFinite"};
  return MagnitudeRange(low, high);
}

MagnitudeRange magnitude_range_or_fail(double low, double high) {
  auto range = MagnitudeRange::create(low, high);
  if (!range) throw Failure("invalid magnitude range: " + range.error());
  return range.value();
}

}  // namespace kestrane
