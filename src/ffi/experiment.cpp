// ffi/experiment.cpp: the Python class Experiment, a game state, an optimizer and a step budget run in place.
#include "ffi/experiment.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "domain/structure/convergence_run.hpp"
#include "ffi/docstrings.hpp"
#include "ffi/function.hpp"
#include "ffi/game_result.hpp"
#include "ffi/instance.hpp"
#include "ffi/interrupt.hpp"
#include "ffi/repr.hpp"
#include "optimizers/core/optimizer.hpp"

namespace kestrane::ffi {

namespace {

/// The value of an Experiment: the caller's own GameState and Optimizer
/// objects (not copies), and the budget of every run.
struct Experiment {
  OwnedRef state;
  OwnedRef optimizer;
  std::uint64_t num_steps = 0;
};

constexpr auto kExperimentNew =
    describe("Experiment", EntryKind::Constructor,
             std::tuple{parameter<convert_reference<GameState>>("state"),
                        parameter<convert_reference<Optimizer>>("optimizer"),
                        parameter<convert_u64>("num_steps")});

/// Experiment(state, optimizer, num_steps).
OwnedRef experiment_new(OwnedRef state, OwnedRef optimizer, std::uint64_t num_steps) {
  return wrap(Experiment{std::move(state), std::move(optimizer), num_steps});
}

constexpr auto kRun =
    describe("run_experiment_until_convergence_in_place", EntryKind::Method, std::tuple{},
             KESTRANE_DOC_EXPERIMENT_RUN_EXPERIMENT_UNTIL_CONVERGENCE_IN_PLACE);

/// Experiment.run_experiment_until_convergence_in_place(): runs the
/// experiment's optimizer on its game state, changing both, and returns a new
/// GameResult.
OwnedRef experiment_run(PyObject* self) {
  const SharedBorrow<Experiment> experiment(self);
  GameResult result = [&] {
    /* Both borrows end with this scope, also when the run fails or a
       signal handler interrupts it. */
    const ExclusiveBorrow<GameState> state(experiment->state.get());
    const ExclusiveBorrow<Optimizer> optimizer(experiment->optimizer.get());
    return run_until_convergence(*state, *optimizer, experiment->num_steps,
                                 python_signal_check());
  }();
  return wrap_game_result(std::move(result));
}

PyMethodDef experiment_methods[] = {
    method_entry<kRun, &experiment_run>(),
    {nullptr, nullptr, 0, nullptr},
};

/// repr: "Experiment(num_steps=1000, state=GameState(...), optimizer=Optimizer(...))",
/// with the held objects' own reprs (busy ones say so).
std::string describe_experiment(const Experiment& experiment) {
  return "Experiment(num_steps=" + std::to_string(experiment.num_steps) +
         ", state=" + object_repr(experiment.state.get()) +
         ", optimizer=" + object_repr(experiment.optimizer.get()) + ")";
}

}  // namespace

OwnedRef make_experiment_type(PyObject* module) {
  return make_class<Experiment>(
      module, {.name = "Experiment",
               .doc = class_doc<kExperimentNew>(),
               .constructor = constructor_of<kExperimentNew, &experiment_new>(),
               .methods = experiment_methods,
               .repr = &repr_slot<Experiment, &describe_experiment>});
}

}  // namespace kestrane::ffi
