// ffi/neighborhood_exploration.cpp: the neighborhood study's Python function, a full run on every matrix of a stack.
#include "ffi/neighborhood_exploration.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "ffi/docstrings.hpp"
#include "ffi/game_result.hpp"
#include "ffi/interrupt.hpp"
#include "ffi/study_arguments.hpp"

namespace kestrane::ffi {

namespace {

constexpr auto kNeighborhoodExploration = describe(
    "neighborhood_exploration", EntryKind::Function,
    std::tuple{parameter<convert_matrix_stack>("matrices"),
               parameter<convert_copy<Optimizer>>("optimizer"), parameter<convert_u64>("num_steps"),
               parameter<convert_bool>("normalize_matrix")},
    KESTRANE_DOC_NEIGHBORHOOD_EXPLORATION);

/// neighborhood_exploration(...): a new list of GameResult objects in stack order.
OwnedRef neighborhood_exploration(const MatrixStackArgument& matrices, const Optimizer& optimizer,
                                  std::uint64_t num_steps, bool normalize_matrix) {
  warn_about_thread_setting_once();
  // Copied once for the whole study: the workers read it while the calling
  // thread runs signal handlers, which may resize or free the caller's array.
  const MatrixStack stack = MatrixStack::copy_of(matrices.view());
  std::vector<GameResult> results = run_neighborhood(stack.view(), optimizer, num_steps,
                                                     normalize_matrix, python_signal_check());

  // Python objects only now, on the calling thread, after the parallel phase.
  OwnedRef list = raise_if_null(PyList_New(static_cast<Py_ssize_t>(results.size())));
  for (std::size_t i = 0; i < results.size(); ++i) {
    OwnedRef item = wrap_game_result(std::move(results[i]));
    /* PyList_SET_ITEM steals the reference; the slots not yet filled are
       NULL, which the list's deallocation skips if a later item fails. */
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

}  // namespace

OwnedRef make_neighborhood_exploration_function(PyObject* module) {
  return make_module_function<kNeighborhoodExploration, &neighborhood_exploration>(module);
}

}  // namespace kestrane::ffi
