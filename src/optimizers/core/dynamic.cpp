// optimizers/core/dynamic.cpp: the seven-kind union's step, reset and conversions.
#include "optimizers/core/dynamic.hpp"

#include "optimizers/core/kind_rules.hpp"

namespace kestrane {

AnyDynamic widen(const Optimizer& optimizer) {
  // The return type is spelled out because std::visit needs one result type for every kind; each
  // record is copied into the wider union, internal vectors included.
  return std::visit([](const auto& kind) -> AnyDynamic { return kind; }, optimizer);
}

StepSizes step_sizes(const AnyDynamic& dynamic) noexcept {
  return std::visit([](const auto& kind) { return kind.eta; }, dynamic);
}

double step(AnyDynamic& dynamic, GameState& state, StepScratch& scratch) {
  return kind_rules::step(dynamic, state, scratch);
}

void reset(AnyDynamic& dynamic) { kind_rules::reset(dynamic); }

void restore_lengths(AnyDynamic& target, const AnyDynamic& source) {
  // Target's kind selects the rule, so a source holding another kind makes std::get throw
  // std::bad_variant_access.
  kind_rules::restore_lengths(target, source);
}

}  // namespace kestrane
