"""Nanoseconds per step of kestrane's dynamics against the NumPy loop.

Every run uses a negative step size, which walks away from equilibrium, so no
run converges and every step of the budget is paid. Both implementations are
timed in the same process, one after the other, on the same game.

    python bench/step_speed.py
"""

from __future__ import annotations

import time

import numpy as np

import kestrane
from numpy_dynamics import run_until_convergence as numpy_run

ETA = -0.01
KINDS = ("ogda", "omwuoomd", "omwuoftrl")


def converges(kind: str, a: np.ndarray, steps: int) -> bool:
    n_rows, n_cols = a.shape
    state = kestrane.GameState(np.full(n_rows, 1.0 / n_rows), np.full(n_cols, 1.0 / n_cols), a)
    optimizer = getattr(kestrane.Optimizer, kind)(ETA, n_rows)
    result = kestrane.Experiment(state, optimizer, steps).run_experiment_until_convergence_in_place()
    return bool(result.gaps_history.min() < 1e-8)


def game(n: int) -> np.ndarray:
    """A random n x n game on which no dynamic reaches a gap below 1e-8.

    A negative step size drives the strategies to the boundary; a game with a
    pure saddle point would converge there, so such games are passed over.
    """
    for seed in range(1000):
        a = np.random.default_rng(seed).uniform(-1.0, 1.0, size=(n, n))
        if not any(converges(kind, a, 20_000 if n < 100 else 1_000) for kind in KINDS):
            return a
    raise RuntimeError(f"no {n} x {n} game without convergence found")


def kestrane_ns_per_step(kind: str, a: np.ndarray, steps: int) -> float:
    n_rows, n_cols = a.shape
    best = float("inf")
    for _ in range(3):
        x, y = np.full(n_rows, 1.0 / n_rows), np.full(n_cols, 1.0 / n_cols)
        state = kestrane.GameState(x, y, a)
        optimizer = getattr(kestrane.Optimizer, kind)(ETA, n_rows)
        experiment = kestrane.Experiment(state, optimizer, steps)
        start = time.perf_counter_ns()
        result = experiment.run_experiment_until_convergence_in_place()
        elapsed = time.perf_counter_ns() - start
        assert result.gaps_history.min() >= 1e-8, "the benchmark game converged"
        best = min(best, elapsed / steps)
    return best


def numpy_ns_per_step(kind: str, a: np.ndarray, steps: int) -> float:
    best = float("inf")
    for _ in range(2):
        start = time.perf_counter_ns()
        _, _, gaps = numpy_run(kind, a, ETA, steps)
        elapsed = time.perf_counter_ns() - start
        assert gaps.min() >= 1e-8, "the benchmark game converged"
        best = min(best, elapsed / steps)
    return best


def main() -> None:
    print(f"{'game':>9} {'dynamic':>10} {'kestrane ns':>12} {'numpy ns':>12} {'speed-up':>9}")
    for n, fast_steps, slow_steps in ((2, 2_000_000, 5_000), (20, 500_000, 5_000), (300, 3_000, 300)):
        a = game(n)
        for kind in KINDS:
            ours = kestrane_ns_per_step(kind, a, fast_steps)
            theirs = numpy_ns_per_step(kind, a, slow_steps)
            print(f"{n:>4} x {n:<3} {kind:>10} {ours:>12.1f} {theirs:>12.1f} {theirs / ours:>8.1f}x")


if __name__ == "__main__":
    main()
