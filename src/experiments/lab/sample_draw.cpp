// experiments/lab/sample_draw.cpp: the perturbation that sample i of a seeded study draws.
#include "experiments/lab/sample_draw.hpp"

#include "experiments/orchestrator/perturbation_draw.hpp"
#include "math/failure.hpp"
#include "parallel/counter_random.hpp"

namespace kestrane::lab {

void draw_sample(Matrix& target, std::uint64_t seed, std::uint64_t index,
                 const MagnitudeRange& magnitudes, PerturbationDesign design, NormFunction norm) {
  // The stream is built afresh from seed and index, so a sample does not depend on which samples
  // were drawn before it or on which thread.
  SampleStream stream(seed, index);
  switch (design) {
    case PerturbationDesign::entrywise:
      draw_perturbation(target, stream, magnitudes);
      return;
    case PerturbationDesign::radial:
      // Refused before anything is drawn, so `target` is still unchanged. The entrywise design
      // accepts a null norm.
      if (norm == nullptr) throw Failure("the radial design needs a norm to scale its direction");
      draw_radial_perturbation(target, stream, magnitudes, norm);
      return;
  }
}

}  // namespace kestrane::lab
