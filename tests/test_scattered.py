"""scattered_exploration and PyScatteredOutput: argument order and refusals, the
magnitude range, norms per norm kind, metrics against reference runs, and the
arrays that the result object holds."""

from __future__ import annotations

import gc
import math
import re
from typing import Any

import numpy as np
import pytest

import kestrane
from study_support import OPTIMIZER_FACTORIES, metric_of, panic_message, uniform_run

BASE = np.array([[0.6, -0.3], [-0.2, 0.4]])
PARAMETERS = [
    "a_delta",
    "optimizer",
    "num_exploration",
    "num_steps",
    "inner_radius",
    "outer_radius",
    "norm_str",
    "metric_method",
    "cutoff",
]


def arguments(**changes: Any) -> dict[str, Any]:
    values: dict[str, Any] = {
        "a_delta": BASE,
        "optimizer": kestrane.Optimizer.ogda(0.1, 2),
        "num_exploration": 3,
        "num_steps": 5,
        "inner_radius": 0.0,
        "outer_radius": 0.1,
        "norm_str": "max",
        "metric_method": "max_last",
    }
    values.update(changes)
    return values


def explore(**changes: Any) -> kestrane.PyScatteredOutput:
    return kestrane.scattered_exploration(**arguments(**changes))


# (parameter, refused value, exception, message pattern). Every later parameter is
# given an unconvertible object as well: the first parameter in signature order wins.
CONVERSION_FAILURES = [
    ("a_delta", [[1.0, 0.0], [0.0, 1.0]], TypeError, r"^argument 'a_delta': 'list' object cannot be converted to '"),
    ("a_delta", np.eye(2, dtype=np.int64), TypeError, r"^argument 'a_delta': 'ndarray' object cannot be converted to '"),
    ("a_delta", np.eye(2, dtype=np.float32), TypeError, r"^argument 'a_delta': "),
    ("a_delta", np.ones(2), TypeError, r"^argument 'a_delta': "),
    ("optimizer", kestrane.Ogda(0.1, 2), TypeError, r"^argument 'optimizer': 'Ogda' object cannot be converted to 'Optimizer'$"),
    ("num_exploration", -1, OverflowError, r"^(?!argument)"),
    ("num_exploration", 1.5, TypeError, r"^argument 'num_exploration': "),
    ("num_steps", 2**64, OverflowError, r"^(?!argument)"),
    ("inner_radius", "0", TypeError, r"^argument 'inner_radius': "),
    ("outer_radius", None, TypeError, r"^argument 'outer_radius': "),
    ("norm_str", b"max", TypeError, r"^argument 'norm_str': "),
    ("metric_method", 3, TypeError, r"^argument 'metric_method': "),
    ("cutoff", "0.1", TypeError, r"^argument 'cutoff': "),
]


@pytest.mark.parametrize(("name", "value", "error", "pattern"), CONVERSION_FAILURES)
def test_first_unconvertible_argument_in_signature_order_is_reported(name: str, value: Any, error: type[BaseException], pattern: str) -> None:
    later = {later_name: object() for later_name in PARAMETERS[PARAMETERS.index(name) + 1 :]}
    with pytest.raises(error, match=pattern):
        explore(**{name: value}, **later)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: kestrane.scattered_exploration(*list(arguments().values())[:7]), "scattered_exploration() missing 1 required positional argument: 'metric_method'"),
        (lambda: kestrane.scattered_exploration(*arguments().values(), 0.1, 0.2), "scattered_exploration() takes from 8 to 9 positional arguments but 10 were given"),
        (lambda: explore(seed=1), "scattered_exploration() got an unexpected keyword argument 'seed'"),
    ],
)
def test_arity_errors(call: Any, message: str) -> None:
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_accepts_positional_keywords_and_numpy_scalars() -> None:
    out = kestrane.scattered_exploration(BASE, kestrane.Optimizer.ogda(0.1, 2), np.uint8(4), 3, 0, np.float32(0.5), "max", metric_method="total_var", cutoff=1)
    assert out.norms.shape == out.metrics.shape == (4,)


# Names are checked after conversion, the metric first, before the magnitude range
# and before the base matrix is used: these calls would otherwise panic.
@pytest.mark.parametrize(
    ("norm_str", "metric_method", "message"),
    [
        ("max", "mean", "Unknown metric method: mean"),
        ("l2", " max_last", "Unknown metric method:  max_last"),
        ("l2", "Max_Last ", "Unknown metric method: Max_Last "),
        ("l2", "max_last", "Unknown norm type. Use 'max', 'infinity', or 'frobenius'"),
        (" max", "MAX_LAST", "Unknown norm type. Use 'max', 'infinity', or 'frobenius'"),
        # A lone surrogate is a valid str that names nothing.
        ("max", "max_last\ud800", "Unknown metric method: max_last\ud800"),
        ("max\ud800", "max_last", "Unknown norm type. Use 'max', 'infinity', or 'frobenius'"),
    ],
)
def test_unknown_names_raise_value_error_metric_first(norm_str: str, metric_method: str, message: str) -> None:
    for a_delta in (BASE, np.zeros((0, 2))):
        with pytest.raises(ValueError) as caught:
            explore(a_delta=a_delta, inner_radius=1.0, outer_radius=1.0, norm_str=norm_str, metric_method=metric_method)
        assert type(caught.value) is ValueError
        assert str(caught.value) == message


# (changes, message pattern); each row is tried without samples as well, where the
# check still comes first, except the metric failure which needs a run.
PANICS = [
    ({"inner_radius": 0.5, "outer_radius": 0.5}, r"EmptyRange$"),
    ({"inner_radius": 1.0, "outer_radius": 0.5}, r"EmptyRange$"),
    ({"inner_radius": math.nan}, r"EmptyRange$"),
    ({"outer_radius": math.nan}, r"EmptyRange$"),
    ({"inner_radius": -1e308, "outer_radius": 1e308}, r"NonFinite$"),
    ({"a_delta": np.zeros((0, 2)), "inner_radius": 0.5, "outer_radius": 0.5}, r"EmptyRange$"),
    ({"a_delta": np.zeros((0, 2))}, r'^unable to build x: "'),
    ({"a_delta": np.zeros((2, 0))}, r'^unable to build y: "'),
]


@pytest.mark.parametrize(("changes", "pattern"), PANICS)
@pytest.mark.parametrize("num_exploration", [0, 3])
def test_internal_failures_raise_the_panic_exception(changes: dict[str, Any], pattern: str, num_exploration: int) -> None:
    message = panic_message(lambda: explore(num_exploration=num_exploration, **changes))
    assert re.search(pattern, message), message


def test_negative_cutoff_beyond_the_history_is_a_panic() -> None:
    # Two gaps per run: the tail would start at entry 3.
    panic_message(lambda: explore(num_steps=2, cutoff=-0.5))


def test_a_run_failure_wins_over_a_metric_failure() -> None:
    """Huge perturbations overflow some runs; the others end, and then the metric's
    negative cutoff fails. Runs come before metrics: the run failure is the one reported."""
    for _ in range(10):
        message = panic_message(lambda: kestrane.scattered_exploration(
            np.zeros((1, 2)), kestrane.Optimizer.omwuoomd(1.1, 1), 200, 2, 0.9e308, 1.7e308, "max", "max_last", -0.5))
        assert re.match(r"[xy] doesn't lie on the simplex: ", message), message


def test_no_samples_give_empty_arrays() -> None:
    out = explore(num_exploration=0)
    for array in (out.norms, out.metrics):
        assert array.shape == (0,) and array.dtype == np.float64
    assert out.norms is not out.metrics


# (base, norm name, inner, outer, lowest, highest): where every norm must lie. On a
# 2 x 3 base "infinity" sums three entries and "frobenius" six squares.
NORM_BOUNDS = [
    (np.zeros((2, 3)), "max", 0.2, 0.5, 0.2, 0.5),
    (np.zeros((2, 3)), "Infinity", 0.2, 0.5, 3 * 0.2, 3 * 0.5),
    (np.zeros((2, 3)), "FROBENIUS", 0.2, 0.5, math.sqrt(6) * 0.2, math.sqrt(6) * 0.5),
    (np.zeros((3, 2)), "infinity", 0.2, 0.5, 2 * 0.2, 2 * 0.5),
    (np.zeros((2, 3)), "max", -0.5, 0.5, 0.0, 0.5),
    (np.full((1, 1), 7.0), "max", 0.0, 1e-3, 0.0, 1e-3),
]


@pytest.mark.parametrize(("base", "norm_str", "inner", "outer", "lowest", "highest"), NORM_BOUNDS)
def test_norms_lie_within_the_bounds_of_their_kind(base: np.ndarray, norm_str: str, inner: float, outer: float, lowest: float, highest: float) -> None:
    # No steps: the dimension of the optimizer never meets the game.
    out = explore(a_delta=base, num_exploration=300, num_steps=0, inner_radius=inner, outer_radius=outer, norm_str=norm_str)
    assert out.norms.shape == (300,)
    assert np.all(out.norms >= lowest - 1e-12) and np.all(out.norms <= highest + 1e-12)
    # Spread over the range, not one value.
    assert out.norms.max() - out.norms.min() > (highest - lowest) / 4


@pytest.mark.parametrize(("metric_method", "expected"), [("max_last", -math.inf), ("var_last", 0.0), ("total_var", 0.0)])
def test_metrics_of_runs_without_steps(metric_method: str, expected: float) -> None:
    out = explore(num_steps=0, metric_method=metric_method)
    assert out.metrics.tolist() == [expected] * 3


@pytest.mark.parametrize("kind", OPTIMIZER_FACTORIES)
@pytest.mark.parametrize(
    ("metric_method", "cutoff"),
    [("max_last", None), ("MAX_LAST_10", None), ("var_last", None), ("var_last_10", 0.5), ("max_last", 0.5), ("total_var", 0.3)],
)
def test_metrics_match_a_reference_run_on_the_base_matrix(kind: str, metric_method: str, cutoff: float | None) -> None:
    """With perturbations of at most 1e-13 every sample runs the base game. The
    study's optimizer has already been used: each sample starts from a reset
    copy, like a fresh optimizer. The base is a strided view of a larger array."""
    factory = OPTIMIZER_FACTORIES[kind]
    used = factory(0.1, 2)
    uniform_run(BASE, used, 7)
    storage = np.zeros((4, 4))
    storage[::2, ::-2] = BASE
    a_delta = storage[::2, ::-2]
    extra = {} if cutoff is None else {"cutoff": cutoff}
    out = explore(a_delta=a_delta, optimizer=used, num_exploration=6, num_steps=40, inner_radius=0.0, outer_radius=1e-13, metric_method=metric_method, **extra)
    gaps = uniform_run(BASE, factory(0.1, 2), 40).gaps_history
    expected = metric_of(gaps, metric_method, 0.1 if cutoff is None else cutoff)
    np.testing.assert_allclose(out.metrics, np.full(6, expected), rtol=1e-6, atol=1e-9)
    assert np.all(out.norms < 1e-13)


def test_result_holds_the_same_writable_arrays_which_outlive_it() -> None:
    out = explore(num_exploration=5)
    norms, metrics = out.norms, out.metrics
    assert out.norms is norms and out.metrics is metrics
    assert norms.dtype == metrics.dtype == np.float64 and norms.shape == metrics.shape == (5,)
    # The arrays use memory that they took over, not a copy of their own.
    assert not norms.flags.owndata and norms.base is not None
    assert norms.flags.writeable
    saved = norms.copy()
    norms[0] = -1.0
    assert out.norms[0] == -1.0
    norms[0] = saved[0]
    del out, metrics
    gc.collect()
    np.testing.assert_array_equal(norms, saved)


@pytest.mark.parametrize("attribute", ["norms", "metrics"])
def test_attributes_are_read_only(attribute: str) -> None:
    out = explore(num_exploration=1)
    with pytest.raises(AttributeError):
        setattr(out, attribute, np.zeros(1))
    with pytest.raises(AttributeError):
        delattr(out, attribute)


def test_base_and_optimizer_are_unchanged() -> None:
    a_delta = BASE.copy()
    optimizer, twin = kestrane.Optimizer.omwuoomd(0.1, 2), kestrane.Optimizer.omwuoomd(0.1, 2)
    uniform_run(BASE, optimizer, 3)
    uniform_run(BASE, twin, 3)
    explore(a_delta=a_delta, optimizer=optimizer, num_exploration=4, num_steps=20, outer_radius=0.5)
    np.testing.assert_array_equal(a_delta, BASE)
    # Equal runs afterwards: the study changed nothing in the caller's optimizer.
    after, twin_after = uniform_run(BASE, optimizer, 5), uniform_run(BASE, twin, 5)
    for name in ("x_history", "y_history", "gaps_history"):
        np.testing.assert_array_equal(getattr(after, name), getattr(twin_after, name))


def test_two_calls_draw_different_perturbations() -> None:
    first, second = explore(num_exploration=8), explore(num_exploration=8)
    assert not np.array_equal(first.norms, second.norms)
