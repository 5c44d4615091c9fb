"""Helpers shared by the study tests: the panic exception, reference runs through
Experiment, and the metrics of a gap history computed in Python."""

from __future__ import annotations

import math
from typing import Callable

import numpy as np
import pytest

import kestrane

OPTIMIZER_FACTORIES = {
    "ogda": kestrane.Optimizer.ogda,
    "omwuoomd": kestrane.Optimizer.omwuoomd,
    "omwuoftrl": kestrane.Optimizer.omwuoftrl,
}


def panic_message(call: Callable[[], object]) -> str:
    """Runs `call`, which must fail with the panic exception, and returns its message."""
    with pytest.raises(BaseException) as caught:
        try:
            call()
        except Exception:  # noqa: BLE001 - the panic must not land here
            pytest.fail("an ordinary exception, not the panic exception, was raised")
    assert type(caught.value).__bases__ == (BaseException,), repr(caught.value)
    (message,) = caught.value.args
    assert isinstance(message, str)
    return message


def outcome(call: Callable[[], list[kestrane.GameResult]]) -> tuple[str, object]:
    """("ok", histories of every result) or ("panic", message): two ways of making
    the same runs can be compared whichever way they end."""
    try:
        results = call()
    except (Exception, KeyboardInterrupt):
        raise
    except BaseException as error:  # the panic exception
        return ("panic", error.args)
    return ("ok", [histories(result) for result in results])


def histories(result: kestrane.GameResult) -> tuple[str, ...]:
    """The three histories as exact texts (repr keeps every bit, and NaN == NaN as text)."""
    return tuple(repr(h.tolist()) for h in (result.x_history, result.y_history, result.gaps_history))


def uniform_run(matrix: np.ndarray, optimizer: kestrane.Optimizer, num_steps: int) -> kestrane.GameResult:
    """A run on `matrix` from the uniform strategies of both players, through Experiment."""
    rows, cols = matrix.shape
    state = kestrane.GameState(np.full(rows, 1.0 / rows), np.full(cols, 1.0 / cols), np.array(matrix, dtype=np.float64))
    return kestrane.Experiment(state, optimizer, num_steps).run_experiment_until_convergence_in_place()


def tail(gaps: np.ndarray, cutoff: float) -> np.ndarray:
    start = int(len(gaps) * (1.0 - cutoff))
    return gaps[start:]


def metric_of(gaps: np.ndarray, name: str, cutoff: float) -> float:
    """The metric of one gap history, as the studies define it."""
    name = name.lower()
    if name.startswith("max_last"):
        part = tail(gaps, cutoff)
        return float(part.max()) if len(part) else -math.inf
    if name.startswith("var_last"):
        part = tail(gaps, cutoff)
        n = len(part)
        if n == 0:
            return 0.0
        mean = sum(part) / n
        return float(sum((g - mean) * (g - mean) / n for g in part))
    assert name == "total_var"
    return float(np.abs(np.diff(gaps)).sum()) if len(gaps) >= 2 else 0.0
