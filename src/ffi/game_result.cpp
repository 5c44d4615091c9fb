// ffi/game_result.cpp: the Python class GameResult, whose histories are read as fresh copies.
#include "ffi/game_result.hpp"

#include <string>
#include <utility>

#include "ffi/arrays.hpp"
#include "ffi/instance.hpp"
#include "ffi/repr.hpp"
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

/// repr: "GameResult(rows=1000, converged_at=412, final_gap=9.7e-09)", where
/// converged_at is the first row whose gap is below the threshold (None when
/// no row is) and final_gap the last row's gap (None without rows).
std::string describe_game_result(const GameResult& result) {
  const std::span<const double> gaps = result.gaps_history.span();
  std::string converged_at = "None";
  for (std::size_t k = 0; k < gaps.size(); ++k) {
    if (gaps[k] < kConvergenceThreshold) {
      converged_at = std::to_string(k);
      break;
    }
  }
  return "GameResult(rows=" + std::to_string(gaps.size()) + ", converged_at=" + converged_at +
         ", final_gap=" + (gaps.empty() ? std::string("None") : float_text(gaps.back())) + ")";
}

}  // namespace

OwnedRef make_game_result_type(PyObject* module) {
  return make_class<GameResult>(module,
                                {.name = "GameResult",
                                 .methods = game_result_pickle_methods,
                                 .getset = game_result_getset,
                                 .repr = &repr_slot<GameResult, &describe_game_result>});
}

OwnedRef wrap_game_result(GameResult result) { return wrap(std::move(result)); }

}  // namespace kestrane::ffi
