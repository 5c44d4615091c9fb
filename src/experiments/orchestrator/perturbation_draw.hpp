// experiments/orchestrator/perturbation_draw.hpp: filling a matrix with a random perturbation, entry by entry, from any generator.
#pragma once

#include <concepts>
#include <cstdint>

#include "experiments/orchestrator/magnitude_range.hpp"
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

}  // namespace kestrane
