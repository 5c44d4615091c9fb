"""Studies advance several samples together; every sample must still be the lone run of its game.

Perturbations far below the base's entries vanish when the base is added, so
every sample of such a study plays the base game itself, and its metric must
be, bit for bit, the metric of one Experiment run on the base (or the study
must fail with that run's own failure). Bases cover the three dynamics,
square and rectangular games, optimizers built for the game and with dim 1,
games that converge and games that do not, games that run in lanes and the
smallest that does not, and games with NaN, infinite or overflowing entries.
The reference's GameState projects its uniform start onto the simplex, which
leaves 1/n unchanged only for some n, so the shapes keep to those; the C++
tests compare lanes with lone runs at every size the lanes take."""

from __future__ import annotations

import math
import os
import platform
from typing import Callable

import numpy as np
import pytest

import kestrane
from study_support import OPTIMIZER_FACTORIES, metric_of, panic_message, uniform_run

def lanes_can_run() -> bool:
    """Whether small games' studies run in lanes here: on x86-64 with AVX2 and
    FMA, unless KESTRANE_CPU names the baseline path."""
    if platform.machine() not in ("x86_64", "AMD64") or os.environ.get("KESTRANE_CPU") == "baseline":
        return False
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as info:
            flags = next((line.split(":", 1)[1].split() for line in info if line.startswith("flags")), [])
    except OSError:
        return False
    return {"avx2", "fma"} <= set(flags)


pytestmark = pytest.mark.skipif(not lanes_can_run(), reason="the lanes do not run on this machine")

VANISHING = 1e-300  # below half an ulp of every finite base entry here: base + draw == base
STEPS = 300
SAMPLES = 21  # two full groups of lanes and a partial one, over both workers
CUTOFF = 0.5  # a tail of exactly half the history: the same rows in Python as in the module


def games() -> list[tuple[str, np.ndarray]]:
    rng = np.random.default_rng(1216)
    pure = np.array([[-3.0, 3.0], [-2.0, 4.0]])  # a saddle point: the runs converge
    return [
        ("2x2", rng.uniform(-1, 1, (2, 2))),
        ("2x2_pure", pure),
        ("1x1", np.array([[0.5]])),
        ("1x4", rng.uniform(-1, 1, (1, 4))),
        ("3x2", rng.uniform(-1, 1, (3, 2))),
        ("8x8", rng.uniform(-1, 1, (8, 8))),
        ("4x8", rng.uniform(-1, 1, (4, 8))),
        ("16x16", rng.uniform(-1, 1, (16, 16))),
        ("nan", np.array([[math.nan, 1.0], [0.5, 0.25]])),
        ("inf", np.array([[math.inf, 1.0], [0.5, 0.25]])),
        ("huge", np.array([[1.5e308, -1.5e308], [-1.5e308, 1.5e308]])),
    ]


def lone_outcome(base: np.ndarray, make_optimizer: Callable[[], kestrane.Optimizer], metric: str) -> tuple[str, object]:
    """The metric of one Experiment run, or its failure; on an optimizer of its
    own, since a run changes the optimizer it is given."""
    try:
        gaps = uniform_run(base, make_optimizer(), STEPS).gaps_history
    except BaseException as error:  # noqa: BLE001 - the panic exception is what a failed run raises
        if isinstance(error, (Exception, KeyboardInterrupt)):
            raise
        return ("panic", error.args)
    return ("ok", repr(metric_of(gaps, metric, CUTOFF)))


@pytest.mark.parametrize("kind", OPTIMIZER_FACTORIES)
@pytest.mark.parametrize("eta", [0.1, 1.5])
@pytest.mark.parametrize(("name", "base"), games(), ids=[name for name, _ in games()])
def test_every_sample_is_the_lone_run_of_its_game(kind: str, eta: float, name: str, base: np.ndarray) -> None:
    rows, cols = base.shape
    dims = [1] if rows != cols else [1, rows]
    for dim in dims:
        optimizer = OPTIMIZER_FACTORIES[kind](eta, dim)
        expected = lone_outcome(base, lambda: OPTIMIZER_FACTORIES[kind](eta, dim), "max_last")
        if expected[0] == "panic":
            message = panic_message(
                lambda: kestrane.scattered_exploration(base, optimizer, SAMPLES, STEPS, 0.0, VANISHING, "max", "max_last", CUTOFF)
            )
            assert (message,) == expected[1]
            continue
        out = kestrane.scattered_exploration(base, optimizer, SAMPLES, STEPS, 0.0, VANISHING, "max", "max_last", CUTOFF)
        assert [repr(m) for m in out.metrics.tolist()] == [expected[1]] * SAMPLES, (dim, name)


def test_fixtures_reach_converging_and_failing_runs() -> None:
    """The table above must hold runs that converge early and runs that fail alone."""
    converged = uniform_run(games()[1][1], kestrane.Optimizer.ogda(0.1, 2), STEPS).gaps_history
    assert converged[-1] < 1e-8 and converged[0] >= 1e-8
    nan_game = dict(games())["nan"]
    assert lone_outcome(nan_game, lambda: kestrane.Optimizer.omwuoomd(1.5, 2), "max_last")[0] == "panic"


@pytest.mark.parametrize("kind", OPTIMIZER_FACTORIES)
def test_concentric_rings_are_lone_runs_too(kind: str) -> None:
    base = np.random.default_rng(5).uniform(-1, 1, (3, 4))
    optimizer = OPTIMIZER_FACTORIES[kind](0.2, 1)
    expected = lone_outcome(base, lambda: OPTIMIZER_FACTORIES[kind](0.2, 1), "max_last")
    assert expected[0] == "ok"
    # Both rings, [0, VANISHING / 2) and [VANISHING / 2, VANISHING), vanish.
    out = kestrane.concentric_exploration(base, optimizer, 18, STEPS, 0.0, VANISHING, 2, "max_last", CUTOFF)
    assert out.metrics.shape == (2, 9)
    assert [repr(m) for m in out.metrics.ravel().tolist()] == [expected[1]] * 18
