// ffi/experiment.cpp: the Python class Experiment, a game state, an optimizer and a step budget run in place.
#include "ffi/experiment.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "domain/structure/convergence_run.hpp"
#include "ffi/arguments.hpp"
#include "ffi/docstrings.hpp"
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

/// Experiment(state, optimizer, num_steps). Returns the new object, or NULL
/// with an exception set.
PyObject* experiment_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] {
    static constexpr Parameters<3> kParameters{"Experiment.__new__",
                                               {"state", "optimizer", "num_steps"}};
    const auto arguments = parse_arguments(kParameters, args, kwargs);
    convert_instance<GameState>(arguments[0], "state");
    convert_instance<Optimizer>(arguments[1], "optimizer");
    const std::uint64_t num_steps = convert_u64(arguments[2], "num_steps");
    return wrap(Experiment{OwnedRef::borrow(arguments[0]), OwnedRef::borrow(arguments[1]),
                           num_steps});
  });
}

/// Experiment.run_experiment_until_convergence_in_place(): runs the
/// experiment's optimizer on its game state, changing both, and returns a new
/// GameResult; NULL with an exception set on failure.
PyObject* experiment_run(PyObject* self, PyObject*) noexcept {
  return guarded([&] {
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
  });
}

PyMethodDef experiment_methods[] = {
    {"run_experiment_until_convergence_in_place", &experiment_run, METH_NOARGS,
     "run_experiment_until_convergence_in_place($self)\n--\n\n"
         KESTRANE_DOC_EXPERIMENT_RUN_EXPERIMENT_UNTIL_CONVERGENCE_IN_PLACE},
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
  return make_class<Experiment>(module, {.name = "Experiment",
                                         .doc = "Experiment(state, optimizer, num_steps)\n--\n\n",
                                         .constructor = &experiment_new,
                                         .methods = experiment_methods,
                                         .repr = &repr_slot<Experiment, &describe_experiment>});
}

}  // namespace kestrane::ffi
