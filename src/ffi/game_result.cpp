// ffi/game_result.cpp: the Python class GameResult, whose histories are read as fresh copies.
#include "ffi/game_result.hpp"

#include <utility>

#include "ffi/arrays.hpp"
#include "ffi/instance.hpp"
#include "ffi/pickling.hpp"

namespace kestrane::ffi {

namespace {

/// GameResult.x_history: a new (N, r) array.
PyObject* game_result_x_history(PyObject* self, void*) noexcept {
  return guarded([&] { return copy_to_array(SharedBorrow<GameResult>(self)->x_history); });
}

/// GameResult.y_history: a new (N, c) array.
PyObject* game_result_y_history(PyObject* self, void*) noexcept {
  return guarded([&] { return copy_to_array(SharedBorrow<GameResult>(self)->y_history); });
}

/// GameResult.gaps_history: a new (N,) array.
PyObject* game_result_gaps_history(PyObject* self, void*) noexcept {
  return guarded(
      [&] { return copy_to_array(SharedBorrow<GameResult>(self)->gaps_history.span()); });
}

PyGetSetDef game_result_getset[] = {
    {"x_history", &game_result_x_history, nullptr, nullptr, nullptr},
    {"y_history", &game_result_y_history, nullptr, nullptr, nullptr},
    {"gaps_history", &game_result_gaps_history, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

OwnedRef make_game_result_type(PyObject* module) {
  return make_class<GameResult>(module, {.name = "GameResult",
                                         .methods = game_result_pickle_methods,
                                         .getset = game_result_getset});
}

OwnedRef wrap_game_result(GameResult result) { return wrap(std::move(result)); }

}  // namespace kestrane::ffi
