// experiments/lab/sample_draw.hpp: the perturbation that sample i of a seeded study draws.
#pragma once

#include <cstdint>

#include "experiments/orchestrator/magnitude_range.hpp"
#include "experiments/orchestrator/norms.hpp"
#include "math/array.hpp"

namespace kestrane::lab {

/// How a sample's perturbation is laid out.
enum class PerturbationDesign {
  /// Every entry independently: a magnitude from the range, then a fair sign,
  /// as the OS-seeded studies draw them.
  entrywise,
  /// A direction of standard normal entries scaled to norm 1, times a radius
  /// uniform in the range: the norm then spans the range evenly.
  radial,
};

/// Overwrites `target` with the perturbation of sample `index` of a study
/// seeded with `seed`: a pure function of (seed, index, range, shape, design
/// and the radial design's norm), drawn from the sample's own Philox stream
/// (parallel/counter_random.hpp). The radial design needs `norm`; Failure
/// without one.
void draw_sample(Matrix& target, std::uint64_t seed, std::uint64_t index,
                 const MagnitudeRange& magnitudes,
                 PerturbationDesign design = PerturbationDesign::entrywise,
                 NormFunction norm = nullptr);

}  // namespace kestrane::lab
