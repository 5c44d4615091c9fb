"""The private native core of kestrane_lab, exercised directly: lean runs against the
fixed module, sweeps and seeded studies against lean runs, the sample streams against
NumPy's Philox, and the lock, interrupt and thread-count behaviour."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _kestrane_lab as native
import kestrane

KINDS = {
    "ogda": kestrane.Optimizer.ogda,
    "omwuoomd": kestrane.Optimizer.omwuoomd,
    "omwuoftrl": kestrane.Optimizer.omwuoftrl,
}
NONE, GAPS, ALL = 0, 1, 2


def dyn_of(kind, optimizer, eta):
    x_side, y_side = optimizer.__reduce__()[2]
    return (kind, eta, eta, x_side, y_side)


def make(kind, eta, r, c):
    """An optimizer and its dyn tuple; dim 1 adapts to a non-square game."""
    optimizer = KINDS[kind](eta, r if r == c else 1)
    return optimizer, dyn_of(kind, optimizer, eta)


def fixed_run(a, kind, eta, x0, y0, max_steps):
    optimizer, _ = make(kind, eta, *a.shape)
    state = kestrane.GameState(x0, y0, a)
    return kestrane.Experiment(state, optimizer, max_steps).run_experiment_until_convergence_in_place()


CASES = [
    ("ogda", 0.1, (2, 2), 11),
    ("omwuoomd", 0.2, (2, 2), 12),
    ("omwuoftrl", 0.1, (3, 5), 13),
    ("ogda", 0.05, (10, 10), 14),
    ("omwuoomd", 0.05, (4, 17), 15),
]


@pytest.mark.parametrize("kind, eta, shape, seed", CASES)
def test_run_equals_the_fixed_experiment(kind, eta, shape, seed):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal(shape)
    x0, y0 = rng.random(shape[0]), rng.random(shape[1])
    _, dyn = make(kind, eta, *shape)
    steps, converged, gap, x, y, gaps, xh, yh = native.run(a, dyn, x0, y0, 4000, 1e-8, ALL)
    fixed = fixed_run(a, kind, eta, x0, y0, 4000)
    assert gaps.shape == (steps,) and xh.shape == (steps, shape[0]) and yh.shape == (steps, shape[1])
    np.testing.assert_array_equal(gaps, fixed.gaps_history[:steps])
    np.testing.assert_array_equal(xh, fixed.x_history[:steps])
    np.testing.assert_array_equal(yh, fixed.y_history[:steps])
    np.testing.assert_array_equal(x, xh[-1])
    np.testing.assert_array_equal(y, yh[-1])
    assert gap == gaps[-1]
    assert converged == (gap < 1e-8)
    if converged:
        assert steps < 4000 and np.all(fixed.gaps_history[steps:] == gap)
    else:
        assert steps == 4000


def test_a_converging_run_stops_at_its_first_gap_below_tol():
    a = np.array([[2.0, -1.0], [-1.0, 1.0]])
    _, dyn = make("ogda", 0.1, 2, 2)
    steps, converged, gap, *_ , gaps, _xh, _yh = native.run(a, dyn, None, None, 5000, 1e-3, GAPS)
    assert converged and gap < 1e-3
    assert np.all(gaps[:-1] >= 1e-3)
    # A looser tolerance stops no later, on the same gaps.
    looser = native.run(a, dyn, None, None, 5000, 1e-2, GAPS)
    assert looser[0] <= steps
    np.testing.assert_array_equal(looser[5], gaps[: looser[0]])


def test_default_start_is_the_unprojected_uniform_strategy():
    rng = np.random.default_rng(3)
    a = rng.standard_normal((7, 7))  # 1/7 changes its bits when projected
    _, dyn = make("omwuoomd", 0.1, 7, 7)
    *_, xh, yh = native.run(a, dyn, None, None, 3, 0.0, ALL)
    np.testing.assert_array_equal(xh[0], np.full(7, 1.0) / 7)
    np.testing.assert_array_equal(yh[0], np.full(7, 1.0) / 7)


def test_tol_zero_runs_the_whole_budget_and_record_modes_agree():
    a = np.array([[1.0, 0.0], [0.0, 1.0]])  # converges fast at 1e-8
    _, dyn = make("ogda", 0.1, 2, 2)
    full = native.run(a, dyn, None, None, 300, 0.0, ALL)
    assert full[0] == 300 and not full[1]
    gaps_only = native.run(a, dyn, None, None, 300, 0.0, GAPS)
    bare = native.run(a, dyn, None, None, 300, 0.0, NONE)
    assert gaps_only[6] is None and gaps_only[7] is None
    assert bare[5] is None and bare[6] is None and bare[7] is None
    for other in (gaps_only, bare):
        assert other[:3] == full[:3]
        np.testing.assert_array_equal(other[3], full[3])
        np.testing.assert_array_equal(other[4], full[4])
    np.testing.assert_array_equal(gaps_only[5], full[5])


@pytest.mark.parametrize("record", [NONE, GAPS, ALL])
def test_a_huge_budget_that_converges_early_allocates_little(record):
    a = np.array([[1.0, 0.0], [0.0, 1.0]])
    _, dyn = make("ogda", 0.1, 2, 2)
    steps, converged, *_ = native.run(a, dyn, None, None, 10**12, 1e-8, record)
    assert converged and steps < 10**4


def test_run_failures_are_runtime_errors_and_bad_arguments_are_refused():
    a = np.eye(3)
    _, dyn = make("ogda", 0.1, 2, 2)  # vectors of 2 on a 3 x 3 game
    with pytest.raises(RuntimeError, match="not compatible"):
        native.run(a, dyn, None, None, 10, 1e-8, NONE)
    _, good = make("ogda", 0.1, 3, 3)
    bad = [
        (("gda", 0.1, 0.2, good[3], good[4]), ValueError, "gda keeps no internal vectors"),
        (("sgd", 0.1, 0.1, good[3], good[4]), ValueError, "unknown dynamic kind"),
        (("ogda", 0.1, 0.1, good[3]), TypeError, "tuple"),
        (("ogda", 0.1, 0.1, [1.0], good[4]), TypeError, "dyn"),
    ]
    for dyn_, error, message in bad:
        with pytest.raises(error, match=message):
            native.run(a, dyn_, None, None, 10, 1e-8, NONE)
    for args, error in [
        ((a, good, None, None, 0, 1e-8, NONE), ValueError),
        ((a, good, None, None, 10, float("nan"), NONE), ValueError),
        ((a, good, None, None, 10, -1.0, NONE), ValueError),
        ((a, good, None, None, 10, 1e-8, 3), ValueError),
        ((a, good, None, None, -1, 1e-8, NONE), OverflowError),
        ((a[0], good, None, None, 10, 1e-8, NONE), TypeError),
        ((a, good, np.ones((2, 2)), None, 10, 1e-8, NONE), TypeError),
    ]:
        with pytest.raises(error):
            native.run(*args)


def test_unallocatable_histories_raise_memory_error_naming_the_bytes():
    rng = np.random.default_rng(0)
    games = rng.standard_normal((2, 2, 2))
    _, dyn = make("ogda", 0.1, 2, 2)
    with pytest.raises(MemoryError, match="bytes"):
        native.sweep(games, [dyn], None, None, 2**62, 1e-8, GAPS, None)


def sweep_inputs(shape, games, seed):
    rng = np.random.default_rng(seed)
    stack = rng.standard_normal((games, *shape))
    dyns = [make(kind, eta, *shape)[1] for kind in KINDS for eta in (0.02, 0.2)]
    return stack, dyns


@pytest.mark.parametrize("shape, games", [((2, 2), 11), ((10, 10), 9), ((3, 17), 5)])
@pytest.mark.parametrize("record", [NONE, GAPS])
def test_sweep_pairs_equal_lone_runs(shape, games, record):
    stack, dyns = sweep_inputs(shape, games, 7)
    steps, converged, gap, x, y, gaps = native.sweep(stack, dyns, None, None, 1500, 1e-6, record, None)
    assert steps.shape == (games, len(dyns)) and steps.dtype == np.int64 and converged.dtype == bool
    assert x.shape == (games, len(dyns), shape[0]) and y.shape == (games, len(dyns), shape[1])
    for g in range(games):
        for o, dyn in enumerate(dyns):
            alone = native.run(stack[g], dyn, None, None, 1500, 1e-6, GAPS)
            assert (steps[g, o], converged[g, o]) == alone[:2]
            assert gap[g, o] == alone[2] or (np.isnan(gap[g, o]) and np.isnan(alone[2]))
            np.testing.assert_array_equal(x[g, o], alone[3])
            np.testing.assert_array_equal(y[g, o], alone[4])
            if record == GAPS:
                np.testing.assert_array_equal(gaps[g, o, : alone[0]], alone[5])
                assert np.all(np.isnan(gaps[g, o, alone[0]:]))
            else:
                assert gaps is None


def test_sweep_from_a_given_start_and_a_used_optimizer_equals_lone_runs():
    rng = np.random.default_rng(21)
    stack = rng.standard_normal((9, 3, 3))
    x0, y0 = rng.random(3), rng.random(3)
    # An optimizer that has already run: its vectors are not the reset ones.
    optimizer = kestrane.Optimizer.omwuoomd(0.1, 3)
    kestrane.Experiment(kestrane.GameState(x0, y0, stack[0]), optimizer, 7).run_experiment_until_convergence_in_place()
    dyn = dyn_of("omwuoomd", optimizer, 0.1)
    steps, _, gap, x, _, _ = native.sweep(stack, [dyn], x0, y0, 800, 1e-8, NONE, None)
    for g in range(9):
        alone = native.run(stack[g], dyn, x0, y0, 800, 1e-8, NONE)
        assert steps[g, 0] == alone[0] and gap[g, 0] == alone[2]
        np.testing.assert_array_equal(x[g, 0], alone[3])


def test_sweep_refuses_malformed_input():
    stack, dyns = sweep_inputs((2, 2), 3, 1)
    for args, error in [
        ((stack[0], dyns, None, None, 10, 1e-8, NONE, None), TypeError),
        ((stack, dyns, None, None, 10, 1e-8, ALL, None), ValueError),
        ((stack, [("ogda",)], None, None, 10, 1e-8, NONE, None), TypeError),
        ((stack, 5, None, None, 10, 1e-8, NONE, None), TypeError),
        ((stack, dyns, None, None, 10, 1e-8, NONE, 3), TypeError),
    ]:
        with pytest.raises(error):
            native.sweep(*args)


HISTORY_METRICS = ("max_last", "max_last_10", "var_last", "var_last_10", "total_var")


def ordered_sum(values):
    """Added one after another (not np.sum's pairwise order, nor sum()'s compensated one)."""
    total = 0.0
    for v in values:
        total += float(v)
    return total


def frobenius(m):
    return np.sqrt(ordered_sum(float(v) * float(v) for v in m.ravel()))


def metric_of(name, gaps, cutoff):
    """The fixed module's metric formulas, over a history filled after convergence."""
    k = len(gaps)
    if name == "total_var":
        return ordered_sum(abs(gaps[i] - gaps[i - 1]) for i in range(1, k))
    start = int(k * (1.0 - cutoff))
    tail = gaps[start:]
    if name.startswith("max_last"):
        return float(np.max(tail)) if len(tail) else -np.inf
    mean = ordered_sum(tail) / len(tail)
    return ordered_sum(((g - mean) * (g - mean)) / len(tail) for g in tail)


@pytest.mark.parametrize("kind, shape", [("omwuoomd", (2, 2)), ("ogda", (3, 3)), ("omwuoftrl", (3, 18))])
def test_study_samples_replay_as_runs_of_their_perturbed_games(kind, shape):
    rng = np.random.default_rng(5)
    base = rng.standard_normal(shape)
    _, dyn = make(kind, 0.05, *shape)
    rings = np.array([[0.0, 0.2], [0.2, 0.5]])
    max_steps, cutoff, seed = 600, 0.3, 2**63 + 12345
    metrics = ("steps", "converged", "gap") + HISTORY_METRICS
    norms, columns = native.study(base, dyn, seed, 3, 10, rings, 8, max_steps, 1e-8, 2, 0, metrics, cutoff, None, None, None)
    assert norms.shape == (10,) and len(columns) == len(metrics)
    for j in range(10):
        i = 3 + j
        low, high = rings[i // 8]
        p = native.perturbation(*shape, low, high, seed, i, 0, -1)
        assert norms[j] == frobenius(p)
        assert np.all((np.abs(p) >= low) & (np.abs(p) < high))
        steps, converged, gap, _, _, gaps, _, _ = native.run(base + p, dyn, None, None, max_steps, 1e-8, GAPS)
        filled = np.concatenate([gaps, np.full(max_steps - steps, gaps[-1])])
        if all(n in (1, 2, 4) for n in shape):  # sizes whose uniform strategy the projection keeps exact
            fixed = fixed_run(base + p, kind, 0.05, np.ones(shape[0]), np.ones(shape[1]), max_steps)
            np.testing.assert_array_equal(filled, fixed.gaps_history)
        assert (columns[0][j], columns[1][j], columns[2][j]) == (steps, converged, gap)
        for name, column in zip(HISTORY_METRICS, columns[3:]):
            assert column[j] == metric_of(name, filled, cutoff), name


def test_study_equals_the_fixed_studys_metric_bits_on_the_same_game():
    """A one-sample fixed scattered study with a vanishing ring reproduces the base game;
    the lab's run of that game with the same metric must agree."""
    base = np.array([[0.3, -0.2], [-0.1, 0.4]])
    optimizer, dyn = make("omwuoomd", 0.1, 2, 2)
    tiny = np.array([[0.0, 5e-324]])
    _, (value,) = native.study(base, dyn, 1, 0, 1, tiny, 1, 500, 1e-8, -1, 0, ("var_last",), 0.1, None, None, None)
    fixed = kestrane.scattered_exploration(base, optimizer, 1, 500, 0.0, 5e-324, "max", "var_last", 0.1)
    assert value == fixed.metrics[0]


def test_study_is_the_same_however_it_is_chunked():
    base = np.array([[1.0, -1.0], [-1.0, 1.0]])
    _, dyn = make("omwuoftrl", 0.1, 2, 2)
    rings = np.array([[0.0, 0.3]])
    whole = native.study(base, dyn, 99, 0, 21, rings, 21, 400, 1e-8, 0, 0, ("gap", "total_var"), 0.1, None, None, None)
    parts = [native.study(base, dyn, 99, first, n, rings, 21, 400, 1e-8, 0, 0, ("gap", "total_var"), 0.1, None, None, None)
             for first, n in [(0, 5), (5, 9), (14, 7)]]
    np.testing.assert_array_equal(whole[0], np.concatenate([p[0] for p in parts]))
    for m in range(2):
        np.testing.assert_array_equal(whole[1][m], np.concatenate([p[1][m] for p in parts]))


def test_study_refuses_malformed_input():
    base = np.eye(2)
    _, dyn = make("ogda", 0.1, 2, 2)
    rings = np.array([[0.0, 0.1]])
    ok = [base, dyn, 1, 0, 4, rings, 4, 10, 1e-8, 0, 0, ("steps",), 0.1, None, None, None]
    for position, value, error in [
        (11, ("steps", "nope"), ValueError),
        (10, 2, ValueError),
        (9, 3, ValueError),
        (5, np.array([[0.1, 0.1]]), ValueError),
        (5, np.array([[0.0, np.inf]]), ValueError),
        (5, np.array([0.0, 0.1]), TypeError),
        (6, 0, ValueError),
        (4, 5, ValueError),  # sample 4 would need a second ring
        (2, 2**64, OverflowError),
        (15, "yes", TypeError),
    ]:
        args = list(ok)
        args[position] = value
        with pytest.raises(error):
            native.study(*args)


def test_perturbation_streams_match_numpy_philox():
    seed, index, shape = 2**64 - 5, 3, (3, 4)
    generator = np.random.Philox(counter=np.array([2**64 - 1, index - 1, 0, 0], dtype=np.uint64),
                                 key=np.array([seed, 0], dtype=np.uint64))
    raw = generator.random_raw(2 * shape[0] * shape[1])
    low, high = 0.25, 0.75
    units = (raw[0::2] >> np.uint64(11)).astype(np.float64) * 2.0**-53
    magnitudes = np.minimum(low + units * (high - low), np.nextafter(high, -np.inf))
    expected = np.where(raw[1::2] < np.uint64(2**63), -magnitudes, magnitudes).reshape(shape)
    np.testing.assert_array_equal(native.perturbation(*shape, low, high, seed, index, 0, -1), expected)
    with pytest.raises(ValueError):
        native.perturbation(2, 2, 1.0, 1.0, 0, 0, 0, -1)


STUDY_SCRIPT = """
import numpy as np, _kestrane_lab as native, kestrane
opt = kestrane.Optimizer.omwuoomd(0.1, 3)
dyn = ("omwuoomd", 0.1, 0.1, *opt.__reduce__()[2])
out = native.study(np.eye(3), dyn, 7, 0, 37, np.array([[0.0, 0.5]]), 37, 300, 1e-8, 2, 0,
                   ("steps", "max_last"), 0.1, None, None, None)
games = np.random.default_rng(0).standard_normal((13, 3, 3))
sw = native.sweep(games, [dyn], None, None, 300, 1e-8, 1, None)
print(np.concatenate([out[0], out[1][0].astype(float), out[1][1], sw[0].ravel().astype(float), sw[2].ravel()]).tobytes().hex())
"""


def test_equal_bits_for_every_worker_count():
    outputs = set()
    for threads in ("1", "2", "3"):
        env = dict(os.environ, KESTRANE_NUM_THREADS=threads)
        done = subprocess.run([sys.executable, "-c", STUDY_SCRIPT], env=env, capture_output=True, text=True, check=True)
        outputs.add(done.stdout)
    assert len(outputs) == 1


def long_study(progress=None):
    base = np.eye(20)
    _, dyn = make("omwuoftrl", 0.01, 20, 20)
    return native.study(base, dyn, 1, 0, 4000, np.array([[0.0, 0.5]]), 4000, 20000, 0.0, -1, 0,
                        ("steps",), 0.1, None, None, progress)


def test_the_lock_is_released_and_progress_can_stop_the_work():
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    reports = []

    def progress(done):
        reports.append(done)
        if len(reports) == 3:
            raise LookupError("enough")

    thread = threading.Thread(target=count)
    thread.start()
    try:
        with pytest.raises(LookupError, match="enough"):
            long_study(progress)
    finally:
        stop.set()
        thread.join()
    assert len(ticks) > 20  # the other thread ran while the study did
    assert reports == sorted(reports)


def test_ctrl_c_raises_keyboard_interrupt():
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            long_study()
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
