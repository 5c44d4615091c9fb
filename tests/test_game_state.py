"""GameState: argument conversion (types, dtypes, dimensions, layouts), the projection
of the given strategies, the copy semantics of `a`, and construction failures."""

from __future__ import annotations

from typing import Any

import numpy as np
import pytest

import kestrane

X = np.array([0.5, 0.5])
A = np.array([[0.0, 1.0], [1.0, 0.0]])
VECTOR = "'ndarray[float64, ndim=1]'"
MATRIX = "'ndarray[float64, ndim=2]'"


def first_rows(state: kestrane.GameState) -> tuple[np.ndarray, np.ndarray]:
    """The stored strategies, as the first history row of a one-step run."""
    optimizer = kestrane.Optimizer.ogda(0.1, 1)  # dim 1 adapts to any game
    result = kestrane.Experiment(state, optimizer, 1).run_experiment_until_convergence_in_place()
    return result.x_history[0], result.y_history[0]


class Sub(np.ndarray):
    pass


def unaligned(values: list[float]) -> np.ndarray:
    raw = np.zeros(len(values) * 8 + 1, dtype=np.uint8)
    array = raw[1:].view(np.float64)
    array[:] = values
    assert not array.flags.aligned
    return array


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (([0.5, 0.5], [0.5, 0.5], [[1.0, 0.0], [0.0, 1.0]]), f"argument 'x': 'list' object cannot be converted to {VECTOR}"),
        ((X, X, A.astype(np.int64)), f"argument 'a': 'ndarray' object cannot be converted to {MATRIX}"),
        ((X, X.astype(np.float32), A), f"argument 'y': 'ndarray' object cannot be converted to {VECTOR}"),
        ((A, X, A), f"argument 'x': 'ndarray' object cannot be converted to {VECTOR}"),
        ((X, X, X), f"argument 'a': 'ndarray' object cannot be converted to {MATRIX}"),
        ((X, X, A.astype(">f8")), f"argument 'a': 'ndarray' object cannot be converted to {MATRIX}"),
        ((X, X, None), f"argument 'a': 'NoneType' object cannot be converted to {MATRIX}"),
        ((np.float64(0.5), X, A), f"argument 'x': 'float64' object cannot be converted to {VECTOR}"),
    ],
)
def test_conversion_errors_name_the_first_refused_argument(args: tuple[Any, ...], message: str) -> None:
    with pytest.raises(TypeError) as caught:
        kestrane.GameState(*args)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: kestrane.GameState(X, X), r"^GameState.__new__\(\) missing 1 required positional argument: 'a'$"),
        (lambda: kestrane.GameState(), r"missing 3 required positional arguments: 'x', 'y', and 'a'$"),
        (lambda: kestrane.GameState(X, X, A, A), r"^GameState.__new__\(\) takes 3 positional arguments but 4 were given$"),
        (lambda: kestrane.GameState(X, X, A, b=A), r"^GameState.__new__\(\) got an unexpected keyword argument 'b'$"),
        (lambda: kestrane.GameState(X, X, x=X), r"^GameState.__new__\(\) got multiple values for argument 'x'$"),
    ],
)
def test_arity_errors(call: Any, message: str) -> None:
    with pytest.raises(TypeError, match=message):
        call()


def test_keywords_in_any_order() -> None:
    state = kestrane.GameState(a=A, y=np.array([1.0, 0.0]), x=X)
    x, y = first_rows(state)
    np.testing.assert_array_equal(x, [0.5, 0.5])
    np.testing.assert_array_equal(y, [1.0, 0.0])


@pytest.mark.parametrize(
    ("x", "expected"),
    [
        (np.array([0.0, 9.0, 1.0, 9.0, 0.0])[::2], [0.0, 1.0, 0.0]),  # strided view
        (np.array([0.0, 0.0, 1.0])[::-1], [1.0, 0.0, 0.0]),  # negative stride
        (np.array([0.0, 1.0, 0.0]).view(Sub), [0.0, 1.0, 0.0]),  # ndarray subclass
        (unaligned([0.0, 0.0, 1.0]), [0.0, 0.0, 1.0]),  # unaligned data
        (np.array([0.2, 0.5, 0.1]), [0.2 + 1 / 15, 0.5 + 1 / 15, 0.1 + 1 / 15]),  # projected
        (np.array([3.0, 0.0, 0.0]), [1.0, 0.0, 0.0]),  # projected
    ],
)
def test_x_layouts_are_accepted_and_projected(x: np.ndarray, expected: list[float]) -> None:
    a = np.arange(6.0).reshape(3, 2)
    stored_x, stored_y = first_rows(kestrane.GameState(x, np.array([3.0, 0.0]), a))
    np.testing.assert_allclose(stored_x, expected, rtol=0, atol=1e-15)
    np.testing.assert_array_equal(stored_y, [1.0, 0.0])


@pytest.mark.parametrize(
    "a",
    [
        np.arange(6.0).reshape(2, 3),
        np.asfortranarray(np.arange(6.0).reshape(2, 3)),
        np.arange(6.0).reshape(3, 2).T,
        np.arange(12.0).reshape(4, 3)[::-2, ::1],
        np.arange(6.0).reshape(2, 3).view(Sub),
    ],
)
def test_a_layouts_are_copied_faithfully(a: np.ndarray) -> None:
    state = kestrane.GameState(X, np.array([1.0, 0.0, 0.0]), a)
    read = state.a
    assert type(read) is np.ndarray and read.dtype == np.float64
    np.testing.assert_array_equal(read, a)


def test_a_is_a_fresh_copy_on_every_read() -> None:
    given = A.copy()
    state = kestrane.GameState(X, X, given)
    first = state.a
    assert first is not state.a
    given[0, 0] = 7.0
    first[1, 1] = 9.0
    np.testing.assert_array_equal(state.a, A)
    with pytest.raises(AttributeError):
        state.a = A
    with pytest.raises(AttributeError):
        del state.a


@pytest.mark.parametrize(
    ("x", "y", "message"),
    [
        ([0.5, np.nan], [1.0], "NaN encountered"),
        ([], [1.0], "Issue computing theta"),
        ([np.inf, 0.0], [1.0], "Issue computing theta"),
        ([np.nan], [1.0], "Issue computing theta"),
        ([1.0], [np.nan, np.nan, 1.0], "NaN encountered"),
        ([1.0], [], "Issue computing theta"),
    ],
)
def test_refused_strategies_raise_the_panic(x: list[float], y: list[float], message: str) -> None:
    with pytest.raises(BaseException) as caught:
        kestrane.GameState(np.array(x, dtype=np.float64), np.array(y, dtype=np.float64), A)
    assert not isinstance(caught.value, Exception)
    assert type(caught.value).__name__ == "PanicException"
    assert caught.value.args == (message,)


def test_lengths_are_checked_at_the_first_step_only() -> None:
    state = kestrane.GameState(X, np.array([0.2, 0.3, 0.5]), A)  # y has 3 entries, a 2 columns
    experiment = kestrane.Experiment(state, kestrane.Optimizer.ogda(0.1, 1), 3)
    with pytest.raises(BaseException, match="not compatible for matrix multiplication") as caught:
        experiment.run_experiment_until_convergence_in_place()
    assert not isinstance(caught.value, Exception)
