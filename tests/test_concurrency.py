"""Several Python threads calling the module at once.

Every call holds the interpreter lock for its whole duration, so calls from different
threads run one at a time, each as a whole. The tests check the consequences: the
same results as the same calls made one after another, shared GameState and Optimizer
objects advanced by exactly the steps that all runs applied, no borrow conflict, no
deadlock (every join has a time limit), and studies that work from a thread other
than the main one.
"""

from __future__ import annotations

import signal
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any, Callable

import numpy as np
import pytest

import kestrane

from study_support import OPTIMIZER_FACTORIES, histories

THREADS = 6
JOIN_SECONDS = 120.0

# A game with an interior equilibrium that no dynamic reaches within the budgets below.
PENNIES = np.array([[1.0, -1.0], [-1.0, 1.0]])
RPS = np.array([[0.0, 1.0, -1.0], [-1.0, 0.0, 1.0], [1.0, -1.0, 0.0]])


def run_in_threads(jobs: list[Callable[[], Any]]) -> list[Any]:
    """Runs each job on its own thread, all released together; returns their results in
    job order, or re-raises the first failure. Fails if any thread is still running at
    the time limit."""
    results: list[Any] = [None] * len(jobs)
    errors: list[BaseException] = []
    start = threading.Barrier(len(jobs))

    def worker(index: int, job: Callable[[], Any]) -> None:
        try:
            start.wait()
            results[index] = job()
        except BaseException as error:  # noqa: BLE001 - handed to the test thread
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(i, job), daemon=True) for i, job in enumerate(jobs)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(JOIN_SECONDS)
    assert not any(thread.is_alive() for thread in threads), "a thread did not finish: deadlock?"
    if errors:
        raise errors[0]
    return results


def experiment_job(kind: str, game: np.ndarray, x: list[float], num_steps: int, repeats: int) -> Callable[[], list[Any]]:
    def job() -> list[Any]:
        rows, cols = game.shape
        state = kestrane.GameState(np.array(x), np.full(cols, 1.0 / cols), game)
        experiment = kestrane.Experiment(state, OPTIMIZER_FACTORIES[kind](0.05, rows), num_steps)
        return [histories(experiment.run_experiment_until_convergence_in_place()) for _ in range(repeats)]
    return job


def neighborhood_job(kind: str, stack: np.ndarray, optimizer: kestrane.Optimizer | None = None) -> Callable[[], list[Any]]:
    def job() -> list[Any]:
        used = optimizer if optimizer is not None else OPTIMIZER_FACTORIES[kind](0.1, 2)
        return [histories(r) for r in kestrane.neighborhood_exploration(stack, used, 60, True)]
    return job


def stack(seed: int, count: int = 24) -> np.ndarray:
    return np.random.default_rng(seed).normal(size=(count, 2, 2))


def test_experiments_on_their_own_states_match_serial_runs() -> None:
    jobs = [experiment_job(kind, game, x, 150, 3)
            for kind in OPTIMIZER_FACTORIES
            for game, x in ((PENNIES, [0.9, 0.1]), (RPS, [0.7, 0.2, 0.1]))]
    serial = [job() for job in jobs]
    assert run_in_threads(jobs) == serial


def test_neighborhood_studies_match_serial_calls() -> None:
    jobs = [neighborhood_job(kind, stack(seed)) for seed, kind in enumerate(list(OPTIMIZER_FACTORIES) * 2)]
    serial = [job() for job in jobs]
    assert run_in_threads(jobs) == serial


def test_studies_share_one_optimizer_object_without_changing_it() -> None:
    shared = kestrane.Optimizer.omwuoomd(0.1, 2)
    jobs: list[Callable[[], Any]] = [neighborhood_job("omwuoomd", stack(seed), shared) for seed in range(THREADS)]
    jobs.append(lambda: kestrane.scattered_exploration(PENNIES, shared, 64, 40, 0.0, 0.5, "max", "max_last").metrics.shape)
    jobs.append(lambda: kestrane.concentric_exploration(PENNIES, shared, 64, 40, 0.0, 0.5, 4, "total_var").metrics.shape)
    serial = [job() for job in jobs]
    assert run_in_threads(jobs) == serial
    # The studies worked on copies: the shared optimizer still gives the first run's result.
    assert neighborhood_job("omwuoomd", stack(0), shared)() == serial[0]


@pytest.mark.parametrize("kind", OPTIMIZER_FACTORIES)
def test_shared_state_and_optimizer_advance_by_every_applied_step(kind: str) -> None:
    """Experiments on threads share one GameState and one Optimizer. Each run is applied
    whole, so the runs' histories are consecutive pieces of one serial trajectory, and
    together they cover it exactly."""
    steps_per_run, runs_per_thread = 7, 5
    total = steps_per_run * runs_per_thread * THREADS

    def fresh() -> tuple[kestrane.GameState, kestrane.Optimizer]:
        return kestrane.GameState(np.array([0.9, 0.1]), np.array([0.2, 0.8]), PENNIES), OPTIMIZER_FACTORIES[kind](0.01, 2)

    reference = kestrane.Experiment(*fresh(), total).run_experiment_until_convergence_in_place()
    rows = [tuple(np.concatenate([x, y, [g]]).tolist())
            for x, y, g in zip(reference.x_history, reference.y_history, reference.gaps_history)]
    assert len(set(rows)) == total, "the reference trajectory must not repeat itself"
    position = {row: k for k, row in enumerate(rows)}

    state, optimizer = fresh()

    def job() -> list[kestrane.GameResult]:
        experiment = kestrane.Experiment(state, optimizer, steps_per_run)
        return [experiment.run_experiment_until_convergence_in_place() for _ in range(runs_per_thread)]

    starts = []
    for results in run_in_threads([job] * THREADS):
        for result in results:
            piece = [tuple(np.concatenate([x, y, [g]]).tolist())
                     for x, y, g in zip(result.x_history, result.y_history, result.gaps_history)]
            start = position[piece[0]]
            assert piece == rows[start:start + steps_per_run]
            starts.append(start)
    assert sorted(starts) == list(range(0, total, steps_per_run))
    # Both objects now stand where the serial run ended.
    after = kestrane.Experiment(state, optimizer, 1).run_experiment_until_convergence_in_place()
    continued = kestrane.Experiment(*fresh(), total + 1).run_experiment_until_convergence_in_place()
    np.testing.assert_array_equal(after.x_history[0], continued.x_history[total])
    np.testing.assert_array_equal(after.gaps_history[0], continued.gaps_history[total])


def test_mixed_calls_from_many_threads_finish_without_deadlock() -> None:
    base = kestrane.Optimizer.ogda(0.1, 2)
    jobs: list[Callable[[], Any]] = []
    for _ in range(THREADS):
        jobs.append(lambda: kestrane.scattered_exploration(PENNIES, base, 200, 50, 0.0, 1.0, "max", "var_last").norms)
        jobs.append(lambda: kestrane.concentric_exploration(RPS, kestrane.Optimizer.omwuoftrl(0.1, 3), 90, 30, 0.0, 1.0, 3,
                                                            "max_last").slice_boundaries)
        jobs.append(experiment_job("ogda", PENNIES, [0.8, 0.2], 100, 2))
    results = run_in_threads(jobs)
    for norms in results[0::3]:
        assert norms.shape == (200,) and np.all((norms >= 0.0) & (norms < 1.0))  # largest magnitude
    for bounds in results[1::3]:
        np.testing.assert_allclose(bounds, [[0.0, 1 / 3], [1 / 3, 2 / 3], [2 / 3, 1.0]])
    assert all(r == results[2] for r in results[2::3])


def test_studies_from_a_thread_other_than_the_main_one() -> None:
    """The first studies of a process may start the worker pool from any thread."""
    optimizer = kestrane.Optimizer.ogda(0.1, 2)
    (from_thread,) = run_in_threads([lambda: (
        kestrane.scattered_exploration(PENNIES, optimizer, 50, 40, 0.0, 0.5, "max", "max_last").metrics,
        kestrane.concentric_exploration(PENNIES, optimizer, 50, 40, 0.0, 0.5, 5, "max_last").metrics,
        [histories(r) for r in kestrane.neighborhood_exploration(stack(7), optimizer, 40, False)],
    )])
    metrics, rings, neighborhood = from_thread
    assert metrics.shape == (50,) and np.all(np.isfinite(metrics))
    assert rings.shape == (5, 10) and np.all(np.isfinite(rings))
    assert neighborhood == [histories(r) for r in kestrane.neighborhood_exploration(stack(7), optimizer, 40, False)]


# Python code runs in the middle of a study: signal handlers and the collector run when
# the study asks for signals. A handler that sleeps lets another thread take the
# interpreter lock and start a study of its own, which must not wait for anything the
# first study holds, or neither would ever return.
HANDLER_SCRIPT = """
import signal, sys, threading, time
import numpy as np
import kestrane

a = np.array([[1.0, -1.0], [-1.0, 1.0]])
variant = sys.argv[1]
handled = []
nested = []

def handler(signum, frame):
    handled.append(signum)
    if variant == "sleep":
        time.sleep(0.01)
    elif len(nested) < 3:  # "nested": the handler itself runs a study
        nested.append(kestrane.scattered_exploration(a, kestrane.Optimizer.ogda(0.1, 2), 6, 10, 0.0, 0.5, "max", "max_last").metrics.shape)

class Cycle:
    def __init__(self, path):
        self.path = path
        self.me = self
    def __del__(self):
        with open(self.path, "a") as f:  # I/O lets other threads in
            f.write("x")

stop = threading.Event()
other_calls = []

def other():
    while not stop.is_set():
        out = kestrane.scattered_exploration(a, kestrane.Optimizer.ogda(0.1, 2), 4, 10, 0.0, 0.5, "max", "max_last")
        other_calls.append(out.metrics.shape)
        Cycle(sys.argv[2])  # garbage cycles, collected whenever the collector runs

signal.signal(signal.SIGALRM, handler)
thread = threading.Thread(target=other, daemon=True)
thread.start()
signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
for _ in range(3):
    out = kestrane.scattered_exploration(a, kestrane.Optimizer.ogda(1e-9, 2), 20, 400_000, 0.0, 0.5, "max", "max_last")
signal.setitimer(signal.ITIMER_REAL, 0, 0)
stop.set()
thread.join(60)
print(out.metrics.shape, len(handled) > 0, len(other_calls) > 0, nested[:1], flush=True)
"""


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")
@pytest.mark.parametrize("variant", ["sleep", "nested"])
def test_python_code_running_during_a_study_cannot_deadlock_it(variant: str, tmp_path: Path) -> None:
    """A timer's handler runs while the study waits for its workers: it sleeps (and
    another thread starts studies meanwhile) or starts a study itself. Each must
    finish; a hang fails through the timeout instead of hanging the suite."""
    try:
        completed = subprocess.run([sys.executable, "-c", HANDLER_SCRIPT, variant, str(tmp_path / "finalised")],
                                   capture_output=True, text=True, timeout=240)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"deadlock: the script did not finish ({expired})")
    assert completed.returncode == 0, completed.stderr
    expected_nested = "[]" if variant == "sleep" else "[(6,)]"
    assert completed.stdout.split() == ["(20,)", "True", "True", *expected_nested.split()], completed.stdout
