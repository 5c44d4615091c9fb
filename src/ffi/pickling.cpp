// ffi/pickling.cpp: pickle and copy support of the value classes: __reduce__, __setstate__ and the private rebuilders.
#include "ffi/pickling.hpp"

#include <array>
#include <cmath>
#include <initializer_list>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "domain/structure/convergence_run.hpp"
#include "domain/structure/game_state.hpp"
#include "ffi/arguments.hpp"
#include "ffi/arrays.hpp"
#include "ffi/errors.hpp"
#include "ffi/function.hpp"
#include "ffi/game_result.hpp"
#include "ffi/instance.hpp"
#include "ffi/optimizers.hpp"
#include "ffi/repr.hpp"
#include "optimizers/core/optimizer.hpp"
#include "math/simplex_check.hpp"

namespace kestrane::ffi {

namespace {

/// The items of `state`, borrowed from it, when it is a tuple of exactly N
/// items; anything else: TypeError "<owner> state must be a tuple (x, y),
/// not 'list'" (or "not a tuple of 3 items").
template <std::size_t N>
std::array<PyObject*, N> state_items(PyObject* state, const char* owner,
                                     const std::array<const char*, N>& names) {
  const bool is_tuple = PyTuple_Check(state);
  if (is_tuple && PyTuple_GET_SIZE(state) == static_cast<Py_ssize_t>(N)) {
    std::array<PyObject*, N> items{};
    for (std::size_t i = 0; i < N; ++i) {
      items[i] = PyTuple_GET_ITEM(state, static_cast<Py_ssize_t>(i));
    }
    return items;
  }
  std::string message = std::string(owner) + " state must be a tuple (";
  for (std::size_t i = 0; i < N; ++i) message.append(i == 0 ? "" : ", ").append(names[i]);
  message += "), not ";
  if (is_tuple) {
    message.append("a tuple of ").append(std::to_string(PyTuple_GET_SIZE(state))).append(" items");
  } else {
    message.append("'").append(type_name(state)).append("'");
  }
  raise_error(PyExc_TypeError, message.c_str());
}

/// A copy of a one-dimensional float64 array (TypeError naming `name` for
/// anything else). With `nonempty`, an empty array is a ValueError: no
/// instance of the owner can hold an empty vector there.
Vector vector_from(PyObject* object, const char* name, bool nonempty) {
  Vector values = convert_vector(object, name).copy();
  if (nonempty && values.size() == 0) raise_value_error(std::string(name) + " must not be empty");
  return values;
}

/// Refuses (ValueError) a vector that no run leaves as a strategy, or as a
/// hat of the optimizers that keep them on the simplex: an entry that is not
/// finite, or entries that the simplex check would refuse (one below 0, or a
/// sum off 1 by the check's tolerance or more).
void require_on_simplex(const Vector& v, const char* name) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!std::isfinite(v[i])) {
      raise_value_error(std::string(name) + " must be finite, not " + float_text(v[i]) +
                        " at entry " + std::to_string(i));
    }
  }
  if (!lies_on_simplex(v.span())) {
    raise_value_error(std::string(name) +
                      " must lie on the simplex: entries of at least 0 that sum to 1 within " +
                      float_text(kSimplexTolerance));
  }
}

/// Refuses (ValueError) a strategy without `length` entries, one per `per`
/// (row or column) of the matrix.
void require_length(const Vector& v, const char* name, std::size_t length, const char* per) {
  if (v.size() != length) {
    raise_value_error(std::string(name) + " must have " + std::to_string(length) +
                      " entries, one per " + per + " of the matrix, not " +
                      std::to_string(v.size()));
  }
}

/// A new tuple of the given objects.
template <class... Items>
OwnedRef tuple_of(const Items&... items) {
  return raise_if_null(PyTuple_Pack(sizeof...(Items), items.get()...));
}

OwnedRef attribute(PyObject* object, const char* name) {
  return raise_if_null(PyObject_GetAttrString(object, name));
}

PyObject* type_of(PyObject* object) noexcept {
  return reinterpret_cast<PyObject*>(Py_TYPE(object));
}

// ---------------------------------------------------------------------------
// Optimizer

/// The cheapest dim a kind's static method accepts: the gradient sums may
/// be empty (dim 0), a projected uniform vector may not.
template <OptimizerRecord Record>
constexpr std::uint64_t smallest_dim = keeps_hats<Record> ? 1 : 0;

}  // namespace

OwnedRef optimizer_reduce(PyObject* self) {
  const SharedBorrow<Optimizer> optimizer(self);
  return std::visit(
      [&](const auto& record) {
        using Record = std::decay_t<decltype(record)>;
        OwnedRef maker = attribute(type_of(self), kind_names(record).static_method);
        OwnedRef args = raise_if_null(Py_BuildValue(
            "(dK)", record.eta.x, static_cast<unsigned long long>(smallest_dim<Record>)));
        OwnedRef state =
            tuple_of(copy_to_array(x_side(record).span()), copy_to_array(y_side(record).span()));
        return tuple_of(maker, args, state);
      },
      *optimizer);
}

OwnedRef optimizer_setstate(PyObject* self, PyObject* state) {
  const ExclusiveBorrow<Optimizer> optimizer(self, runtime_error_on_conflict);
  std::visit(
      [&](auto& record) {
        using Record = std::decay_t<decltype(record)>;
        constexpr const char* x_name = x_side_name<Record>;
        constexpr const char* y_name = y_side_name<Record>;
        const auto items = state_items<2>(state, "Optimizer", {x_name, y_name});
        // Both converted and checked before either is stored: a refusal changes nothing.
        constexpr bool nonempty = smallest_dim<Record> != 0;
        Vector x = vector_from(items[0], x_name, nonempty);
        Vector y = vector_from(items[1], y_name, nonempty);
        /* The hats are projections, or checked on the simplex before they
           are stored, and the next step reads them as distributions. The
           gradient sums are any reals: a step weighs them through exp
           after shifting by their largest exponent, and checks the
           strategies it makes before storing them, so no value of a sum
           can leave a strategy off the simplex. Infinite sums come from
           steps on huge payoffs and still give distributions; a NaN one,
           from a NaN payoff, makes the next step fail as that run did. */
        if constexpr (keeps_hats<Record>) {
          require_on_simplex(x, x_name);
          require_on_simplex(y, y_name);
        }
        x_side(record) = std::move(x);
        y_side(record) = std::move(y);
      },
      *optimizer);
  return OwnedRef::borrow(Py_None);
}

namespace {

// ---------------------------------------------------------------------------
// GameState

/// GameState.__reduce__(): (GameState, ([1.0], [1.0], a), (x, y)). The
/// constructor copies `a` exactly; the strategies come back through
/// __setstate__, since the constructor would project them.
OwnedRef game_state_reduce(PyObject* self) {
  OwnedRef x, y, a;
  {
    const SharedBorrow<GameState> state(self);
    x = copy_to_array(state->x.span());
    y = copy_to_array(state->y.span());
    a = copy_to_array(state->a);
  }
  const Vector one{1.0};
  OwnedRef args = tuple_of(copy_to_array(one.span()), copy_to_array(one.span()), a);
  return tuple_of(OwnedRef::borrow(type_of(self)), args, tuple_of(x, y));
}

/// GameState.__setstate__((x, y)): the strategies, stored exactly as given
/// (not projected) once they fit the matrix and lie on the simplex within
/// the check's tolerance. None.
OwnedRef game_state_setstate(PyObject* self, PyObject* state) {
  const auto items = state_items<2>(state, "GameState", {"x", "y"});
  Vector x = vector_from(items[0], "x", true);
  Vector y = vector_from(items[1], "y", true);
  const ExclusiveBorrow<GameState> game(self, runtime_error_on_conflict);
  require_length(x, "x", game->a.rows(), "row");
  require_length(y, "y", game->a.cols(), "column");
  require_on_simplex(x, "x");
  require_on_simplex(y, "y");
  game->x = std::move(x);
  game->y = std::move(y);
  return OwnedRef::borrow(Py_None);
}

// ---------------------------------------------------------------------------
// GameResult

constexpr auto kGameResultFromArrays = describe(
    "_from_arrays", EntryKind::StaticMethod,
    std::tuple{parameter<convert_matrix>("x_history"), parameter<convert_matrix>("y_history"),
               parameter<convert_vector>("gaps_history")});

/// GameResult._from_arrays(x_history, y_history, gaps_history): a new
/// GameResult holding copies; the three must have the same number of rows.
OwnedRef game_result_from_arrays(const MatrixArgument& x_history,
                                 const MatrixArgument& y_history,
                                 const VectorArgument& gaps_history) {
  GameResult result{x_history.copy(), y_history.copy(), gaps_history.copy()};
  const std::size_t rows = result.gaps_history.size();
  if (result.x_history.rows() != rows || result.y_history.rows() != rows) {
    raise_value_error("x_history, y_history and gaps_history must have the same number of rows, "
                      "not " + std::to_string(result.x_history.rows()) + ", " +
                      std::to_string(result.y_history.rows()) + " and " + std::to_string(rows));
  }
  return wrap_game_result(std::move(result));
}

}  // namespace

void raise_value_error(const std::string& message) {
  raise_error(PyExc_ValueError, message.c_str());
}

OwnedRef reduction_from_arrays(PyObject* self, std::span<const char* const> attributes) {
  OwnedRef arrays = raise_if_null(PyTuple_New(static_cast<Py_ssize_t>(attributes.size())));
  Py_ssize_t i = 0;
  for (const char* name : attributes) {
    /* PyTuple_SET_ITEM steals the reference; a tuple freed half filled skips
       the NULL slots. */
    PyTuple_SET_ITEM(arrays.get(), i++, attribute(self, name).release());
  }
  return tuple_of(attribute(type_of(self), "_from_arrays"), arrays);
}

PyMethodDef game_state_pickle_methods[] = {
    method_entry<kReduce, &game_state_reduce>(),
    method_entry<kSetstate, &game_state_setstate>(),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef game_result_pickle_methods[] = {
    method_entry<kReduce, &reduce_from_arrays<kGameResultFromArrays>>(),
    method_entry<kGameResultFromArrays, &game_result_from_arrays>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestrane::ffi
