// ffi/game_state.cpp: the Python class GameState, built from three float64 arrays.
#include "ffi/game_state.hpp"

#include <string>

#include "domain/structure/game_state.hpp"
#include "ffi/arrays.hpp"
#include "ffi/function.hpp"
#include "ffi/instance.hpp"
#include "ffi/repr.hpp"
#include "ffi/pickling.hpp"

namespace kestrane::ffi {

namespace {

constexpr auto kGameStateNew = describe(
    "GameState", EntryKind::Constructor,
    std::tuple{parameter<convert_vector>("x"), parameter<convert_vector>("y"),
               parameter<convert_matrix>("a")});

/// GameState(x, y, a): copies of the three arrays, x and y projected onto the simplex.
OwnedRef game_state_new(const VectorArgument& x, const VectorArgument& y,
                        const MatrixArgument& a) {
  return wrap(make_game_state(x.copy(), y.copy(), a.copy()));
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

/// repr: "GameState(shape=(2, 2), x=[0.5, 0.5], y=[0.5, 0.5], a=[[2., 0.], [0., 1.]])",
/// the matrix only while it is small.
std::string describe_game_state(const GameState& state) {
  std::string text = "GameState(shape=(" + std::to_string(state.a.rows()) + ", " +
                     std::to_string(state.a.cols()) + "), x=" + vector_text(state.x.span()) +
                     ", y=" + vector_text(state.y.span());
  const std::string a = small_matrix_text(state.a);
  if (!a.empty()) text += ", a=" + a;
  return text + ")";
}

}  // namespace

OwnedRef make_game_state_type(PyObject* module) {
  return make_class<GameState>(module,
                               {.name = "GameState",
                                .doc = class_doc<kGameStateNew>(),
                                .constructor = constructor_of<kGameStateNew, &game_state_new>(),
                                .methods = game_state_pickle_methods,
                                .getset = game_state_getset,
                                .repr = &repr_slot<GameState, &describe_game_state>});
}

}  // namespace kestrane::ffi
