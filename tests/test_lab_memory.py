"""kestrane_lab.release_memory(): the blocks kept for reuse go back to the system on request,
with their byte count, while results still held keep their arrays."""

from __future__ import annotations

import numpy as np
import pytest

import kestrane
import kestrane_lab as lab

A = np.array([[2.0, 0.0, 1.0], [0.0, 1.0, 0.5]])
STEPS = 1 << 17  # histories of 2 and 3 MiB: blocks the cache keeps


def run_histories(steps: int = STEPS) -> kestrane.GameResult:
    state = kestrane.GameState(np.array([0.5, 0.5]), np.array([0.3, 0.3, 0.4]), A)
    return kestrane.Experiment(state, kestrane.Optimizer.ogda(0.1, 1), steps).run_experiment_until_convergence_in_place()


@pytest.mark.parametrize("freed_results", [1, 3])
def test_freed_histories_are_given_back_once(freed_results: int) -> None:
    lab.release_memory()  # whatever earlier work left
    for _ in range(freed_results):
        result = run_histories()
        del result
    given = lab.release_memory()
    # At least the x and y histories of the last run: 2 and 3 columns of STEPS rows.
    assert given >= 5 * STEPS * 8
    assert given <= 256 << 20
    assert lab.release_memory() == 0


def test_results_still_held_keep_their_arrays() -> None:
    held = run_histories()
    expected = [held.x_history.copy(), held.y_history.copy(), held.gaps_history.copy()]
    run_histories()  # freed at once: something for the cache to keep
    assert lab.release_memory() > 0
    for kept, now in zip(expected, [held.x_history, held.y_history, held.gaps_history]):
        assert np.array_equal(kept, now)
    # And a run after the cache is empty is the same run.
    assert np.array_equal(run_histories().gaps_history, expected[2])

