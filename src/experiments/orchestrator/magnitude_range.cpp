// experiments/orchestrator/magnitude_range.cpp: validation of a perturbation magnitude range.
#include "experiments/orchestrator/magnitude_range.hpp"

#include <cmath>
#include <string>

#include "math/failure.hpp"

namespace kestrane {

const char* range_error_name(RangeError error) {
  switch (error) {
    case RangeError::EmptyRange:
      return "EmptyRange";
    case RangeError::NonFinite:
      return "NonFinite";
  }
  return "EmptyRange";
}

std::variant<MagnitudeRange, RangeError> MagnitudeRange::create(double low, double high) {
  // Written as a negated comparison so that a NaN bound is refused too.
  if (!(low < high)) return RangeError::EmptyRange;
  if (!std::isfinite(high - low)) return RangeError::NonFinite;
  return MagnitudeRange(low, high);
}

MagnitudeRange magnitude_range_or_fail(double low, double high) {
  auto range = MagnitudeRange::create(low, high);
  if (const auto* error = std::get_if<RangeError>(&range)) {
    throw Failure(std::string("invalid magnitude range: ") + range_error_name(*error));
  }
  return std::get<MagnitudeRange>(range);
}

}  // namespace kestrane
