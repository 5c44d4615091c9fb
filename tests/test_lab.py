"""kestrane_lab against kestrane: runs equal Experiment's histories, sweeps equal their runs,
study samples replay through perturbation + run and give kestrane's metrics, results do not
depend on the thread count or the cluster, every refused argument is refused before any work,
and results save, load, pickle and turn into DataFrames."""

from __future__ import annotations

import json
import os
import pickle
import runpy
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any, Callable

import numpy as np
import pytest

import kestrane
import kestrane_lab as lab

from study_support import OPTIMIZER_FACTORIES

RPS = np.array([[0.0, 1.0, -1.0], [-1.0, 0.0, 1.0], [1.0, -1.0, 0.0]])
# Rock-paper-scissors starts at its equilibrium from uniform strategies; from here OGDA
# with eta 0.1 takes 1025 steps to a gap below 1e-8.
RPS_X0, RPS_Y0 = np.array([0.5, 0.3, 0.2]), np.array([0.2, 0.2, 0.6])
PENNIES = np.array([[1.0, -1.0], [-1.0, 1.0]])
# A rectangular game and a base without zero entries (perturbations below 2**-54 vanish in it).
RECTANGLE = np.random.default_rng(13).normal(size=(3, 4))
BASE = np.array([[3.0, -1.0, 1.5], [-2.0, 1.0, -1.0], [0.5, 2.0, -3.0]])
FIXED_METRICS = ("max_last", "max_last_10", "var_last", "var_last_10", "total_var")
ALL_METRICS = ("steps", "converged", "gap", *FIXED_METRICS)


def bits(array: np.ndarray | None) -> tuple[str, tuple[int, ...], bytes] | None:
    return None if array is None else (array.dtype.str, array.shape, array.tobytes())


def experiment(a: np.ndarray, optimizer: kestrane.Optimizer, steps: int, x0: np.ndarray | None = None,
               y0: np.ndarray | None = None) -> kestrane.GameResult:
    rows, cols = a.shape
    x = np.full(rows, 1.0 / rows) if x0 is None else x0
    y = np.full(cols, 1.0 / cols) if y0 is None else y0
    return kestrane.Experiment(kestrane.GameState(x, y, a), optimizer, steps).run_experiment_until_convergence_in_place()


def state_bits(optimizer: kestrane.Optimizer) -> tuple[Any, ...]:
    maker, args, vectors = optimizer.__reduce__()
    return maker.__name__, repr(args), *(bits(v) for v in vectors)


# ---------------------------------------------------------------------------
# Runs


RUN_CASES = [
    pytest.param(RPS, "ogda", 0.1, 3, RPS_X0, RPS_Y0, 3000, id="rps-ogda-converges"),
    pytest.param(RPS, "ogda", 0.1, 3, None, None, 10, id="rps-at-equilibrium"),
    pytest.param(RPS, "omwuoomd", 0.1, 3, np.array([0.6, 0.3, 0.1]), np.array([1.0, 0.0, 0.0]), 3000, id="rps-oomd-start"),
    pytest.param(RPS, "omwuoftrl", 0.2, 1, np.array([3.0, 0.0, -1.0]), None, 400, id="rps-oftrl-projected-start"),
    pytest.param(RECTANGLE, "ogda", 0.2, 1, None, np.array([0.05, 0.15, 0.3, 0.5]), 500, id="rectangle-ogda"),
    pytest.param(RECTANGLE, "omwuoftrl", 0.05, 1, None, None, 200, id="rectangle-oftrl-budget"),
]


@pytest.mark.parametrize(("a", "kind", "eta", "dim", "x0", "y0", "steps"), RUN_CASES)
def test_a_run_is_experiments_run_up_to_convergence(a: np.ndarray, kind: str, eta: float, dim: int,
                                                      x0: np.ndarray | None, y0: np.ndarray | None, steps: int) -> None:
    reference = experiment(a, OPTIMIZER_FACTORIES[kind](eta, dim), steps, x0, y0)
    gaps = reference.gaps_history
    below = np.flatnonzero(gaps < 1e-8)
    taken = int(below[0]) + 1 if below.size else steps
    r = lab.run(a, OPTIMIZER_FACTORIES[kind](eta, dim), x0=x0, y0=y0, max_steps=steps)
    assert (r.steps, r.converged) == (taken, bool(below.size))
    assert bits(r.gaps) == bits(gaps[:taken])
    assert bits(r.x_history) == bits(reference.x_history[:taken])
    assert bits(r.y_history) == bits(reference.y_history[:taken])
    assert bits(r.x) == bits(reference.x_history[taken - 1])
    assert bits(r.y) == bits(reference.y_history[taken - 1])
    assert r.gap == gaps[taken - 1]


def test_the_cases_cover_both_endings() -> None:
    endings = {lab.run(case.values[0], OPTIMIZER_FACTORIES[case.values[1]](*case.values[2:4]), x0=case.values[4],
                       y0=case.values[5], max_steps=case.values[6], record="none").converged for case in RUN_CASES}
    assert endings == {True, False}


@pytest.mark.parametrize("record", ["all", "gaps", "none"])
def test_record_keeps_what_it_names_and_nothing_else_changes(record: str) -> None:
    full = lab.run(RPS, kestrane.Optimizer.ogda(0.1, 3), x0=RPS_X0, y0=RPS_Y0, max_steps=3000, record="all")
    r = lab.run(RPS, kestrane.Optimizer.ogda(0.1, 3), x0=RPS_X0, y0=RPS_Y0, max_steps=3000, record=record)
    assert (r.steps, r.converged, r.gap) == (full.steps, full.converged, full.gap) and full.steps == 1025
    assert (bits(r.x), bits(r.y)) == (bits(full.x), bits(full.y))
    assert bits(r.gaps) == (None if record == "none" else bits(full.gaps))
    for name in ("x_history", "y_history"):
        assert bits(getattr(r, name)) == (bits(getattr(full, name)) if record == "all" else None)


@pytest.mark.parametrize("tol", [1e-3, 1e-6, 1e-8, 0.0])
def test_tol_moves_the_stop_and_zero_runs_the_whole_budget(tol: float) -> None:
    # eta 0.1 on rock-paper-scissors: the gap keeps shrinking past 1e-8, where kestrane stops.
    steps = 1500
    r = lab.run(RPS, kestrane.Optimizer.ogda(0.1, 3), x0=RPS_X0, y0=RPS_Y0, max_steps=steps, tol=tol, record="all")
    reference = experiment(RPS, kestrane.Optimizer.ogda(0.1, 3), steps, RPS_X0, RPS_Y0).gaps_history
    converged_at = int(np.flatnonzero(reference < 1e-8)[0])
    if tol == 0.0:
        assert (r.steps, r.converged) == (steps, False)
        assert r.gaps is not None and bits(r.gaps[:converged_at + 1]) == bits(reference[:converged_at + 1])
        # Past kestrane's stop the dynamic goes on moving instead of repeating a row.
        assert r.gaps[-1] < reference[converged_at]
    else:
        first = int(np.flatnonzero(reference < tol)[0])
        assert (r.steps, r.converged) == (first + 1, True)
        assert bits(r.gaps) == bits(reference[:first + 1])


CALLS_ON_AN_OPTIMIZER: dict[str, Callable[[kestrane.Optimizer], object]] = {
    "run": lambda o: lab.run(RPS, o, max_steps=50),
    "sweep": lambda o: lab.sweep(np.stack([RPS, RPS.T]), [o, o], max_steps=50),
    "scattered": lambda o: lab.scattered(RPS, o, 20, 50, 0.0, 0.3, seed=1),
    "concentric": lambda o: lab.concentric(RPS, o, 20, 50, 0.0, 0.3, 2, seed=1),
}


@pytest.mark.parametrize("call", CALLS_ON_AN_OPTIMIZER.values(), ids=CALLS_ON_AN_OPTIMIZER.keys())
@pytest.mark.parametrize("kind", OPTIMIZER_FACTORIES)
def test_the_callers_optimizer_and_game_stay_unchanged(kind: str, call: Callable[[kestrane.Optimizer], object]) -> None:
    optimizer = OPTIMIZER_FACTORIES[kind](0.1, 1)
    kestrane.Experiment(kestrane.GameState(np.full(3, 1 / 3), np.full(3, 1 / 3), RPS), optimizer, 7) \
        .run_experiment_until_convergence_in_place()  # vectors that are not the fresh ones
    before, game = state_bits(optimizer), RPS.copy()
    call(optimizer)
    assert state_bits(optimizer) == before
    assert bits(RPS) == bits(game)


# ---------------------------------------------------------------------------
# Sweeps


def test_every_pair_of_a_sweep_is_the_run_of_that_pair() -> None:
    games = np.random.default_rng(5).uniform(-1.0, 1.0, size=(4, 3, 3))
    optimizers = [kestrane.Optimizer.ogda(0.2, 3), kestrane.Optimizer.omwuoomd(0.3, 1), kestrane.Optimizer.omwuoftrl(0.1, 3),
                  kestrane.Optimizer.ogda(-0.1, 1)]
    x0, y0 = np.array([0.5, 0.2, 0.3]), np.array([0.0, 1.0, 0.0])
    s = lab.sweep(games, optimizers, max_steps=400, record="gaps", x0=x0, y0=y0)
    assert s.steps.dtype == np.int64 and s.converged.dtype == np.bool_ and s.gaps is not None
    assert s.gaps.shape == (4, 4, 400)
    for g, game in enumerate(games):
        for o, optimizer in enumerate(optimizers):
            r = lab.run(game, optimizer, x0=x0, y0=y0, max_steps=400, record="gaps")
            assert (int(s.steps[g, o]), bool(s.converged[g, o])) == (r.steps, r.converged)
            assert bits(s.gap[g, o]) == bits(np.float64(r.gap))
            assert (bits(s.x[g, o]), bits(s.y[g, o])) == (bits(r.x), bits(r.y))
            assert bits(s.gaps[g, o, :r.steps]) == bits(r.gaps)
            assert np.isnan(s.gaps[g, o, r.steps:]).all()
    assert 0 < s.converged.sum() < s.converged.size
    none = lab.sweep(games, optimizers, max_steps=400, x0=x0, y0=y0)
    assert none.gaps is None and bits(none.steps) == bits(s.steps) and bits(none.x) == bits(s.x)


def test_sweep_gap_histories_outlive_their_sweep() -> None:
    # The histories are handed to NumPy without a copy: they must stay intact
    # after the sweep is gone and later sweeps have reused the freed memory.
    games = np.random.default_rng(8).uniform(-1.0, 1.0, size=(9, 2, 2))
    optimizers = [kestrane.Optimizer.omwuoftrl(eta, 2) for eta in (0.05, 0.2)]
    kept = lab.sweep(games, optimizers, max_steps=1 << 16, record="gaps").gaps
    assert kept is not None and kept.flags.writeable and kept.flags.c_contiguous
    expected = kept.copy()
    lab.release_memory()
    for _ in range(2):
        lab.sweep(games[::-1], optimizers, max_steps=1 << 16, record="gaps")
    assert bits(kept) == bits(expected)
    kept[0, 0, 0] = 7.0  # the caller's own array
    assert bits(lab.sweep(games, optimizers, max_steps=1 << 16, record="gaps").gaps[1:]) == bits(expected[1:])


def test_optimizers_of_one_kind_share_lanes_and_each_pair_keeps_its_own_run() -> None:
    """Without gap histories, the games of consecutive optimizers of one kind go through the same
    lanes, each lane with its own pair's step sizes and internal vectors: used optimizers whose
    vectors differ, per-player steps, and changes of kind between them."""
    rng = np.random.default_rng(41)
    games = rng.uniform(-1.0, 1.0, size=(13, 2, 2))
    games[::4, 0, :] -= 3.0  # pure equilibria end early, so lanes take the next pair mid-sweep
    used = []
    for eta, steps in ((0.1, 3), (0.25, 11)):
        optimizer = kestrane.Optimizer.omwuoomd(eta, 2)
        state = kestrane.GameState(np.array([0.3, 0.7]), np.array([0.6, 0.4]), games[1])
        kestrane.Experiment(state, optimizer, steps).run_experiment_until_convergence_in_place()
        used.append(optimizer)
    optimizers = [*used, kestrane.Optimizer.omwuoomd(0.05, 2), lab.mirror_prox((0.4, 0.05)),
                  lab.mirror_prox(0.2), lab.mwu(0.3), lab.mirror_prox(-0.1), lab.mirror_prox(0.6)]
    s = lab.sweep(games, optimizers, max_steps=600)
    for g, game in enumerate(games):
        for o, optimizer in enumerate(optimizers):
            r = lab.run(game, optimizer, max_steps=600, record="none")
            assert (int(s.steps[g, o]), bool(s.converged[g, o])) == (r.steps, r.converged), (g, o)
            assert (bits(s.gap[g, o]), bits(s.x[g, o]), bits(s.y[g, o])) == \
                (bits(np.float64(r.gap)), bits(r.x), bits(r.y)), (g, o)
    assert s.steps.min() < 100 and s.steps.max() == 600 and 0 < s.converged.sum() < s.converged.size


def test_a_long_sweep_whose_runs_end_far_apart_equals_its_runs_and_fails_as_they_fail() -> None:
    """Enough games of one optimizer that lanes take new games as others end: pure games end in
    tens of steps, random ones in hundreds or at the budget; a count that is no multiple of 8."""
    rng = np.random.default_rng(31)
    games = rng.uniform(-1.0, 1.0, size=(61, 2, 2))
    games[::3, 0, :] -= 3.0
    games[::3, :, 0] += 6.0
    optimizers = [kestrane.Optimizer.omwuoomd(0.1, 2), kestrane.Optimizer.ogda(0.05, 1)]
    s = lab.sweep(games, optimizers, max_steps=1500, tol=1e-7)
    for g, game in enumerate(games):
        for o, optimizer in enumerate(optimizers):
            r = lab.run(game, optimizer, max_steps=1500, tol=1e-7, record="none")
            assert (int(s.steps[g, o]), bool(s.converged[g, o])) == (r.steps, r.converged)
            assert (bits(s.gap[g, o]), bits(s.x[g, o]), bits(s.y[g, o])) == \
                (bits(np.float64(r.gap)), bits(r.x), bits(r.y))
    assert s.steps.min() < 50 and s.steps.max() == 1500 and 0 < s.converged.sum() < s.converged.size
    # Two games late in the stack whose projections fail alone: the sweep fails as they do.
    games[[37, 52]] *= 1e306
    with pytest.raises(RuntimeError) as alone:
        lab.run(games[37], optimizers[1], max_steps=1500)
    with pytest.raises(RuntimeError, match=f"^{alone.value}$"):
        lab.sweep(games, optimizers, max_steps=1500, tol=1e-7)


# ---------------------------------------------------------------------------
# Studies


@pytest.mark.parametrize("kind", OPTIMIZER_FACTORIES)
def test_scattered_samples_replay_through_perturbation_and_run(kind: str) -> None:
    inner, outer = 0.05, 0.4
    st = lab.scattered(BASE, OPTIMIZER_FACTORIES[kind](0.1, 3), 40, 300, inner, outer, seed=2024, norm="Infinity",
                       metrics=("steps", "converged", "gap"))
    assert st.seed == 2024 and st.norms is not None and st.norms.shape == (40,)
    assert bits(st.slice_boundaries) == bits(np.array([[inner, outer]]))
    for index in (0, 17, 39):
        p = lab.perturbation(BASE.shape, inner, outer, 2024, index)
        magnitudes = np.abs(p)
        assert ((magnitudes >= inner) & (magnitudes < outer)).all()
        assert st.norms[index] == magnitudes.sum(axis=1).max()
        r = lab.run(BASE + p, OPTIMIZER_FACTORIES[kind](0.1, 3), max_steps=300, record="none")
        assert (st.metrics["steps"][index], st.metrics["converged"][index]) == (r.steps, r.converged)
        assert bits(st.metrics["gap"][index]) == bits(np.float64(r.gap))


def test_concentric_samples_draw_from_their_slice_by_index() -> None:
    optimizer = kestrane.Optimizer.omwuoomd(0.1, 3)
    ct = lab.concentric(BASE, optimizer, 14, 200, 0.0, 0.6, 4, seed=99, metrics="steps")
    per_slice = 3  # 14 // 4; two samples are not run
    assert ct.norms is not None and ct.norms.shape == ct.metrics["steps"].shape == (4, per_slice)
    for w, k in ((0, 0), (2, 1), (3, 2)):
        low, high = ct.slice_boundaries[w]
        p = lab.perturbation(BASE.shape, low, high, 99, w * per_slice + k)
        assert ct.norms[w, k] == np.abs(p).max() and low <= ct.norms[w, k] < high
        assert ct.metrics["steps"][w, k] == lab.run(BASE + p, optimizer, max_steps=200, record="none").steps
    # The first slices of a study with more slices draw other samples: indices move with per_slice.
    wider = lab.concentric(BASE, optimizer, 16, 200, 0.0, 0.6, 4, seed=99, metrics="steps")
    assert bits(wider.norms[0, :3]) == bits(ct.norms[0])
    assert not np.array_equal(wider.norms[1, :3], ct.norms[1])


@pytest.mark.parametrize(("inner", "outer", "slices"), [(0.0, 1.0, 4), (0.1, 0.7, 7), (-0.3, 1e-3, 9), (1.0, 3.0, 1)])
def test_slice_boundaries_are_kestranes(inner: float, outer: float, slices: int) -> None:
    fixed = kestrane.concentric_exploration(BASE, kestrane.Optimizer.ogda(0.1, 3), 0, 1, inner, outer, slices, "max_last")
    ct = lab.concentric(BASE, kestrane.Optimizer.ogda(0.1, 3), 0, 1, inner, outer, slices, seed=0)
    assert bits(ct.slice_boundaries) == bits(fixed.slice_boundaries)
    assert ct.metrics["steps"].shape == (slices, 0)


@pytest.mark.parametrize("cutoff", [0.1, 0.5, 1.0])
@pytest.mark.parametrize("kind", OPTIMIZER_FACTORIES)
def test_kestranes_metric_names_give_kestranes_metrics_for_the_same_game(kind: str, cutoff: float) -> None:
    # kestrane's study of a + p alone: magnitudes in [0, 5e-324) are all zero and add nothing.
    steps, seed = 250, 31
    optimizer = OPTIMIZER_FACTORIES[kind](0.1, 3)
    st = lab.scattered(BASE, optimizer, 6, steps, 0.0, 0.5, seed=seed, metrics=FIXED_METRICS, cutoff=cutoff)
    for index in (0, 5):
        game = BASE + lab.perturbation(BASE.shape, 0.0, 0.5, seed, index)
        for name in FIXED_METRICS:
            fixed = kestrane.scattered_exploration(game, optimizer, 1, steps, 0.0, 5e-324, "max", name, cutoff)
            assert bits(st.metrics[name][index:index + 1]) == bits(fixed.metrics), name


def test_seeds_are_recorded_and_replay_the_study() -> None:
    drawn = [lab.scattered(PENNIES, kestrane.Optimizer.ogda(0.1, 2), 30, 100, 0.0, 0.5, metrics=ALL_METRICS)
             for _ in range(2)]
    assert all(isinstance(st.seed, int) and 0 <= st.seed < 2**64 for st in drawn)
    assert drawn[0].seed != drawn[1].seed
    for st in drawn:
        again = lab.scattered(PENNIES, kestrane.Optimizer.ogda(0.1, 2), 30, 100, 0.0, 0.5, metrics=ALL_METRICS,
                              seed=st.seed)
        assert again == st and again.params["seed"] == st.seed
    assert not np.array_equal(drawn[0].norms, drawn[1].norms)
    top = lab.scattered(PENNIES, kestrane.Optimizer.ogda(0.1, 2), 3, 10, 0.0, 0.5, seed=2**64 - 1)
    assert top.seed == 2**64 - 1


THREADS_SCRIPT = """
import hashlib, numpy as np, kestrane, kestrane_lab as lab
base = np.array([[3.0, -1.0, 1.5], [-2.0, 1.0, -1.0], [0.5, 2.0, -3.0]])
metrics = ("steps", "converged", "gap", "max_last", "var_last", "total_var")
digest = hashlib.sha256()
for kind in ("ogda", "omwuoomd", "omwuoftrl"):
    optimizer = getattr(kestrane.Optimizer, kind)(0.1, 3)
    st = lab.scattered(base, optimizer, 301, 150, 0.0, 0.5, seed=5, norm="frobenius", metrics=metrics)
    ct = lab.concentric(base, optimizer, 90, 150, 0.0, 1.0, 3, seed=6, metrics=metrics)
    for array in (st.norms, *st.metrics.values(), ct.norms, *ct.metrics.values()):
        digest.update(array.tobytes())
games = np.random.default_rng(3).uniform(-1.0, 1.0, size=(40, 3, 3))
s = lab.sweep(games, [kestrane.Optimizer.ogda(eta, 3) for eta in (0.05, 0.1, 0.3)], max_steps=200, record="gaps")
for array in (s.steps, s.converged, s.gap, s.x, s.y, s.gaps):
    digest.update(array.tobytes())
print(digest.hexdigest())
"""


def test_results_do_not_depend_on_the_thread_count() -> None:
    digests = set()
    for threads in ("1", "2", "3"):
        done = subprocess.run([sys.executable, "-c", THREADS_SCRIPT], env={**os.environ, "KESTRANE_NUM_THREADS": threads},
                              capture_output=True, text=True, timeout=600, check=False)
        assert done.returncode == 0, done.stderr
        digests.add(done.stdout.strip())
    assert len(digests) == 1


# ---------------------------------------------------------------------------
# A Dask cluster


@pytest.fixture(scope="module")
def client() -> Iterator[Any]:
    distributed = pytest.importorskip("distributed", reason="the dask extra (pip install .[dask]) is not installed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as connected:
            yield connected


@pytest.mark.parametrize("chunk_size", [None, 1, 7])
def test_a_cluster_gives_the_local_bits(client: Any, chunk_size: int | None) -> None:
    optimizer = kestrane.Optimizer.omwuoftrl(0.1, 3)
    study_args = (BASE, optimizer, 23, 150, 0.0, 0.5)
    options = {"seed": 8, "metrics": ALL_METRICS, "norm": "frobenius"}
    local = lab.scattered(*study_args, **options)
    assert lab.scattered(*study_args, **options, client=client, chunk_size=chunk_size) == local
    rings = (BASE, optimizer, 26, 150, 0.0, 0.9, 4)
    assert lab.concentric(*rings, **options, client=client, chunk_size=chunk_size) == lab.concentric(*rings, **options)
    games = np.random.default_rng(4).uniform(-1.0, 1.0, size=(9, 3, 3))
    optimizers = [kestrane.Optimizer.ogda(eta, 3) for eta in (0.05, 0.2)]
    for record in ("none", "gaps"):
        local_sweep = lab.sweep(games, optimizers, max_steps=120, record=record)
        assert lab.sweep(games, optimizers, max_steps=120, record=record, client=client, chunk_size=chunk_size) \
            == local_sweep


def test_a_cluster_shows_progress_by_samples(client: Any, capsys: pytest.CaptureFixture[str]) -> None:
    lab.scattered(PENNIES, kestrane.Optimizer.ogda(0.1, 2), 12, 20, 0.0, 0.5, seed=1, client=client, chunk_size=5,
                  progress=True)
    captured = capsys.readouterr()
    assert "12/12" in captured.err and captured.out == ""


# ---------------------------------------------------------------------------
# Refused arguments


OPT = kestrane.Optimizer.ogda(0.1, 2)
GAMES = np.stack([PENNIES, PENNIES.T])


def run_with(**changes: Any) -> Callable[[], object]:
    options = {"a": PENNIES, "optimizer": OPT, "max_steps": 10, **changes}
    return lambda: lab.run(**options)


def sweep_with(**changes: Any) -> Callable[[], object]:
    options = {"games": GAMES, "optimizers": [OPT], "max_steps": 10, **changes}
    return lambda: lab.sweep(**options)


def scattered_with(**changes: Any) -> Callable[[], object]:
    options = {"a": PENNIES, "optimizer": OPT, "num_samples": 4, "max_steps": 10, "inner_radius": 0.0,
               "outer_radius": 0.5, **changes}
    return lambda: lab.scattered(**options)


def concentric_with(**changes: Any) -> Callable[[], object]:
    options = {"a": PENNIES, "optimizer": OPT, "num_samples": 4, "max_steps": 10, "inner_radius": 0.0,
               "outer_radius": 0.5, "num_slices": 2, **changes}
    return lambda: lab.concentric(**options)


def perturbation_with(**changes: Any) -> Callable[[], object]:
    options = {"shape": (2, 2), "inner_radius": 0.0, "outer_radius": 0.5, "seed": 1, "index": 0, **changes}
    return lambda: lab.perturbation(**options)


REFUSALS = {
    "unknown record": (run_with(record="histories"), ValueError, r"^record must be one of 'none', 'gaps', 'all', not 'histories'$"),
    "sweep records no histories": (sweep_with(record="all"), ValueError, r"^record must be one of 'none', 'gaps', not 'all'$"),
    "record not a str": (run_with(record=None), ValueError, r"^record must be one of"),
    "unknown metric": (scattered_with(metrics=("steps", "median")), ValueError, r"^metrics must name metrics among .* not 'median'$"),
    "metric with a blank": (concentric_with(metrics=" gap"), ValueError, r"not ' gap'$"),
    "metrics not a sequence": (scattered_with(metrics=3), TypeError, r"^metrics must be a metric name or a sequence"),
    "unknown norm": (scattered_with(norm="l2"), ValueError, r"^norm must be 'max', 'infinity' or 'frobenius'.*not 'l2'$"),
    "max_steps 0": (run_with(max_steps=0), ValueError, r"^max_steps must be at least 1, not 0$"),
    "max_steps negative": (scattered_with(max_steps=-1), OverflowError, r"^max_steps must be an integer in \[0, 2\*\*64\)"),
    "max_steps 2**64": (sweep_with(max_steps=2**64), OverflowError, r"^max_steps must be an integer in \[0, 2\*\*64\)"),
    "max_steps float": (run_with(max_steps=10.0), TypeError, r"^max_steps must be an integer, not 'float'$"),
    "max_steps bool": (run_with(max_steps=True), TypeError, r"^max_steps must be an integer, not bool$"),
    "tol NaN": (run_with(tol=float("nan")), ValueError, r"^tol must be a number >= 0"),
    "tol negative": (sweep_with(tol=-1e-9), ValueError, r"^tol must be a number >= 0"),
    "tol text": (scattered_with(tol="1e-8"), TypeError, r"^tol must be a real number, not 'str'$"),
    "cutoff NaN": (scattered_with(cutoff=float("nan")), ValueError, r"^cutoff must be a number >= 0"),
    "game 1-D": (run_with(a=np.ones(4)), ValueError, r"^a must be a payoff matrix \(2-D\), not a 1-D array of shape \(4,\)$"),
    "game 3-D": (scattered_with(a=GAMES), ValueError, r"^a must be a payoff matrix \(2-D\)"),
    "game complex": (run_with(a=PENNIES + 1j), TypeError, r"^a must be a payoff matrix of real numbers, not an array of dtype complex128$"),
    "game of text": (concentric_with(a=[["1", "2"]]), TypeError, r"^a must be a payoff matrix of real numbers"),
    "game empty": (run_with(a=np.ones((0, 2))), ValueError, r"^a must have at least one row and one column"),
    "game with NaN": (scattered_with(a=np.array([[1.0, np.nan], [0.0, 1.0]])), ValueError, r"^a must hold finite numbers$"),
    "games with infinity": (sweep_with(games=GAMES * np.inf), ValueError, r"^games must hold finite numbers$"),
    "games 2-D": (sweep_with(games=PENNIES), ValueError, r"^games must be a stack of payoff matrices of one shape \(3-D\)"),
    "games ragged": (sweep_with(games=np.ones((2, 2, 0))), ValueError, r"^games must have at least one row and one column"),
    "optimizer Ogda": (run_with(optimizer=kestrane.Ogda(0.1, 2)), TypeError, r"^optimizer must be a kestrane.Optimizer .*not 'Ogda'$"),
    "optimizer None": (scattered_with(optimizer=None), TypeError, r"^optimizer must be a kestrane.Optimizer"),
    "one of the optimizers": (sweep_with(optimizers=[OPT, "ogda"]), TypeError, r"^optimizers\[1\] must be a kestrane.Optimizer"),
    "optimizers one optimizer": (sweep_with(optimizers=OPT), TypeError, r"^optimizers must be a sequence of kestrane.Optimizer"),
    "optimizer dim that does not fit": (run_with(optimizer=kestrane.Optimizer.ogda(0.1, 3)), ValueError,
                                        r"^optimizer holds 3 entries for the row player, but the game has 2 rows and 2 columns"),
    "x0 of the wrong length": (run_with(x0=np.ones(3)), ValueError, r"^x0 must have 2 entries"),
    "y0 not finite": (scattered_with(y0=np.array([np.nan, 1.0])), ValueError, r"^y0 must hold finite numbers$"),
    "y0 2-D": (sweep_with(y0=np.ones((1, 2))), ValueError, r"^y0 must be a strategy \(1-D\)"),
    "empty range": (scattered_with(inner_radius=0.5), ValueError, r"^inner_radius must be below outer_radius .*\[0.5, 0.5\)$"),
    "reversed range": (perturbation_with(inner_radius=1.0), ValueError, r"^inner_radius must be below outer_radius"),
    "NaN range": (concentric_with(outer_radius=float("nan")), ValueError, r"^inner_radius must be below outer_radius"),
    "infinite width": (scattered_with(inner_radius=-1e308, outer_radius=1e308), ValueError, r"must have a finite width"),
    "infinite bound": (perturbation_with(outer_radius=float("inf")), ValueError, r"must have a finite width"),
    "later slice empty": (concentric_with(inner_radius=1.0, outer_radius=1.0 + 4.4e-16, num_slices=3), ValueError,
                          r"^num_slices=3 cuts .* slice 1 would be"),
    "num_slices 0": (concentric_with(num_slices=0), ValueError, r"^num_slices must be at least 1, not 0$"),
    "num_samples negative": (scattered_with(num_samples=-4), OverflowError, r"^num_samples must be an integer in \[0, 2\*\*64\)"),
    "seed negative": (scattered_with(seed=-1), OverflowError, r"^seed must be an integer in \[0, 2\*\*64\), not -1$"),
    "seed 2**64": (concentric_with(seed=2**64), OverflowError, r"^seed must be an integer in \[0, 2\*\*64\)"),
    "seed bool": (scattered_with(seed=True), TypeError, r"^seed must be an integer, not bool$"),
    "seed float": (perturbation_with(seed=1.0), TypeError, r"^seed must be an integer, not 'float'$"),
    "index 2**64": (perturbation_with(index=2**64), OverflowError, r"^index must be an integer in \[0, 2\*\*64\)"),
    "index negative": (perturbation_with(index=-1), OverflowError, r"^index must be an integer in \[0, 2\*\*64\)"),
    "shape not a pair": (perturbation_with(shape=(2,)), TypeError, r"^shape must be a pair \(rows, cols\)"),
    "shape without rows": (perturbation_with(shape=(0, 2)), ValueError, r"^shape\[0\] must be at least 1, not 0$"),
    "chunk_size 0": (scattered_with(chunk_size=0), ValueError, r"^chunk_size must be at least 1, not 0$"),
    "chunk_size float": (sweep_with(chunk_size=2.5), TypeError, r"^chunk_size must be an integer"),
    "progress 1": (concentric_with(progress=1), TypeError, r"^progress must be True or False, not 'int'$"),
}


class NoWork:
    """Stands in for the native module: any call means that work started."""

    def __getattr__(self, name: str) -> Any:
        raise AssertionError(f"the native {name} was reached")


@pytest.mark.parametrize(("call", "error", "message"), REFUSALS.values(), ids=REFUSALS.keys())
def test_refused_arguments_fail_clearly_before_any_work(monkeypatch: pytest.MonkeyPatch, call: Callable[[], object],
                                                        error: type[Exception], message: str) -> None:
    monkeypatch.setattr(lab, "_kestrane_lab", NoWork())
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize("names", [("MAX", ["Steps", "GAP", "steps"]), ("Frobenius", "Total_Var")])
def test_names_are_read_in_any_letter_case(names: tuple[str, Any]) -> None:
    norm, metrics = names
    st = lab.scattered(PENNIES, OPT, 5, 20, 0.0, 0.5, seed=3, norm=norm, metrics=metrics)
    expected = [m.lower() for m in ([metrics] if isinstance(metrics, str) else metrics)]
    assert list(st.metrics) == list(dict.fromkeys(expected))
    assert st.params["norm"] == norm.lower()


# ---------------------------------------------------------------------------
# Results: provenance, saving, pickling, frames and progress


@pytest.fixture(scope="module")
def results() -> dict[str, lab.Run | lab.Sweep | lab.Study]:
    optimizer = kestrane.Optimizer.omwuoomd(0.1, 2)
    return {
        "run": lab.run(PENNIES, optimizer, max_steps=60, record="all", x0=np.array([0.9, 0.1])),
        "run none": lab.run(PENNIES, optimizer, max_steps=60, record="none"),
        "sweep": lab.sweep(GAMES, [optimizer, kestrane.Optimizer.ogda(-0.0, 2)], max_steps=40, record="gaps"),
        "scattered": lab.scattered(PENNIES, optimizer, 9, 40, 0.0, 0.5, seed=2**63 + 5, metrics=ALL_METRICS),
        "concentric": lab.concentric(PENNIES, optimizer, 10, 40, 0.1, 0.5, 3, seed=4, norm=None, metrics="var_last"),
    }


RESULT_NAMES = ["run", "run none", "sweep", "scattered", "concentric"]


@pytest.mark.parametrize("name", RESULT_NAMES)
def test_results_carry_their_provenance_in_a_short_repr(results: dict[str, Any], name: str) -> None:
    result = results[name]
    assert result.version == lab.__version__ and lab.__version__ not in ("", "unknown")
    assert result.params["function"] == name.split()[0]
    text = repr(result)
    assert text.startswith(type(result).__name__ + "(") and len(text) < 250 and "\n" not in text
    if isinstance(result, lab.Study):
        assert f"seed={result.seed}" in text


@pytest.mark.parametrize("name", RESULT_NAMES)
def test_save_writes_plain_npz_that_load_reads_back(results: dict[str, Any], name: str, tmp_path: Path) -> None:
    result = results[name]
    path = tmp_path / "result.npz"
    result.save(path)
    loaded = lab.load(path)
    assert type(loaded) is type(result) and loaded == result
    with np.load(path, allow_pickle=False) as files:
        meta = json.loads(str(files["meta"]))
        assert meta["type"] == type(result).__name__ and meta["version"] == lab.__version__
        for key, value in result.params.items():
            if isinstance(value, np.ndarray):
                assert bits(files[f"params.{key}"]) == bits(value)
            else:
                assert json.dumps(meta["params"][key]) == json.dumps(value)
        if isinstance(result, lab.Study):
            assert meta["values"]["seed"] == result.seed
            for metric, values in result.metrics.items():
                assert bits(files[f"metrics.{metric}"]) == bits(values)
        else:
            assert bits(files["x"]) == bits(result.x)


def test_equality_sees_one_changed_bit(results: dict[str, Any]) -> None:
    study = pickle.loads(pickle.dumps(results["scattered"]))
    assert study == results["scattered"]
    study.metrics["gap"][3] = np.nextafter(study.metrics["gap"][3], np.inf)
    assert study != results["scattered"]
    other = pickle.loads(pickle.dumps(results["run"]))
    other.params["tol"] = 1e-9
    assert other != results["run"]


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_results_pickle(results: dict[str, Any], protocol: int) -> None:
    for name in RESULT_NAMES:
        back = pickle.loads(pickle.dumps(results[name], protocol=protocol))
        assert type(back) is type(results[name]) and back == results[name], name


def test_to_frame(results: dict[str, Any]) -> None:
    run = results["run"].to_frame()
    assert list(run.columns) == ["step", "gap", "x[0]", "x[1]", "y[0]", "y[1]"]
    assert len(run) == results["run"].steps and bits(run["gap"].to_numpy()) == bits(results["run"].gaps)
    last = results["run none"].to_frame()
    assert len(last) == 1 and last["step"][0] == results["run none"].steps - 1
    sweep = results["sweep"].to_frame()
    assert len(sweep) == 4 and list(sweep["optimizer"]) == [0, 1, 0, 1] and list(sweep["game"]) == [0, 0, 1, 1]
    assert bits(sweep["steps"].to_numpy()) == bits(results["sweep"].steps.ravel())
    rings = results["concentric"].to_frame()
    assert list(rings.columns) == ["sample", "slice", "low", "high", "var_last"]
    assert list(rings["slice"]) == [0, 0, 0, 1, 1, 1, 2, 2, 2]
    assert bits(rings["low"].to_numpy()) == bits(results["concentric"].slice_boundaries[[0, 0, 0, 1, 1, 1, 2, 2, 2], 0])
    scattered = results["scattered"].to_frame()
    assert list(scattered.columns) == ["sample", "slice", "low", "high", "norm", *ALL_METRICS]
    assert scattered["steps"].dtype == np.int64 and scattered["converged"].dtype == np.bool_


def test_to_frame_without_pandas_says_so(results: dict[str, Any], monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setitem(sys.modules, "pandas", None)
    for name in RESULT_NAMES:
        with pytest.raises(ImportError, match="^to_frame needs pandas"):
            results[name].to_frame()


@pytest.mark.parametrize("progress", [True, False])
def test_progress_goes_to_stderr_only_when_asked(capsys: pytest.CaptureFixture[str], progress: bool) -> None:
    lab.scattered(PENNIES, OPT, 25, 30, 0.0, 0.5, seed=1, progress=progress)
    lab.sweep(GAMES, [OPT, OPT, OPT], max_steps=30, progress=progress)
    captured = capsys.readouterr()
    assert captured.out == ""
    if progress:
        assert "25/25" in captured.err and "6/6" in captured.err
    else:
        assert captured.err == ""


# ---------------------------------------------------------------------------
# The stub


EXAMPLE = Path(__file__).resolve().parent / "lab_typing_example.py"


def stubs_beside_the_modules(directory: Path) -> dict[str, str]:
    """An environment whose MYPYPATH holds the stubs found beside the imported kestrane and kestrane_lab
    (the source copies for a module imported from a build directory)."""
    directory.mkdir()
    sources = Path(__file__).resolve().parent.parent / "src"
    for module in (kestrane, lab):
        beside = Path(module.__file__).resolve().parent  # type: ignore[arg-type]
        name = module.__name__
        stub = next(path for path in (beside / f"{name}.pyi", beside / f"{name}-stubs" / "__init__.pyi",
                                      sources / f"{name}.pyi") if path.is_file())
        (directory / f"{name}.pyi").write_bytes(stub.read_bytes())
    return {**os.environ, "MYPYPATH": str(directory)}


def test_stubtest_finds_no_inconsistency(tmp_path: Path) -> None:
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "kestrane_lab"], cwd=tmp_path,
                          env=stubs_beside_the_modules(tmp_path / "stubs"), capture_output=True, text=True,
                          timeout=900, check=False)
    assert done.returncode == 0, done.stdout + done.stderr


def test_typing_example_passes_mypy_strict_and_runs(tmp_path: Path) -> None:
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--cache-dir",
                           str(tmp_path / "cache"), str(EXAMPLE)], cwd=tmp_path,
                          env=stubs_beside_the_modules(tmp_path / "stubs"), capture_output=True, text=True,
                          timeout=900, check=False)
    assert done.returncode == 0, done.stdout + done.stderr
    misuse = tmp_path / "misuse.py"
    misuse.write_text("import kestrane_lab as lab\nlab.run([[1.0]], 'ogda', max_steps=5)\n"
                      "lab.scattered([[1.0]], None, 5, 5, 0.0, 1.0, seed='7')\nlab.run([[1.0]], None, 5)\n")
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--cache-dir",
                           str(tmp_path / "cache"), str(misuse)], cwd=tmp_path,
                          env=stubs_beside_the_modules(tmp_path / "more-stubs"), capture_output=True, text=True,
                          timeout=900, check=False)
    # A str and None are no optimizer, a str no seed; max_steps is keyword-only.
    errors = {(line.split(":")[1], line.rsplit("[", 1)[1].rstrip("]")) for line in done.stdout.splitlines()
              if ": error:" in line}
    assert errors == {("2", "arg-type"), ("3", "arg-type"), ("4", "arg-type"), ("4", "call-arg")}, done.stdout
    runpy.run_path(str(EXAMPLE), run_name="__main__")
