"""Sweeps and studies whose lanes take memory that earlier results left full of NaN: every pair is
still its lone run, bit for bit, and a study gives what it gives on fresh memory."""

from __future__ import annotations

import numpy as np
import pytest

import kestrane
import kestrane_lab as lab
from test_study_lanes import lanes_can_run

pytestmark = pytest.mark.skipif(not lanes_can_run(), reason="the lanes do not run on this machine")

# A budget whose lane gap buffers (8 doubles a step) are 2 MiB each: blocks the cache keeps.
BUDGET = 1 << 15


def bits(array: np.ndarray) -> bytes:
    return np.ascontiguousarray(array).tobytes()


def leave_nan_blocks() -> None:
    """Histories of 2 and 3 MiB written full of NaN and dropped: the cache keeps their blocks and
    hands them to the next requests of about their size, the lanes' gap buffers among them."""
    lab.release_memory()
    a = np.array([[2.0, 0.0, 1.0], [0.0, 1.0, 0.5]])
    for _ in range(3):
        state = kestrane.GameState(np.array([0.5, 0.5]), np.array([0.3, 0.3, 0.4]), a)
        result = kestrane.Experiment(state, kestrane.Optimizer.ogda(0.1, 1), 1 << 17).run_experiment_until_convergence_in_place()
        for history in (result.x_history, result.y_history, result.gaps_history):
            history.fill(np.nan)
        del result


def games() -> np.ndarray:
    """2 x 2 games that end far apart: pure ones in a few steps, random ones in tens to
    thousands, and a flat one (entries near 1e-3) that spends the whole budget."""
    rng = np.random.default_rng(77)
    stack = rng.uniform(-1.0, 1.0, size=(19, 2, 2))
    stack[0] = [[-3.0, 3.0], [-2.0, 4.0]]
    stack[7] = [[2e-3, -1e-3], [-1e-3, 1e-3]]
    return stack


OPTIMIZERS = [kestrane.Optimizer.ogda(0.2, 2), kestrane.Optimizer.omwuoomd(0.3, 1), lab.gda((0.1, 0.3)),
              lab.mwu(0.2), lab.extragradient(0.3), lab.mirror_prox(0.25)]


@pytest.mark.parametrize("record", ["gaps", "none"])
def test_a_sweep_on_nan_blocks_is_its_lone_runs(record: str) -> None:
    stack = games()
    leave_nan_blocks()
    s = lab.sweep(stack, OPTIMIZERS, max_steps=BUDGET, record=record)
    ended_early = 0
    for g, game in enumerate(stack):
        for o, optimizer in enumerate(OPTIMIZERS):
            r = lab.run(game, optimizer, max_steps=BUDGET, record=record)
            assert int(s.steps[g, o]) == r.steps, (g, o)
            assert bits(s.gap[g, o]) == bits(np.float64(r.gap)), (g, o)
            assert (bits(s.x[g, o]), bits(s.y[g, o])) == (bits(r.x), bits(r.y)), (g, o)
            if record == "gaps":
                assert s.gaps is not None and r.gaps is not None
                assert bits(s.gaps[g, o, :r.steps]) == bits(r.gaps), (g, o)
            ended_early += r.steps < BUDGET
    assert 0 < ended_early < s.steps.size  # both ends of a history are exercised


def test_a_study_on_nan_blocks_gives_what_it_gives_on_fresh_memory() -> None:
    base = np.array([[0.4, -0.2], [-0.3, 0.5]])
    metrics = ("steps", "gap", "max_last", "total_var")

    def study() -> lab.Study:
        return lab.scattered(base, kestrane.Optimizer.omwuoftrl(0.2, 2), 61, BUDGET, 0.0, 0.3, seed=12,
                             metrics=metrics)

    lab.release_memory()
    fresh = study()
    leave_nan_blocks()
    reused = study()
    assert 0 < int(np.count_nonzero(fresh.metrics["steps"] < BUDGET)) < 61
    for name in metrics:
        assert bits(reused.metrics[name]) == bits(fresh.metrics[name]), name
