// ffi/neighborhood_exploration.cpp: the Python entry of the neighborhood study, a full run on every matrix of a stack.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "experiments/orchestrator/studies.hpp"
#include "ffi/arguments.hpp"
#include "ffi/docstrings.hpp"
#include "ffi/errors.hpp"
#include "ffi/game_result.hpp"
#include "ffi/interrupt.hpp"
#include "ffi/studies.hpp"
#include "ffi/study_entry.hpp"

namespace kestrane::ffi {

namespace {

/// neighborhood_exploration(matrices, optimizer, num_steps, normalize_matrix).
/// Returns a new list of GameResult objects in stack order, or NULL with an
/// exception set.
PyObject* neighborhood_exploration(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                   PyObject* kwnames) noexcept {
  return guarded([&] {
    static constexpr Parameters<4> kParameters{
        "neighborhood_exploration", {"matrices", "optimizer", "num_steps", "normalize_matrix"}};
    const auto arguments = parse_fastcall(kParameters, args, nargsf, kwnames);
    const MatrixStackArgument matrices = convert_matrix_stack(arguments[0], "matrices");
    const Optimizer optimizer = copy_optimizer(arguments[1], "optimizer");
    const std::uint64_t num_steps = convert_u64(arguments[2], "num_steps");
    const bool normalize_matrix = convert_bool(arguments[3], "normalize_matrix");

    std::vector<GameResult> results = run_neighborhood(matrices.view, optimizer, num_steps,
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
  });
}

}  // namespace

PyMethodDef neighborhood_exploration_method = {
    "neighborhood_exploration",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&neighborhood_exploration)),
    METH_FASTCALL | METH_KEYWORDS,
    "neighborhood_exploration(matrices, optimizer, num_steps, normalize_matrix)\n--\n\n"
    KESTRANE_DOC_NEIGHBORHOOD_EXPLORATION,
};

}  // namespace kestrane::ffi
