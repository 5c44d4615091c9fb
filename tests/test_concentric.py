"""concentric_exploration and PyConcentricOutput: argument order and refusals, the
slice bounds and the share of samples per slice, the failures of a slice range,
and the metrics of every slice."""

from __future__ import annotations

import math
import re
from typing import Any

import numpy as np
import pytest

import kestrane
from study_support import panic_message, uniform_run

BASE = np.array([[0.6, -0.3], [-0.2, 0.4]])
PARAMETERS = [
    "a_delta",
    "optimizer",
    "num_exploration",
    "num_steps",
    "inner_radius",
    "outer_radius",
    "num_slices",
    "metric_method",
    "cutoff",
]


def arguments(**changes: Any) -> dict[str, Any]:
    values: dict[str, Any] = {
        "a_delta": BASE,
        "optimizer": kestrane.Optimizer.ogda(0.1, 2),
        "num_exploration": 6,
        "num_steps": 5,
        "inner_radius": 0.0,
        "outer_radius": 1.0,
        "num_slices": 3,
        "metric_method": "max_last",
    }
    values.update(changes)
    return values


def explore(**changes: Any) -> kestrane.PyConcentricOutput:
    return kestrane.concentric_exploration(**arguments(**changes))


def slice_bounds(inner: float, outer: float, num_slices: int) -> list[tuple[float, float]]:
    """The bounds as the study forms them: product rounded, then the sum."""
    width = (outer - inner) / float(num_slices)
    return [(w * width + inner, (w + 1) * width + inner) for w in range(num_slices)]


# Every later parameter gets an unconvertible object: the first in signature order wins.
CONVERSION_FAILURES = [
    ("a_delta", np.zeros((1, 2, 2)), TypeError, r"^argument 'a_delta': 'ndarray' object cannot be converted to '"),
    ("optimizer", kestrane.OmwuOomd(0.1, 2), TypeError, r"^argument 'optimizer': 'OmwuOomd' object cannot be converted to 'Optimizer'$"),
    ("num_exploration", -1, OverflowError, r"^(?!argument)"),
    ("inner_radius", [0.0], TypeError, r"^argument 'inner_radius': "),
    ("num_slices", -1, OverflowError, r"^(?!argument)"),
    ("num_slices", 2.5, TypeError, r"^argument 'num_slices': "),
    ("metric_method", None, TypeError, r"^argument 'metric_method': "),
    ("cutoff", "x", TypeError, r"^argument 'cutoff': "),
]


@pytest.mark.parametrize(("name", "value", "error", "pattern"), CONVERSION_FAILURES)
def test_first_unconvertible_argument_in_signature_order_is_reported(name: str, value: Any, error: type[BaseException], pattern: str) -> None:
    later = {later_name: object() for later_name in PARAMETERS[PARAMETERS.index(name) + 1 :]}
    with pytest.raises(error, match=pattern):
        explore(**{name: value}, **later)


def test_missing_argument_names_the_function() -> None:
    with pytest.raises(TypeError, match=r"^concentric_exploration\(\) missing 1 required positional argument: 'num_slices'$"):
        kestrane.concentric_exploration(BASE, kestrane.Optimizer.ogda(0.1, 2), 4, 5, 0.0, 1.0, metric_method="max_last")


@pytest.mark.parametrize("changes", [{}, {"num_slices": 0}, {"inner_radius": 1.0}, {"a_delta": np.zeros((0, 2))}])
def test_unknown_metric_is_reported_before_anything_else(changes: dict[str, Any]) -> None:
    with pytest.raises(ValueError, match=r"^Unknown metric method: Max-Last$"):
        explore(metric_method="Max-Last", **changes)


# (changes, message pattern): internal failures, raised as the panic exception.
PANICS = [
    ({"num_slices": 0}, r"^attempt to divide by zero$"),
    ({"num_slices": 0, "inner_radius": 1.0}, r"^attempt to divide by zero$"),
    ({"inner_radius": 1.0}, r"EmptyRange$"),
    ({"inner_radius": 2.0}, r"EmptyRange$"),
    ({"outer_radius": math.nan}, r"EmptyRange$"),
    # An infinite width makes the lower bound of slice 0 NaN.
    ({"inner_radius": -1e308, "outer_radius": 1e308}, r"EmptyRange$"),
    # Fewer samples than slices: no run, yet every slice range is validated.
    ({"num_exploration": 2, "inner_radius": 1.0}, r"EmptyRange$"),
    ({"a_delta": np.zeros((0, 2))}, r'^unable to build x: "'),
    ({"a_delta": np.zeros((2, 0))}, r'^unable to build y: "'),
    ({"a_delta": np.zeros((0, 2)), "num_exploration": 0}, r'^unable to build x: "'),
    ({"num_steps": 2, "cutoff": -0.5}, r"."),
]


@pytest.mark.parametrize(("changes", "pattern"), PANICS)
def test_internal_failures_raise_the_panic_exception(changes: dict[str, Any], pattern: str) -> None:
    message = panic_message(lambda: explore(**changes))
    assert re.search(pattern, message), message


def test_a_later_slice_whose_bounds_coincide_fails_before_any_run() -> None:
    inner = 1.0
    outer = float(np.nextafter(np.nextafter(1.0, 2.0), 2.0))  # two units in the last place above 1
    bounds = slice_bounds(inner, outer, 3)
    assert bounds[0][0] < bounds[0][1] and bounds[1][0] == bounds[1][1]
    message = panic_message(lambda: explore(inner_radius=inner, outer_radius=outer, num_slices=3))
    assert message.endswith("EmptyRange")
    # Every slice is checked before any sample runs: a base that cannot run never gets to fail.
    message = panic_message(lambda: explore(a_delta=np.zeros((0, 2)), inner_radius=inner, outer_radius=outer, num_slices=3))
    assert message.endswith("EmptyRange")


@pytest.mark.parametrize("inner_radius", [0.5, math.nan])
def test_an_empty_range_is_reported_before_a_result_too_large_to_allocate(inner_radius: float) -> None:
    message = panic_message(lambda: explore(num_exploration=2**63, num_slices=2**62, inner_radius=inner_radius, outer_radius=0.5))
    assert message.endswith("EmptyRange")


def test_a_run_failure_wins_over_a_metric_failure() -> None:
    """Huge perturbations overflow some runs; the others end, and then the metric's
    negative cutoff fails. Runs come before metrics: the run failure is the one reported."""
    for _ in range(10):
        message = panic_message(lambda: kestrane.concentric_exploration(
            np.zeros((1, 2)), kestrane.Optimizer.omwuoomd(1.1, 1), 200, 2, 0.9e308, 1.7e308, 2, "max_last", -0.5))
        assert re.match(r"[xy] doesn't lie on the simplex: ", message), message


def test_many_rings_of_one_sample_each_keep_their_rings() -> None:
    # On a zero 2 x 1 base with one step and the whole history as tail, the metric
    # (|p0 - p1| / 2) lies below the ring's upper bound.
    out = explore(a_delta=np.zeros((2, 1)), optimizer=kestrane.Optimizer.ogda(0.1, 1), num_exploration=5000, num_steps=1,
                  inner_radius=0.0, outer_radius=1.0, num_slices=5000, cutoff=1.0)
    assert out.metrics.shape == (5000, 1) and out.slice_boundaries.shape == (5000, 2)
    np.testing.assert_array_equal(out.slice_boundaries, np.array(slice_bounds(0.0, 1.0, 5000)))
    assert np.all(out.metrics[:, 0] < out.slice_boundaries[:, 1])


@pytest.mark.parametrize(
    ("inner", "outer", "num_slices", "expected"),
    [
        (0.0, 1.0, 4, [(0.0, 0.25), (0.25, 0.5), (0.5, 0.75), (0.75, 1.0)]),
        (0.1, 0.7, 3, slice_bounds(0.1, 0.7, 3)),
        (-0.3, 0.2, 1, [(-0.3, -0.3 + 0.5)]),
    ],
)
def test_slice_boundaries(inner: float, outer: float, num_slices: int, expected: list[tuple[float, float]]) -> None:
    out = explore(inner_radius=inner, outer_radius=outer, num_slices=num_slices, num_exploration=0)
    assert out.slice_boundaries.dtype == np.float64
    assert out.slice_boundaries.tolist() == [list(pair) for pair in expected]


@pytest.mark.parametrize(
    ("num_exploration", "num_slices", "shape"),
    [(10, 3, (3, 3)), (2, 3, (3, 0)), (5, 1, (1, 5)), (0, 2, (2, 0)), (9, 9, (9, 1))],
)
def test_each_slice_runs_an_equal_share_of_the_samples(num_exploration: int, num_slices: int, shape: tuple[int, int]) -> None:
    out = explore(num_exploration=num_exploration, num_slices=num_slices)
    assert out.metrics.shape == shape and out.metrics.dtype == np.float64
    assert out.slice_boundaries.shape == (num_slices, 2)


def test_row_w_holds_the_runs_of_slice_w() -> None:
    """On a 1 x 2 game of zeros the gap at the uniform strategies is half the
    distance of the two perturbation entries: below the slice's upper bound, and
    at least its lower bound whenever the two signs differ."""
    out = explore(a_delta=np.zeros((1, 2)), optimizer=kestrane.Optimizer.ogda(0.1, 1), num_exploration=160, num_steps=1, num_slices=4)
    for (low, high), row in zip(out.slice_boundaries, out.metrics):
        assert row.shape == (40,)
        assert np.all(row < high) and row.max() >= low


@pytest.mark.parametrize("metric_method", ["max_last", "var_last", "total_var"])
def test_metrics_match_a_reference_run_on_the_base_matrix(metric_method: str) -> None:
    # Perturbations of at most 1e-13: every run is the run of the base game.
    out = explore(num_exploration=4, num_steps=30, inner_radius=0.0, outer_radius=1e-13, num_slices=2, metric_method=metric_method)
    gaps = uniform_run(BASE, kestrane.Optimizer.ogda(0.1, 2), 30).gaps_history
    tail = gaps[int(30 * 0.9) :]
    expected = {"max_last": tail.max(), "var_last": np.var(tail), "total_var": np.abs(np.diff(gaps)).sum()}[metric_method]
    np.testing.assert_allclose(out.metrics, np.full((2, 2), expected), rtol=1e-6, atol=1e-9)


def test_result_holds_the_same_arrays_on_every_read() -> None:
    out = explore()
    assert out.slice_boundaries is out.slice_boundaries and out.metrics is out.metrics
    assert out.slice_boundaries.flags.writeable and out.metrics.flags.c_contiguous
    for attribute in ("slice_boundaries", "metrics"):
        with pytest.raises(AttributeError):
            setattr(out, attribute, None)


def test_base_and_optimizer_are_unchanged() -> None:
    a_delta = np.asfortranarray(BASE)
    optimizer, twin = kestrane.Optimizer.ogda(0.1, 2), kestrane.Optimizer.ogda(0.1, 2)
    explore(a_delta=a_delta, optimizer=optimizer, num_exploration=4, num_steps=20, num_slices=2)
    np.testing.assert_array_equal(a_delta, BASE)
    after, twin_after = uniform_run(BASE, optimizer, 5), uniform_run(BASE, twin, 5)
    np.testing.assert_array_equal(after.x_history, twin_after.x_history)
    np.testing.assert_array_equal(after.gaps_history, twin_after.gaps_history)


def test_a_slice_count_too_large_to_record_raises_memory_error() -> None:
    with pytest.raises(MemoryError):
        explore(num_exploration=1, num_slices=2**62)
