// ffi/game_state.cpp: the Python class GameState, built from three float64 arrays.
#include "ffi/game_state.hpp"

#include "domain/structure/game_state.hpp"
#include "ffi/arguments.hpp"
#include "ffi/arrays.hpp"
#include "ffi/instance.hpp"
#include "ffi/pickling.hpp"

namespace kestrane::ffi {

namespace {

/// GameState(x, y, a): copies of the three arrays, x and y projected onto
/// the simplex. Returns the new object, or NULL with an exception set.
PyObject* game_state_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] {
    static constexpr Parameters<3> kParameters{"GameState.__new__", {"x", "y", "a"}};
    const auto arguments = parse_arguments(kParameters, args, kwargs);
    const VectorArgument x = convert_vector(arguments[0], "x");
    const VectorArgument y = convert_vector(arguments[1], "y");
    const MatrixArgument a = convert_matrix(arguments[2], "a");
    return wrap(make_game_state(x.copy(), y.copy(), a.copy()));
  });
}

/// GameState.a: a new array holding a copy of the payoff matrix.
PyObject* game_state_a(PyObject* self, void*) noexcept {
  return guarded([&] {
    const SharedBorrow<GameState> state(self);
    return copy_to_array(state->a);
  });
}

PyGetSetDef game_state_getset[] = {
    {"a", &game_state_a, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

OwnedRef make_game_state_type(PyObject* module) {
  return make_class<GameState>(module, {.name = "GameState",
                                        .doc = "GameState(x, y, a)\n--\n\n",
                                        .constructor = &game_state_new,
                                        .methods = game_state_pickle_methods,
                                        .getset = game_state_getset});
}

}  // namespace kestrane::ffi
