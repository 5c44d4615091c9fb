"""Do the peers compute what kestrane computes? Checked on small cases before any timing.

A single-run peer must give kestrane's three histories; a study peer must give
the "max_last" metric of kestrane's own run of each perturbed game; a sweep
peer must give kestrane_lab.sweep's steps exactly, and its converged flags,
last gaps and last strategies. Summation
orders differ between implementations, so agreement is to a tight tolerance,
not to the bit. bench/ runs these checks before it times anything, and
tests/test_bench_peers.py runs them when the bench extra is installed.
"""

from __future__ import annotations

import numpy as np

import kestrane

KINDS = ("ogda", "omwuoomd", "omwuoftrl")
# kestrane_lab's baseline dynamics: sweep peers only, with a step size per player.
BASELINES = ("gda", "mwu", "extragradient", "mirror_prox")
SWEEP_KINDS = KINDS + BASELINES
RTOL, ATOL = 1e-9, 1e-12


def kestrane_run(kind: str, a: np.ndarray, eta: float, steps: int):
    r, c = a.shape
    state = kestrane.GameState(np.full(r, 1.0 / r), np.full(c, 1.0 / c), a)
    optimizer = getattr(kestrane.Optimizer, kind)(eta, r)
    result = kestrane.Experiment(state, optimizer, steps).run_experiment_until_convergence_in_place()
    return result.x_history, result.y_history, result.gaps_history


def max_last(gaps: np.ndarray, cutoff: float = 0.1) -> float:
    tail = gaps[int(gaps.size * (1.0 - cutoff)) :]
    tail = tail[~np.isnan(tail)]
    return float(tail.max()) if tail.size else -np.inf


def check_single_run(run, kind: str, a: np.ndarray, eta: float, steps: int) -> None:
    """Raises AssertionError when `run(kind, a, eta, steps)` differs from kestrane."""
    ours = kestrane_run(kind, a, eta, steps)
    theirs = run(kind, a, eta, steps)
    for name, mine, peer in zip(("x_history", "y_history", "gaps_history"), ours, theirs):
        np.testing.assert_allclose(peer, mine, rtol=RTOL, atol=ATOL, err_msg=f"{kind} {name}")


def sweep_dynamics(kind: str, etas: np.ndarray, n: int) -> list:
    """What kestrane_lab.sweep runs for `kind` with each step size: a kestrane.Optimizer
    for an optimistic kind, a kestrane_lab dynamic for a baseline, whose step sizes
    are O floats or (O, 2) rows of (eta_x, eta_y)."""
    import kestrane_lab

    if kind in BASELINES:
        return [getattr(kestrane_lab, kind)(tuple(map(float, eta)) if np.ndim(eta) else float(eta)) for eta in etas]
    return [getattr(kestrane.Optimizer, kind)(float(eta), n) for eta in etas]


def check_sweep(sweep, kind: str, games: np.ndarray, etas: np.ndarray, steps: int) -> None:
    """Raises AssertionError when `sweep(games, kind, etas, steps)` differs from kestrane_lab.sweep."""
    import kestrane_lab

    optimizers = sweep_dynamics(kind, etas, games.shape[1])
    ours = kestrane_lab.sweep(games, optimizers, max_steps=steps, record="none")
    taken, converged, gap, x, y = sweep(games, kind, etas, steps)
    np.testing.assert_array_equal(taken, ours.steps, err_msg=f"{kind} steps")
    np.testing.assert_array_equal(converged, ours.converged, err_msg=f"{kind} converged")
    for name, mine, peer in (("gap", ours.gap, gap), ("x", ours.x, x), ("y", ours.y, y)):
        np.testing.assert_allclose(peer, mine, rtol=RTOL, atol=ATOL, err_msg=f"{kind} {name}")


def sweep_cases():
    """Perturbed saddle-point games, some of which converge within the budget and
    some not, and random 3 x 3 games, each with step sizes on both sides of zero."""
    rng = np.random.default_rng(5)
    yield perturbed_games(SADDLE, 10, 0.7, rng), np.array([-0.01, 0.05, 0.1, 0.3]), 300
    yield rng.uniform(-1.0, 1.0, size=(6, 3, 3)), np.array([0.02, 0.2, 0.5]), 500


def baseline_sweep_cases():
    """The sweep cases, and random 2 x 3 games with a step size per player, the two
    players' unequal so that a peer that swaps them (or shares one) is caught."""
    yield from sweep_cases()
    rng = np.random.default_rng(9)
    pairs = np.array([[0.05, 0.4], [0.4, 0.05], [0.2, -0.01], [0.6, 0.3]])
    yield rng.uniform(-1.0, 1.0, size=(8, 2, 3)), pairs, 400


def sweep_cases_of(kind: str):
    return baseline_sweep_cases() if kind in BASELINES else sweep_cases()


def check_study(metrics, kind: str, games: np.ndarray, eta: float, steps: int) -> None:
    """Raises AssertionError when `metrics(games, kind, eta, steps)` differs from kestrane."""
    expected = [max_last(kestrane_run(kind, g, eta, steps)[2]) for g in games]
    np.testing.assert_allclose(metrics(games, kind, eta, steps), expected, rtol=RTOL, atol=ATOL,
                               err_msg=f"{kind} max_last")


SADDLE = np.array([[1.0, 2.0], [0.0, 3.0]])


def small_cases():
    """A 4 x 4 game that does not converge (negative eta), and a 2 x 2 game with
    a pure saddle point, on which every dynamic converges within the budget
    (OGDA at step 12, the others at step 192), so the filled rows after
    convergence are compared too."""
    rng = np.random.default_rng(7)
    yield rng.uniform(-1.0, 1.0, size=(4, 4)), -0.01, 300
    yield SADDLE, 0.1, 400


def perturbed_games(base: np.ndarray, samples: int, outer: float, rng) -> np.ndarray:
    """Games base + delta, delta's entries uniform in [0, outer) with random signs."""
    shape = (samples, *base.shape)
    delta = rng.uniform(0.0, outer, size=shape) * np.where(rng.integers(0, 2, size=shape) == 0, -1.0, 1.0)
    return base + delta


def check_all(single_runs: dict, studies: dict, sweeps: dict | None = None,
              sweep_kinds: tuple[str, ...] = SWEEP_KINDS) -> None:
    """Every single-run peer on every small case, every study peer on a stack of
    games around the saddle-point game, of which some converge early and some
    do not, and on a stack of 3 x 3 games, and every sweep peer on the sweep
    cases of each of `sweep_kinds`."""
    for a, eta, steps in small_cases():
        for kind in KINDS:
            for run in single_runs.values():
                check_single_run(run, kind, a, eta, steps)
    rng = np.random.default_rng(11)
    for base in (SADDLE, rng.uniform(-1.0, 1.0, size=(3, 3))):
        games = perturbed_games(base, 12, 0.7, rng)
        for kind in KINDS:
            for metrics in studies.values():
                check_study(metrics, kind, games, 0.1, 300)
    for kind in sweep_kinds:
        for games, etas, steps in sweep_cases_of(kind):
            for sweep in (sweeps or {}).values():
                check_sweep(sweep, kind, games, etas, steps)
