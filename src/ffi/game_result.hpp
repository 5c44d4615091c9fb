// ffi/game_result.hpp: the Python class GameResult, the histories of one run.
#pragma once

#include "ffi/python.hpp"  // first: Python.h precedes the standard headers

#include "domain/structure/convergence_run.hpp"
#include "ffi/reference.hpp"

namespace kestrane::ffi {

/// Creates the GameResult type for `module` (holds a kestrane::GameResult).
OwnedRef make_game_result_type(PyObject* module);

/// A new GameResult object that owns `result`.
OwnedRef wrap_game_result(GameResult result);

}  // namespace kestrane::ffi
