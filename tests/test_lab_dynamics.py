"""kestrane_lab's dynamics and the radial design: every rule against a plain NumPy loop with one
and two step sizes, the optimistic constructors against kestrane.Optimizer bit for bit, sweeps and
studies (run in lanes) against lone runs, the radial draws against an independent implementation,
their norms against their radii, replay of both designs, and the Dynamic value itself."""

from __future__ import annotations

import math
import pickle

import numpy as np
import pytest

import kestrane
import kestrane_lab as lab

RPS = np.array([[0.0, 1.0, -1.0], [-1.0, 0.0, 1.0], [1.0, -1.0, 0.0]])
GAMES = {
    "rps": RPS,
    "2x3": np.random.default_rng(5).normal(size=(2, 3)),
    "4x4": np.random.default_rng(6).normal(size=(4, 4)),
}
CONSTRUCTORS = {
    "gda": lab.gda, "mwu": lab.mwu, "extragradient": lab.extragradient, "mirror_prox": lab.mirror_prox,
    "ogda": lab.ogda, "omwuoomd": lab.omwuoomd, "omwuoftrl": lab.omwuoftrl,
}
OPTIMIZERS = {"ogda": kestrane.Optimizer.ogda, "omwuoomd": kestrane.Optimizer.omwuoomd,
              "omwuoftrl": kestrane.Optimizer.omwuoftrl}


def bits(array: np.ndarray | None) -> bytes | None:
    return None if array is None else array.tobytes()


# ---------------------------------------------------------------------------
# The rules, written out with NumPy


def project(v: np.ndarray) -> np.ndarray:
    """Euclidean projection onto the simplex, by sorting."""
    u = np.sort(v)[::-1]
    sums = np.cumsum(u) - 1.0
    rho = np.nonzero(u - sums / np.arange(1, v.size + 1) > 0)[0][-1]
    return np.maximum(v - sums[rho] / (rho + 1), 0.0)


def weigh(x: np.ndarray, g: np.ndarray, eta: float) -> np.ndarray:
    e = -eta * g
    p = x * np.exp(e - e.max())
    return p / p.sum()


def softmax(e: np.ndarray) -> np.ndarray:
    w = np.exp(e - e.max())
    return w / w.sum()


def numpy_run(kind: str, a: np.ndarray, eta_x: float, eta_y: float, steps: int) -> tuple[np.ndarray, ...]:
    """x, y and the gap at the start of each step, for `steps` steps from uniform strategies."""
    rows, cols = a.shape
    x, y = np.full(rows, 1.0 / rows), np.full(cols, 1.0 / cols)
    x_hat, y_hat = x.copy(), y.copy()                  # ogda, omwuoomd
    x_sum, y_sum = np.zeros(rows), np.zeros(cols)      # omwuoftrl
    xs, ys, gaps = [], [], []
    for _ in range(steps):
        g, h = a @ y, -(a.T @ x)
        xs.append(x), ys.append(y), gaps.append(-h.min() - g.min())
        if kind == "gda":
            x, y = project(x - eta_x * g), project(y - eta_y * h)
        elif kind == "mwu":
            x, y = weigh(x, g, eta_x), weigh(y, h, eta_y)
        elif kind in ("extragradient", "mirror_prox"):
            stage = (lambda v, d, eta: project(v - eta * d)) if kind == "extragradient" else weigh
            x_half, y_half = stage(x, g, eta_x), stage(y, h, eta_y)
            x, y = stage(x, a @ y_half, eta_x), stage(y, -(a.T @ x_half), eta_y)
        elif kind == "ogda":
            x_hat, y_hat = project(x_hat - eta_x * g), project(y_hat - eta_y * h)
            x, y = project(x_hat - eta_x * g), project(y_hat - eta_y * h)
        elif kind == "omwuoomd":
            w_x, w_y = softmax(-eta_x * g), softmax(-eta_y * h)
            x_hat = x_hat * w_x + np.finfo(float).eps
            y_hat = y_hat * w_y + np.finfo(float).eps
            x_hat, y_hat = x_hat / x_hat.sum(), y_hat / y_hat.sum()
            x, y = x_hat * w_x / (x_hat * w_x).sum(), y_hat * w_y / (y_hat * w_y).sum()
        else:
            x_sum, y_sum = x_sum + g, y_sum + h
            x, y = softmax(-eta_x * (x_sum + g)), softmax(-eta_y * (y_sum + h))
    return np.array(xs), np.array(ys), np.array(gaps)


@pytest.mark.parametrize("kind", CONSTRUCTORS)
@pytest.mark.parametrize("eta", [0.2, (0.05, 0.3)], ids=["one-eta", "pair"])
@pytest.mark.parametrize("game", GAMES)
def test_each_rule_follows_its_numpy_loop(kind: str, eta: float | tuple[float, float], game: str) -> None:
    a = GAMES[game]
    eta_x, eta_y = (eta, eta) if isinstance(eta, float) else eta
    steps = 40
    r = lab.run(a, CONSTRUCTORS[kind](eta), max_steps=steps, tol=0.0, record="all")
    x, y, gaps = numpy_run(kind, a, eta_x, eta_y, steps)
    assert r.steps == steps
    # The products and sums are ordered differently from NumPy's: close, not equal.
    np.testing.assert_allclose(r.x_history, x, rtol=0, atol=1e-12)
    np.testing.assert_allclose(r.y_history, y, rtol=0, atol=1e-12)
    np.testing.assert_allclose(r.gaps, gaps, rtol=0, atol=1e-12)


def test_a_pair_moves_each_player_by_its_own_step() -> None:
    """A zero step freezes its player alone; swapping the pair swaps which one is frozen."""
    a = GAMES["2x3"]
    for kind, make in CONSTRUCTORS.items():
        row_only = lab.run(a, make((0.3, 0.0)), max_steps=5, tol=0.0)
        column_only = lab.run(a, make((0.0, 0.3)), max_steps=5, tol=0.0)
        assert row_only.y_history is not None and column_only.x_history is not None
        # Frozen up to the rounding of a projected uniform vector.
        assert np.abs(row_only.y_history - 1.0 / 3).max() < 1e-15, kind
        assert np.abs(column_only.x_history - 0.5).max() < 1e-15, kind
        assert np.abs(row_only.x_history - 0.5).max() > 1e-3, kind
        assert np.abs(column_only.y_history - 1.0 / 3).max() > 1e-3, kind


# ---------------------------------------------------------------------------
# The optimistic constructors are kestrane's optimizers


@pytest.mark.parametrize("kind", OPTIMIZERS)
@pytest.mark.parametrize("eta", [0.1, 0.7, -0.05])
def test_optimistic_constructors_give_kestranes_bits(kind: str, eta: float) -> None:
    for a in GAMES.values():
        mine = lab.run(a, CONSTRUCTORS[kind](eta), max_steps=300)
        fixed = lab.run(a, OPTIMIZERS[kind](eta, 1), max_steps=300)
        for name in ("x_history", "y_history", "gaps", "x", "y"):
            assert bits(getattr(mine, name)) == bits(getattr(fixed, name)), name
        assert (mine.steps, mine.converged) == (fixed.steps, fixed.converged)


# ---------------------------------------------------------------------------
# Lanes against lone runs


def test_sweeps_of_every_kind_equal_their_runs() -> None:
    """Nine games of each shape (lanes of eight and one left over) with every kind and both eta forms;
    the sweep runs them in lanes, each must give its lone run's bits."""
    dynamics = [make(eta) for make in CONSTRUCTORS.values() for eta in (0.15, (0.4, 0.05))]
    rng = np.random.default_rng(11)
    for shape in ((2, 2), (3, 5), (7, 7)):
        games = rng.normal(size=(9, *shape))
        games[0, 0, :] -= 3.0  # a pure equilibrium: converges early in its lane
        s = lab.sweep(games, dynamics, max_steps=400, record="gaps")
        assert s.converged.any()
        for g in range(games.shape[0]):
            for o, dynamic in enumerate(dynamics):
                r = lab.run(games[g], dynamic, max_steps=400, record="gaps")
                assert s.steps[g, o] == r.steps and bits(s.gaps[g, o, :r.steps]) == bits(r.gaps), (shape, g, dynamic)
                assert bits(s.x[g, o]) == bits(r.x) and bits(s.y[g, o]) == bits(r.y), (shape, g, dynamic)


def test_collapsing_strategies_keep_their_bits_in_lanes() -> None:
    """Large steps drive mwu and mirror_prox onto a few actions, through subnormal entries, whose
    products are formed apart; in lanes and alone they must give the same bits."""
    smallest_normal = np.finfo(float).tiny
    dynamics = [lab.mwu(1.0), lab.mirror_prox(1.0), lab.mwu((2.0, 0.5))]
    rng = np.random.default_rng(3)
    for shape in ((2, 2), (3, 5), (10, 10)):
        games = rng.normal(size=(9, *shape))
        s = lab.sweep(games, dynamics, max_steps=1500, tol=0.0, record="gaps")
        collapsed = 0
        for g in range(games.shape[0]):
            for o, dynamic in enumerate(dynamics):
                r = lab.run(games[g], dynamic, max_steps=1500, tol=0.0, record="all")
                assert bits(s.gaps[g, o]) == bits(r.gaps) and bits(s.x[g, o]) == bits(r.x), (shape, g, dynamic)
                entries = np.concatenate([r.x_history, r.y_history], axis=1)
                collapsed += int(((entries > 0) & (entries < smallest_normal)).any())
        assert collapsed >= 10, shape  # the case is there to be tested


@pytest.mark.parametrize("design", ["entries", "radial"])
@pytest.mark.parametrize("kind", ["gda", "mwu", "extragradient", "mirror_prox"])
def test_study_samples_of_baselines_replay_as_runs(kind: str, design: str) -> None:
    a = RPS + 0.25
    dynamic = CONSTRUCTORS[kind]((0.2, 0.1))
    st = lab.scattered(a, dynamic, 19, 300, 0.05, 0.5, seed=314, design=design,
                       metrics=("steps", "gap", "max_last"))
    assert st.norms is not None
    for i in (0, 7, 18):
        p = lab.perturbation(a.shape, 0.05, 0.5, st.seed, i, design=design)
        r = lab.run(a + p, dynamic, max_steps=300, record="gaps")
        assert st.metrics["steps"][i] == r.steps
        assert bits(st.metrics["gap"][i:i + 1]) == bits(np.array([r.gap]))
        assert st.norms[i] == np.abs(p).max()


# ---------------------------------------------------------------------------
# The radial design


def philox_units(seed: int, index: int) -> list[float]:
    generator = np.random.Philox(counter=np.array([2**64 - 1, index - 1, 0, 0], dtype=np.uint64),
                                 key=np.array([seed, 0], dtype=np.uint64))
    raw = generator.random_raw(4096)
    return [float(v >> np.uint64(11)) * 2.0**-53 for v in raw]


def radial_reference(shape: tuple[int, int], low: float, high: float, seed: int, index: int, norm: str) -> np.ndarray:
    """Marsaglia's polar method over the sample's Philox stream, with the C library's log (math.log),
    then the direction divided by its norm and multiplied by a radius drawn after it."""
    units = iter(philox_units(seed, index))
    count = shape[0] * shape[1]
    entries: list[float] = []
    while len(entries) < count:
        while True:
            u, v = 2.0 * next(units) - 1.0, 2.0 * next(units) - 1.0
            s = u * u + v * v
            if 0.0 < s < 1.0:
                break
        f = math.sqrt(-2.0 * math.log(s) / s)
        entries += [u * f, v * f]
    direction = np.array(entries[:count]).reshape(shape)
    if norm == "max":
        length = float(np.abs(direction).max())
    elif norm == "infinity":
        length = max(sum_in_order(np.abs(row)) for row in direction)
    else:
        length = math.sqrt(sum_in_order(direction.ravel() ** 2))
    radius = min(low + next(units) * (high - low), math.nextafter(high, -math.inf))
    return radius * (direction / length)


def sum_in_order(values: np.ndarray) -> float:
    total = 0.0
    for v in values:
        total += float(v)
    return total


@pytest.mark.parametrize("norm", ["max", "infinity", "frobenius"])
@pytest.mark.parametrize("shape", [(1, 1), (2, 3), (5, 5)])
def test_radial_draws_follow_the_polar_method(norm: str, shape: tuple[int, int]) -> None:
    seed = 2**64 - 9
    for index in (1, 3, 2**40):  # NumPy's counter carries into word 2 for index 0
        drawn = lab.perturbation(shape, 0.25, 0.75, seed, index, design="radial", norm=norm)
        np.testing.assert_array_equal(drawn, radial_reference(shape, 0.25, 0.75, seed, index, norm))


NORMS = {
    "max": lambda m: np.abs(m).max(axis=(-2, -1)),
    "infinity": lambda m: np.abs(m).sum(axis=-1).max(axis=-1),
    "frobenius": lambda m: np.sqrt((m ** 2).sum(axis=(-2, -1))),
}


@pytest.mark.parametrize("norm", NORMS)
def test_radial_norms_are_their_radii_and_cover_the_range(norm: str) -> None:
    a = np.zeros((10, 10)) + 0.5
    radial = lab.scattered(a, lab.ogda(0.1), 600, 5, 0.0, 1.0, seed=3, norm=norm, design="radial", metrics="steps")
    assert radial.norms is not None
    norms = radial.norms
    assert ((norms >= 0.0) & (norms < 1.0)).all()
    # Uniform radii: the norms spread over the range, unlike entry-wise draws of a 10 x 10 matrix.
    counts = np.histogram(norms, bins=4, range=(0.0, 1.0))[0]
    assert (counts > 100).all(), counts
    # Each sample's norm is its radius: the perturbation's own norm, and its direction has norm 1.
    for i in (0, 1, 599):
        p = lab.perturbation(a.shape, 0.0, 1.0, 3, i, design="radial", norm=norm)
        np.testing.assert_allclose(NORMS[norm](p), norms[i], rtol=1e-14)
        np.testing.assert_allclose(NORMS[norm](p / norms[i]), 1.0, rtol=1e-14)


def test_entries_design_keeps_its_bits_and_default() -> None:
    a = RPS + 0.25
    default = lab.scattered(a, lab.ogda(0.1), 9, 200, 0.0, 0.5, seed=8)
    entries = lab.scattered(a, lab.ogda(0.1), 9, 200, 0.0, 0.5, seed=8, design="entries")
    radial = lab.scattered(a, lab.ogda(0.1), 9, 200, 0.0, 0.5, seed=8, design="radial")
    assert default == entries and default.params["design"] == "entries"
    assert bits(lab.perturbation(a.shape, 0.0, 0.5, 8, 4)) == bits(
        lab.perturbation(a.shape, 0.0, 0.5, 8, 4, design="entries", norm="frobenius"))
    assert radial.norms is not None and default.norms is not None
    assert bits(radial.norms) != bits(default.norms)


def test_concentric_radial_rings_hold_their_norms() -> None:
    ct = lab.concentric(RPS + 0.25, lab.mwu(0.1), 40, 100, 0.0, 1.0, 4, seed=21, design="radial", norm="frobenius")
    assert ct.norms is not None
    for w, (low, high) in enumerate(ct.slice_boundaries):
        assert ((ct.norms[w] >= low * (1 - 1e-15)) & (ct.norms[w] < high * (1 + 1e-15))).all()


# ---------------------------------------------------------------------------
# Dynamic values and refused arguments


@pytest.mark.parametrize("kind", CONSTRUCTORS)
def test_dynamics_pickle_compare_and_read_well(kind: str) -> None:
    one, pair = CONSTRUCTORS[kind](0.25), CONSTRUCTORS[kind]((0.25, -0.5))
    assert repr(one) == f"kestrane_lab.{kind}(eta=0.25)"
    assert repr(pair) == f"kestrane_lab.{kind}(eta=(0.25, -0.5))"
    assert (one.kind, one.eta_x, one.eta_y, one.eta) == (kind, 0.25, 0.25, 0.25)
    assert (pair.eta_x, pair.eta_y, pair.eta) == (0.25, -0.5, (0.25, -0.5))
    for dynamic in (one, pair):
        back = pickle.loads(pickle.dumps(dynamic))
        assert back == dynamic and hash(back) == hash(dynamic) and type(back) is lab.Dynamic
    assert one != pair
    with pytest.raises(AttributeError):
        one.eta_x = 1.0  # type: ignore[misc]


def test_results_describe_their_dynamic() -> None:
    s = lab.sweep(np.stack([RPS, RPS.T]), [lab.mirror_prox((0.1, 0.2)), lab.gda(0.3)], max_steps=20)
    assert s.params["optimizers"][0] == {"kind": "mirror_prox", "eta_x": 0.1, "eta_y": 0.2, "x_state": [],
                                         "y_state": []}
    frame = s.to_frame()
    assert list(frame["kind"]) == ["mirror_prox", "gda"] * 2
    assert list(frame["eta_y"]) == [0.2, 0.3] * 2


REFUSED = {
    "NaN eta": (lambda: lab.gda(math.nan), ValueError, r"^eta must be a finite number"),
    "infinite eta_y": (lambda: lab.mwu((0.1, math.inf)), ValueError, r"^eta_y must be a finite number"),
    "three etas": (lambda: lab.ogda((0.1, 0.2, 0.3)), TypeError, r"^eta must be a real number or a pair"),
    "text eta": (lambda: lab.extragradient("0.1"), TypeError, r"^eta must be a real number"),
    "bool eta": (lambda: lab.mirror_prox(True), TypeError, r"^eta must be a real number"),
    "unknown kind": (lambda: lab.Dynamic("sgd", 0.1, 0.1), ValueError, r"^kind must be one of"),
    "unknown design": (lambda: lab.scattered(RPS, lab.gda(0.1), 4, 10, 0.0, 0.1, design="rings"), ValueError,
                       r"^design must be 'entries' or 'radial'"),
    "radial without norm": (lambda: lab.scattered(RPS, lab.gda(0.1), 4, 10, 0.0, 0.1, design="radial", norm=None),
                            ValueError, r"^design='radial' scales each direction by the study's norm"),
    "replay radial without norm": (lambda: lab.perturbation((2, 2), 0.0, 0.1, 1, 0, design="radial", norm=None),
                                   ValueError, r"^design='radial'"),
    "a dynamic for a sequence": (lambda: lab.sweep(np.stack([RPS]), lab.gda(0.1), max_steps=5), TypeError,
                                 r"^optimizers must be a sequence"),
}


@pytest.mark.parametrize("case", REFUSED)
def test_refused_arguments(case: str) -> None:
    call, error, message = REFUSED[case]
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize("kind", CONSTRUCTORS)
def test_a_negative_step_is_the_positive_step_on_the_negated_game(kind: str) -> None:
    """Negative etas are legitimate (they walk away from equilibrium): -eta on `a` moves the
    strategies exactly as eta on -a, since negation is exact."""
    a = GAMES["4x4"]
    backwards = lab.run(a, CONSTRUCTORS[kind]((-0.2, -0.1)), max_steps=60, tol=0.0)
    mirrored = lab.run(-a, CONSTRUCTORS[kind]((0.2, 0.1)), max_steps=60, tol=0.0)
    assert bits(backwards.x_history) == bits(mirrored.x_history)
    assert bits(backwards.y_history) == bits(mirrored.y_history)
