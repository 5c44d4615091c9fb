"""neighborhood_exploration: argument refusals, runs against Experiment runs from
(0.5, 0.5) on the (normalised) matrices, result order, failures, and the pool size."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from typing import Any, Callable

import numpy as np
import pytest

import kestrane
from study_support import OPTIMIZER_FACTORIES, histories, outcome, panic_message, uniform_run

PARAMETERS = ["matrices", "optimizer", "num_steps", "normalize_matrix"]
STACK = np.array(
    [
        [[1.0, 2.0], [3.0, 5.0]],
        [[0.6, -0.3], [-0.2, 0.4]],
        [[0.0, 1.0], [1.0, 0.0]],
        [[-2.0, 0.5], [1.5, -1.0]],
        [[0.3, 0.3], [0.1, 0.9]],
    ]
)


def min_max(matrix: np.ndarray) -> np.ndarray:
    low, high = np.nanmin(matrix), np.nanmax(matrix)
    with np.errstate(invalid="ignore"):  # a constant matrix gives 0/0
        return (matrix - low) / (high - low)


def warmed(kind: str) -> kestrane.Optimizer:
    """An optimizer whose internal vectors are no longer those of its construction."""
    optimizer = OPTIMIZER_FACTORIES[kind](0.1, 2)
    uniform_run(np.array([[0.2, -0.1], [0.4, 0.3]]), optimizer, 3)
    return optimizer


def reference(matrices: np.ndarray, make_optimizer: Callable[[], kestrane.Optimizer], num_steps: int, normalize: bool) -> list[kestrane.GameResult]:
    """The same runs, one Experiment per matrix from (0.5, 0.5), each with its own optimizer."""
    return [uniform_run(min_max(m) if normalize else m, make_optimizer(), num_steps) for m in matrices]


CONVERSION_FAILURES = [
    ("matrices", STACK[0], TypeError, r"^argument 'matrices': 'ndarray' object cannot be converted to '"),
    ("matrices", STACK.tolist(), TypeError, r"^argument 'matrices': 'list' object cannot be converted to '"),
    ("matrices", STACK.astype(np.int32), TypeError, r"^argument 'matrices': "),
    ("optimizer", kestrane.Ogda(0.1, 2), TypeError, r"^argument 'optimizer': 'Ogda' object cannot be converted to 'Optimizer'$"),
    ("num_steps", -1, OverflowError, r"^(?!argument)"),
    ("num_steps", "5", TypeError, r"^argument 'num_steps': "),
    ("normalize_matrix", 1, TypeError, r"^argument 'normalize_matrix': 'int' object cannot be converted to '"),
    ("normalize_matrix", None, TypeError, r"^argument 'normalize_matrix': "),
]


@pytest.mark.parametrize(("name", "value", "error", "pattern"), CONVERSION_FAILURES)
def test_first_unconvertible_argument_in_signature_order_is_reported(name: str, value: Any, error: type[BaseException], pattern: str) -> None:
    values: dict[str, Any] = {"matrices": STACK, "optimizer": kestrane.Optimizer.ogda(0.1, 2), "num_steps": 3, "normalize_matrix": False}
    values[name] = value
    for later in PARAMETERS[PARAMETERS.index(name) + 1 :]:
        values[later] = object()
    with pytest.raises(error, match=pattern):
        kestrane.neighborhood_exploration(**values)


def test_all_four_arguments_are_required() -> None:
    with pytest.raises(TypeError, match=r"^neighborhood_exploration\(\) missing 1 required positional argument: 'normalize_matrix'$"):
        kestrane.neighborhood_exploration(STACK, kestrane.Optimizer.ogda(0.1, 2), 3)


def test_empty_stack_gives_an_empty_list() -> None:
    assert kestrane.neighborhood_exploration(np.zeros((0, 2, 2)), kestrane.Optimizer.ogda(0.1, 2), 10, True) == []


@pytest.mark.parametrize("kind", OPTIMIZER_FACTORIES)
@pytest.mark.parametrize("normalize", [False, True, np.bool_(True), np.bool_(False)])
def test_runs_equal_experiment_runs_on_the_possibly_normalised_matrices(kind: str, normalize: Any) -> None:
    """Each run starts from (0.5, 0.5) with a copy of the optimizer as it stands
    (no reset), on a copy of its matrix normalised when asked; (1, 2; 3, 5)
    becomes (0, 0.25; 0.5, 1). The stack is a non-contiguous view."""
    storage = np.zeros((len(STACK) * 2, 2, 4))
    storage[::-2, :, ::2] = STACK
    matrices = storage[::-2, :, ::2]
    results = kestrane.neighborhood_exploration(matrices, warmed(kind), 25, normalize)
    assert type(results) is list and len(results) == len(STACK)
    assert all(type(r) is kestrane.GameResult for r in results)
    expected = reference(STACK, lambda: warmed(kind), 25, bool(normalize))
    assert [histories(r) for r in results] == [histories(r) for r in expected]
    for result in results:
        np.testing.assert_array_equal(result.x_history[0], [0.5, 0.5])
        np.testing.assert_array_equal(result.y_history[0], [0.5, 0.5])


def test_normalised_example_matrix() -> None:
    expected = np.array([[0.0, 0.25], [0.5, 1.0]])
    np.testing.assert_array_equal(min_max(STACK[0]), expected)
    (result,) = kestrane.neighborhood_exploration(STACK[:1], kestrane.Optimizer.ogda(0.1, 2), 10, True)
    assert histories(result) == histories(uniform_run(expected, kestrane.Optimizer.ogda(0.1, 2), 10))


# Matrices whose normalisation holds NaN: a NaN entry stays NaN, a constant matrix
# becomes all NaN. Whatever the runs then do, the study does the same.
@pytest.mark.parametrize("kind", OPTIMIZER_FACTORIES)
@pytest.mark.parametrize("matrix", [[[np.nan, 1.0], [2.0, 3.0]], [[2.0, 2.0], [2.0, 2.0]]])
def test_nan_after_normalisation_behaves_as_an_experiment_on_the_same_matrix(kind: str, matrix: list[list[float]]) -> None:
    stack = np.array([matrix])
    study = outcome(lambda: kestrane.neighborhood_exploration(stack, OPTIMIZER_FACTORIES[kind](0.1, 2), 4, True))
    single = outcome(lambda: reference(stack, lambda: OPTIMIZER_FACTORIES[kind](0.1, 2), 4, True))
    assert study == single


def test_a_matrix_that_is_not_two_by_two_fails_once_a_step_is_taken() -> None:
    stack = np.ones((1, 3, 3))
    panic_message(lambda: kestrane.neighborhood_exploration(stack, kestrane.Optimizer.ogda(0.1, 2), 1, False))
    (result,) = kestrane.neighborhood_exploration(stack, kestrane.Optimizer.ogda(0.1, 2), 0, False)
    assert result.gaps_history.shape == (0,)


def test_one_failing_matrix_fails_the_whole_call() -> None:
    stack = np.ones((4, 2, 2))
    stack[2] = np.nan
    panic_message(lambda: kestrane.neighborhood_exploration(stack, kestrane.Optimizer.ogda(0.1, 2), 2, False))


def test_inputs_are_unchanged_and_calls_repeat_exactly() -> None:
    matrices = STACK.copy()
    optimizer = warmed("omwuoftrl")
    first = kestrane.neighborhood_exploration(matrices, optimizer, 15, True)
    second = kestrane.neighborhood_exploration(matrices, optimizer, 15, True)
    np.testing.assert_array_equal(matrices, STACK)
    assert [histories(r) for r in first] == [histories(r) for r in second]
    assert histories(uniform_run(STACK[1], optimizer, 5)) == histories(uniform_run(STACK[1], warmed("omwuoftrl"), 5))



class ResizingIndex:
    """An integer whose conversion resizes `array` in place, moving its data."""

    def __init__(self, array: np.ndarray, shape: tuple[int, ...], value: int) -> None:
        self.array, self.shape, self.value = array, shape, value

    def __index__(self) -> int:
        self.array.resize(self.shape, refcheck=False)
        return self.value


def test_a_stack_resized_by_a_later_argument_is_read_as_it_is_after_conversion() -> None:
    stack = np.repeat(STACK[:1], 400, axis=0)
    results = kestrane.neighborhood_exploration(stack, kestrane.Optimizer.ogda(0.1, 2), ResizingIndex(stack, (2, 2, 2), 6), False)
    expected = kestrane.neighborhood_exploration(stack.copy(), kestrane.Optimizer.ogda(0.1, 2), 6, False)
    assert [histories(r) for r in results] == [histories(r) for r in expected]


@pytest.mark.parametrize("shape", [(8,), (2, 2)])
def test_a_stack_reshaped_by_a_later_argument_is_refused(shape: tuple[int, ...]) -> None:
    stack = np.repeat(STACK[:1], 400, axis=0)
    with pytest.raises(TypeError, match="^argument 'matrices': "):
        kestrane.neighborhood_exploration(stack, kestrane.Optimizer.ogda(0.1, 2), ResizingIndex(stack, shape, 6), False)


POOL_SCRIPT = """
import json, os, sys
import numpy as np
import kestrane

def threads():
    return len(os.listdir("/proc/self/task"))

stack = np.array(json.loads(sys.argv[1]))
before = threads()
results = kestrane.neighborhood_exploration(stack, kestrane.Optimizer.omwuoomd(0.1, 2), 40, True)
print(json.dumps({"workers": threads() - before, "gaps": [repr(r.gaps_history.tolist()) for r in results]}))
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads through /proc")
def test_pool_size_follows_kestrane_num_threads_and_results_do_not_depend_on_it() -> None:
    stack = np.concatenate([STACK] * 3)
    runs = {}
    for count in (1, 2):
        env = dict(os.environ, KESTRANE_NUM_THREADS=str(count))
        completed = subprocess.run([sys.executable, "-c", POOL_SCRIPT, json.dumps(stack.tolist())], env=env, capture_output=True, text=True, timeout=120, check=True)
        runs[count] = json.loads(completed.stdout)
        assert runs[count]["workers"] == count
    assert runs[1]["gaps"] == runs[2]["gaps"]
    here = kestrane.neighborhood_exploration(stack, kestrane.Optimizer.omwuoomd(0.1, 2), 40, True)
    assert runs[1]["gaps"] == [repr(r.gaps_history.tolist()) for r in here]
