// experiments/orchestrator/magnitude_range.hpp: the uniform distribution of a perturbation entry's magnitude.
#pragma once

#include "math/failure.hpp"

namespace kestrane {

/// Uniform on [low, high); built only through `create`.
class MagnitudeRange {
 public:
  /// Refused with "EmptyRange" unless low < high (so a NaN bound too), with
  /// "NonFinite" when high - low is not finite. The refusal is one word: it
  /// ends the failure message of a study given that range.
  static Expected<MagnitudeRange> create(double low, double high);

  double low() const noexcept { return low_; }
  double width() const noexcept { return width_; }
  double high() const noexcept { return high_; }

  /// The magnitude at u in [0, 1): low + u * width, kept below high.
  double at(double u) const noexcept;

 private:
  MagnitudeRange(double low, double high) : low_(low), width_(high - low), high_(high) {}
  double low_;
  double width_;
  double high_;
};

/// The range, or Failure("invalid magnitude range: EmptyRange") and the like.
MagnitudeRange magnitude_range_or_fail(double low, double high);

}  // namespace kestrane
