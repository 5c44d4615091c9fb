// ffi/game_state.hpp: the Python class GameState.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include "ffi/reference.hpp"

namespace kestrane::ffi {

/// Creates the GameState type for `module` (holds a kestrane::GameState).
OwnedRef make_game_state_type(PyObject* module);

}  // namespace kestrane::ffi
