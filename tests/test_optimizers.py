"""Optimizer construction: the three static methods and the standalone classes, the
conversion of eta and dim, and the failures of construction."""

from __future__ import annotations

from fractions import Fraction
from typing import Any, Callable

import numpy as np
import pytest

import kestrane

STATIC = {
    "ogda": kestrane.Optimizer.ogda,
    "omwuoomd": kestrane.Optimizer.omwuoomd,
    "omwuoftrl": kestrane.Optimizer.omwuoftrl,
}
STANDALONE = {"Ogda": kestrane.Ogda, "OmwuOomd": kestrane.OmwuOomd, "OmwuOftrl": kestrane.OmwuOftrl}
ALL = {**STATIC, **STANDALONE}


def histories(optimizer: kestrane.Optimizer, steps: int = 3) -> tuple[np.ndarray, ...]:
    state = kestrane.GameState(np.array([0.5, 0.5]), np.array([0.5, 0.5]), np.array([[2.0, 0.0], [0.0, 1.0]]))
    result = kestrane.Experiment(state, optimizer, steps).run_experiment_until_convergence_in_place()
    return result.x_history, result.y_history, result.gaps_history


@pytest.mark.parametrize("name", ALL)
def test_construction_by_position_and_keyword(name: str) -> None:
    make = ALL[name]
    expected = kestrane.Optimizer if name in STATIC else STANDALONE[name]
    assert type(make(0.1, 2)) is expected
    assert type(make(dim=2, eta=0.1)) is expected


@pytest.mark.parametrize("name", STATIC)
@pytest.mark.parametrize("eta", [1, np.float32(1.0), Fraction(1, 1), True])
def test_eta_goes_through_float_conversion(name: str, eta: Any) -> None:
    reference = histories(STATIC[name](1.0, 2))
    for got, want in zip(histories(STATIC[name](eta, 2)), reference):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("eta", [-0.5, 0.0, float("nan"), float("inf")])
def test_any_eta_is_accepted_at_construction(eta: float) -> None:
    for make in ALL.values():
        make(eta, 2)


@pytest.mark.parametrize("dim", [np.int64(2), np.uint8(2)])
def test_dim_accepts_index_objects(dim: Any) -> None:
    for make in ALL.values():
        make(0.1, dim)


@pytest.mark.parametrize(
    ("eta", "dim", "error", "message"),
    [
        ("a", 2, TypeError, r"^argument 'eta': must be real number, not str$"),
        (None, 2, TypeError, r"^argument 'eta': "),
        (0.1, "3", TypeError, r"^argument 'dim': 'str' object cannot be interpreted as an integer$"),
        (0.1, 1.0, TypeError, r"^argument 'dim': "),
        (0.1, -1, OverflowError, r"^(?!argument)"),
        (0.1, 2**64, OverflowError, r"^(?!argument)"),
        ("a", "3", TypeError, r"^argument 'eta': "),  # eta is converted first
    ],
)
@pytest.mark.parametrize("name", ALL)
def test_conversion_errors(name: str, eta: Any, dim: Any, error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        ALL[name](eta, dim)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: kestrane.Optimizer.ogda(0.1), r"^ogda\(\) missing 1 required positional argument: 'dim'$"),
        (lambda: kestrane.Optimizer.omwuoftrl(0.1, 2, 3), r"^omwuoftrl\(\) takes 2 positional arguments but 3 were given$"),
        (lambda: kestrane.Optimizer.omwuoomd(0.1, 2, eta=1), r"^omwuoomd\(\) got multiple values for argument 'eta'$"),
        (lambda: kestrane.Optimizer.ogda(0.1, 2, step=1), r"^ogda\(\) got an unexpected keyword argument 'step'$"),
        (lambda: kestrane.Ogda(), r"^Ogda.__new__\(\) missing 2 required positional arguments: 'eta' and 'dim'$"),
        (lambda: kestrane.OmwuOftrl(0.1, 2, 3), r"^OmwuOftrl.__new__\(\) takes 2 positional arguments but 3 were given$"),
    ],
)
def test_arity_errors(call: Callable[[], object], message: str) -> None:
    with pytest.raises(TypeError, match=message):
        call()


@pytest.mark.parametrize("name", ["ogda", "omwuoomd", "Ogda", "OmwuOomd"])
def test_dim_zero_fails_for_the_projected_kinds(name: str) -> None:
    with pytest.raises(BaseException) as caught:
        ALL[name](0.1, 0)
    assert not isinstance(caught.value, Exception)
    assert caught.value.args == ("Issue computing theta",)


@pytest.mark.parametrize("name", ["omwuoftrl", "OmwuOftrl"])
def test_dim_zero_is_accepted_for_oftrl(name: str) -> None:
    ALL[name](0.1, 0)


@pytest.mark.parametrize("name", ALL)
def test_unallocatable_dim_raises_memory_error(name: str) -> None:
    with pytest.raises(MemoryError):
        ALL[name](0.1, 2**62)
    assert ALL[name](0.1, 2) is not None  # the interpreter goes on
