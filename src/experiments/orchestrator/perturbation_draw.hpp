// experiments/orchestrator/perturbation_draw.hpp: filling a matrix with a random perturbation, entry by entry or as a radius times a direction, from any generator.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>

#include "experiments/orchestrator/magnitude_range.hpp"
#include "experiments/orchestrator/norms.hpp"
#include "math/array.hpp"

namespace kestrane {

/// A source of draws: a uniform 64-bit integer, and a uniform double on
/// [0, 1) from the top 53 bits of one such integer.
template <class G>
concept PerturbationSource = requires(G& generator) {
  { generator.next_u64() } -> std::same_as<std::uint64_t>;
  { generator.next_unit() } -> std::same_as<double>;
};

/// Overwrites every entry, in storage order, with -m or +m: the magnitude
/// m first, then a fair sign from one 64-bit draw (negative below 2^63).
/// The OS-seeded studies and the seeded ones draw through this one function.
template <PerturbationSource Generator>
void draw_perturbation(Matrix& target, Generator& generator, const MagnitudeRange& magnitudes) {
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  for (double& entry : target.flat()) {
    const double m = magnitudes.at(generator.next_unit());
    entry = generator.next_u64() < kHalf ? -m : m;
  }
}

/* A radius times a direction: the direction is a matrix of independent
 * standard normal entries divided by its own `norm`, the radius is drawn
 * from `radii` after it; so the perturbation's norm is the radius, up to
 * rounding (exactly, for the max norm). The normal entries come in pairs
 * from Marsaglia's polar method, in storage order: u, v := 2 * unit - 1
 * (both exact), drawn again until 0 < s = u*u + v*v < 1, then u * f and
 * v * f with f = sqrt(-2 * log(s) / s) (the second dropped after an odd
 * last entry). Only +, -, *, / and sqrt round as IEEE prescribes; log is
 * the C library's, so these bits follow the platform's log. A direction
 * with no length (every entry zero, possible only for one entry) is drawn
 * again. */
template <PerturbationSource Generator>
void draw_radial_perturbation(Matrix& target, Generator& generator,
                              const MagnitudeRange& radii, NormFunction norm) {
  const std::span<double> entries = target.flat();
  double length = 0.0;
  do {
    for (std::size_t i = 0; i < entries.size(); i += 2) {
      double u = 0.0, v = 0.0, s = 0.0;
      do {
        u = 2.0 * generator.next_unit() - 1.0;
        v = 2.0 * generator.next_unit() - 1.0;
        s = u * u + v * v;
      } while (s >= 1.0 || s == 0.0);
      const double f = std::sqrt(-2.0 * std::log(s) / s);
      entries[i] = u * f;
      if (i + 1 < entries.size()) entries[i + 1] = v * f;
    }
    length = norm(target.view());
  } while (!(length > 0.0));
  const double radius = radii.at(generator.next_unit());
  for (double& entry : entries) entry = radius * (entry / length);
}

}  // namespace kestrane
