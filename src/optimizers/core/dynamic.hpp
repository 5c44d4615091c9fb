// optimizers/core/dynamic.hpp: every dynamic the lab runs, the three optimistic kinds and the four baselines, as one tagged union.
#pragma once

#include <variant>

#include "domain/structure/game_state.hpp"
#include "optimizers/core/baseline_update.hpp"
#include "optimizers/core/optimizer.hpp"

namespace kestrane {

/// kestrane's three kinds (Optimizer) keep their records; this union adds
/// the baselines beside them for the lab's runs, sweeps and studies.
using AnyDynamic = std::variant<Ogda, OmwuOomd, OmwuOftrl, Gda, Mwu, ExtraGradient, MirrorProx>;

/// The same record, as a member of the wider union.
AnyDynamic widen(const Optimizer& optimizer);

/// Both players' step sizes.
StepSizes step_sizes(const AnyDynamic& dynamic) noexcept;

/// step, reset and restore_lengths as for Optimizer (optimizer.hpp); the
/// baselines have nothing to reset or restore.
double step(AnyDynamic& dynamic, GameState& state, StepScratch& scratch);
void reset(AnyDynamic& dynamic);
void restore_lengths(AnyDynamic& target, const AnyDynamic& source);

}  // namespace kestrane
