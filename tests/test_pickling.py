"""Pickling and copying of Optimizer, GameState, GameResult, PyScatteredOutput and
PyConcentricOutput: exact round trips, runs continued from copies, independence of
copies, and the refusal of malformed state (the fuzzing of state is in test_fuzz.py)."""

from __future__ import annotations

import copy
import pickle
import signal
import struct
from typing import Any, Callable

import numpy as np
import pytest

import kestrane

from study_support import OPTIMIZER_FACTORIES

# Every way of duplicating an object that must give an exact, independent copy.
DUPLICATES: dict[str, Callable[[Any], Any]] = {
    **{f"pickle {protocol}": (lambda obj, p=protocol: pickle.loads(pickle.dumps(obj, protocol=p))) for protocol in (2, 3, 4, 5)},
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}

# A NaN with a payload and its sign bit set: only a bit-exact round trip keeps it.
PAYLOAD_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8_0000_DEAD_BEEF))[0]
ETAS = [0.1, -0.0, float("inf"), float("-inf"), PAYLOAD_NAN, 5e-324]
NON_SQUARE = np.array([[3.0, -1.0, 0.5, 2.0], [-2.0, 1.0, 0.0, -0.5], [0.25, -3.0, 1.5, 1.0]])


def bits(value: Any) -> Any:
    """Anything made of floats and arrays, as exact bytes (so that -0.0 != 0.0 and NaN payloads count)."""
    if isinstance(value, np.ndarray):
        return (value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, float):
        return struct.pack("<d", value)
    if isinstance(value, tuple):
        return tuple(bits(item) for item in value)
    return value


def optimizer_bits(optimizer: kestrane.Optimizer) -> Any:
    """Kind, eta and both internal vectors, as the optimizer's own reduction shows them."""
    maker, args, state = optimizer.__reduce__()
    return maker.__name__, bits(args), bits(state)


def run(state: kestrane.GameState, optimizer: kestrane.Optimizer, steps: int) -> Any:
    result = kestrane.Experiment(state, optimizer, steps).run_experiment_until_convergence_in_place()
    return bits((result.x_history, result.y_history, result.gaps_history))


def stepped(kind: str, eta: float, steps: int) -> tuple[kestrane.GameState, kestrane.Optimizer]:
    """A 3 x 4 game and an optimizer built with dim 1, advanced by `steps` steps: the
    optimizer's vectors have grown to 3 and 4 entries and the strategies have moved."""
    state = kestrane.GameState(np.array([0.2, 0.5, 0.1]), np.array([1.0, 0.0, 0.0, 0.0]), NON_SQUARE)
    optimizer = OPTIMIZER_FACTORIES[kind](eta, 1)
    run(state, optimizer, steps)
    return state, optimizer


@pytest.mark.parametrize("duplicate", DUPLICATES.values(), ids=DUPLICATES.keys())
@pytest.mark.parametrize("eta", ETAS, ids=repr)
@pytest.mark.parametrize("kind", OPTIMIZER_FACTORIES)
def test_optimizer_round_trip_is_exact(kind: str, eta: float, duplicate: Callable[[Any], Any]) -> None:
    fresh = OPTIMIZER_FACTORIES[kind](eta, 2)
    # Steps with a special eta may fail, so the grown optimizer steps with an ordinary one.
    _, grown = stepped(kind, 0.3, 5)
    for original in (fresh, grown):
        copied = duplicate(original)
        assert type(copied) is kestrane.Optimizer and copied is not original
        assert optimizer_bits(copied) == optimizer_bits(original)
    assert [len(vector) for vector in grown.__reduce__()[2]] == [3, 4]


def test_optimizer_reduction_names_its_kind_and_eta() -> None:
    for kind, make in OPTIMIZER_FACTORIES.items():
        maker, args, _ = make(-0.0, 3).__reduce__()
        assert maker is getattr(kestrane.Optimizer, kind)
        assert bits(args[0]) == bits(-0.0)
    # An empty follow-the-regularised-leader optimizer round-trips as it is.
    empty = kestrane.Optimizer.omwuoftrl(0.5, 0)
    assert optimizer_bits(pickle.loads(pickle.dumps(empty))) == optimizer_bits(empty)


@pytest.mark.parametrize("duplicate", DUPLICATES.values(), ids=DUPLICATES.keys())
@pytest.mark.parametrize("kind", OPTIMIZER_FACTORIES)
def test_runs_continued_from_copies_are_bit_identical(kind: str, duplicate: Callable[[Any], Any]) -> None:
    state, optimizer = stepped(kind, 0.3, 7)
    state_copy, optimizer_copy = duplicate(state), duplicate(optimizer)
    assert bits(state_copy.a) == bits(state.a)
    assert run(state_copy, optimizer_copy, 25) == run(state, optimizer, 25)
    # And both sides went on in step.
    assert optimizer_bits(optimizer_copy) == optimizer_bits(optimizer)
    assert bits(state_copy.__reduce__()) == bits(state.__reduce__())


def test_game_state_keeps_unprojected_strategies_and_odd_matrix_values() -> None:
    # Values the constructor would project away must come back exactly: the state
    # reduces to a constructor call on dummy strategies plus __setstate__.
    a = np.array([[np.nan, -0.0], [np.inf, 5e-324]])
    state = kestrane.GameState(np.array([1.0, 0.0]), np.array([0.5, 0.5]), a)
    # On the simplex within the check's tolerance, yet no projection gives them:
    # a sum off 1 by 4e-7 and a -0.0 (projections write +0.0).
    strategies = (np.array([0.7, 0.3000004]), np.array([-0.0, 1.0]))
    state.__setstate__(strategies)
    for duplicate in DUPLICATES.values():
        copied = duplicate(state)
        assert bits(copied.a) == bits(a)
        assert bits(copied.__reduce__()[2]) == bits(strategies)


@pytest.mark.parametrize("duplicate", DUPLICATES.values(), ids=DUPLICATES.keys())
def test_copies_are_independent(duplicate: Callable[[Any], Any]) -> None:
    state, optimizer = stepped("omwuoomd", 0.2, 3)
    state_before, optimizer_before = bits(state.__reduce__()), optimizer_bits(optimizer)
    state_copy, optimizer_copy = duplicate(state), duplicate(optimizer)
    run(state_copy, optimizer_copy, 10)
    assert bits(state.__reduce__()) == state_before
    assert optimizer_bits(optimizer) == optimizer_before
    assert optimizer_bits(optimizer_copy) != optimizer_before


def results() -> dict[str, Any]:
    base = np.array([[1.0, -1.0], [-1.0, 1.0]])
    optimizer = kestrane.Optimizer.ogda(0.1, 2)
    state = kestrane.GameState(np.array([0.9, 0.1]), np.array([0.2, 0.8]), base)
    return {
        "GameResult": kestrane.Experiment(state, optimizer, 6).run_experiment_until_convergence_in_place(),
        "GameResult empty": kestrane.neighborhood_exploration(np.ones((1, 2, 2)), optimizer, 0, False)[0],
        "GameResult non-square": kestrane.Experiment(*stepped("ogda", 0.1, 0), 4).run_experiment_until_convergence_in_place(),
        "PyScatteredOutput": kestrane.scattered_exploration(base, optimizer, 5, 10, 0.0, 0.5, "frobenius", "var_last"),
        "PyScatteredOutput empty": kestrane.scattered_exploration(base, optimizer, 0, 10, 0.0, 0.5, "max", "max_last"),
        "PyConcentricOutput": kestrane.concentric_exploration(base, optimizer, 7, 10, 0.1, 0.4, 3, "total_var"),
        "PyConcentricOutput no runs": kestrane.concentric_exploration(base, optimizer, 2, 10, 0.0, 1.0, 4, "max_last"),
    }


RESULTS = results()
ATTRIBUTES = {
    kestrane.GameResult: ("x_history", "y_history", "gaps_history"),
    kestrane.PyScatteredOutput: ("norms", "metrics"),
    kestrane.PyConcentricOutput: ("slice_boundaries", "metrics"),
}


@pytest.mark.parametrize("duplicate", DUPLICATES.values(), ids=DUPLICATES.keys())
@pytest.mark.parametrize("original", RESULTS.values(), ids=RESULTS.keys())
def test_result_round_trip_keeps_arrays_dtype_and_shape(original: Any, duplicate: Callable[[Any], Any]) -> None:
    copied = duplicate(original)
    assert type(copied) is type(original) and copied is not original
    for name in ATTRIBUTES[type(original)]:
        assert bits(getattr(copied, name)) == bits(getattr(original, name))
    if type(original) is not kestrane.GameResult:
        # The result classes hand out the array they hold, the same one on every read.
        assert all(getattr(copied, name) is getattr(copied, name) for name in ATTRIBUTES[type(original)])


def test_result_classes_still_refuse_direct_construction() -> None:
    for cls in ATTRIBUTES:
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
        # The rebuilder is reached through the reduction, not by calling the class.
        assert cls.__reduce__ is not object.__reduce__


def test_pickle_does_not_need_names_outside_the_module_surface() -> None:
    # Every callable a pickle refers to is reached from the twelve exported names.
    for obj in [*RESULTS.values(), *stepped("ogda", 0.1, 2)]:
        maker = obj.__reduce__()[0]
        if isinstance(maker, type):
            owner = maker
        else:  # a static method pickles as getattr(its class, its name)
            _, (owner, name) = maker.__reduce__()
            assert getattr(owner, name) is maker
        assert owner.__module__ == "kestrane" and getattr(kestrane, owner.__name__) is owner
        assert owner.__name__ in kestrane.__all__


V = np.array([0.5, 0.5])
M = np.zeros((2, 2))


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: kestrane.GameState(V, V, M).__setstate__([V, V]), TypeError,
         r"^GameState state must be a tuple \(x, y\), not 'list'$"),
        (lambda: kestrane.GameState(V, V, M).__setstate__((V, V, V)), TypeError,
         r"^GameState state must be a tuple \(x, y\), not a tuple of 3 items$"),
        (lambda: kestrane.GameState(V, V, M).__setstate__((V, [0.5, 0.5])), TypeError,
         r"^argument 'y': 'list' object cannot be converted to 'ndarray\[float64, ndim=1\]'$"),
        (lambda: kestrane.GameState(V, V, M).__setstate__((M, V)), TypeError, r"^argument 'x': 'ndarray'"),
        (lambda: kestrane.GameState(V, V, M).__setstate__((V.astype(np.float32), V)), TypeError, r"^argument 'x': "),
        (lambda: kestrane.GameState(V, V, M).__setstate__((np.zeros(0), V)), ValueError, r"^x must not be empty$"),
        (lambda: kestrane.Optimizer.ogda(0.1, 2).__setstate__(None), TypeError,
         r"^Optimizer state must be a tuple \(x_hat, y_hat\), not 'NoneType'$"),
        (lambda: kestrane.Optimizer.omwuoftrl(0.1, 2).__setstate__((V,)), TypeError,
         r"^Optimizer state must be a tuple \(x_grad_sum, y_grad_sum\), not a tuple of 1 items$"),
        (lambda: kestrane.Optimizer.omwuoomd(0.1, 2).__setstate__((V, np.zeros(0))), ValueError,
         r"^y_hat must not be empty$"),
        (lambda: kestrane.Optimizer.ogda(0.1, 2).__setstate__((V, V.astype(">f8"))), TypeError, r"^argument 'y_hat': "),
        (lambda: kestrane.GameResult._from_arrays(M, M, np.zeros(3)), ValueError,
         r"^x_history, y_history and gaps_history must have the same number of rows, not 2, 2 and 3$"),
        (lambda: kestrane.GameResult._from_arrays(M, V, V), TypeError, r"^argument 'y_history': "),
        (lambda: kestrane.GameResult._from_arrays(M, M), TypeError,
         r"^_from_arrays\(\) missing 1 required positional argument: 'gaps_history'$"),
        (lambda: kestrane.PyScatteredOutput._from_arrays(V, np.zeros(3)), ValueError,
         r"^norms and metrics must have the same length, not 2 and 3$"),
        (lambda: kestrane.PyScatteredOutput._from_arrays(V, "metrics"), TypeError, r"^argument 'metrics': 'str'"),
        (lambda: kestrane.PyConcentricOutput._from_arrays(np.zeros((2, 3)), M), ValueError,
         r"^slice_boundaries must have 2 columns, not 3$"),
        (lambda: kestrane.PyConcentricOutput._from_arrays(M, np.zeros((3, 1))), ValueError,
         r"^metrics must have one row per slice: 2 slices, 3 rows$"),
    ],
)
def test_malformed_state_is_refused_with_a_clear_error(call: Callable[[], Any], error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        call()


def test_refused_state_leaves_the_object_unchanged() -> None:
    state, optimizer = stepped("ogda", 0.1, 3)
    before = bits(state.__reduce__()), optimizer_bits(optimizer)
    with pytest.raises(ValueError):
        state.__setstate__((np.ones(3), np.zeros(0)))
    with pytest.raises(TypeError):
        optimizer.__setstate__((np.ones(3), "y"))
    assert (bits(state.__reduce__()), optimizer_bits(optimizer)) == before


def test_a_doctored_pickle_fails_with_a_python_error() -> None:
    # A stream whose state no longer fits the class is refused while unpickling.
    optimizer = kestrane.Optimizer.ogda(0.1, 2)
    maker, args, _ = optimizer.__reduce__()

    class Doctored:
        def __reduce__(self) -> Any:
            return maker, args, (np.ones(2), np.ones((2, 2)))

    with pytest.raises(TypeError, match=r"^argument 'y_hat': "):
        pickle.loads(pickle.dumps(Doctored()))


class Stop(Exception):
    pass


@pytest.mark.parametrize(
    ("action", "expected"),
    [
        ("pickle the state", (RuntimeError, "Already mutably borrowed")),
        ("pickle the optimizer", (RuntimeError, "Already mutably borrowed")),
        ("restore the state", (RuntimeError, "Already mutably borrowed")),
        ("restore the optimizer", (RuntimeError, "Already mutably borrowed")),
    ],
)
def test_borrow_rules_hold_during_a_run(action: str, expected: tuple[Any, str]) -> None:
    # A signal handler runs inside the run, while the run holds both objects
    # exclusively: reading them for a pickle and restoring them are both refused.
    state = kestrane.GameState(np.array([0.5, 0.5]), np.array([0.5, 0.5]), np.array([[2.0, 0.0], [0.0, 1.0]]))
    optimizer = kestrane.Optimizer.ogda(0.0, 2)  # eta 0 never reaches the equilibrium: the run is endless
    seen: list[BaseException] = []

    def handler(signum: int, frame: Any) -> None:
        target = state if "state" in action else optimizer
        try:
            if action.startswith("pickle"):
                pickle.dumps(target)
            else:
                target.__setstate__((np.array([0.25, 0.75]), np.array([0.75, 0.25])))
        except BaseException as error:  # noqa: BLE001 - the panic is one of the expected outcomes
            seen.append(error)
        raise Stop

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(Stop):
            kestrane.Experiment(state, optimizer, 10**8).run_experiment_until_convergence_in_place()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    kind, message = expected
    assert len(seen) == 1
    assert (type(seen[0]).__name__ if isinstance(kind, str) else type(seen[0])) == kind
    assert str(seen[0]).startswith(message)
    # Both borrows were released: the objects pickle again.
    assert pickle.loads(pickle.dumps((state, optimizer)))


S3 = np.array([0.2, 0.3, 0.5])
S4 = np.array([0.1, 0.2, 0.3, 0.4])
OFF = "must lie on the simplex: entries of at least 0 that sum to 1 within 1e-06"


@pytest.mark.parametrize(
    ("target", "state", "message"),
    [
        ("GameState", (np.array([2.0, -1.0, 0.0]), S4), f"^x {OFF}$"),
        ("GameState", (S3, np.array([0.0, 5.0, 0.0, 0.0])), f"^y {OFF}$"),
        ("GameState", (np.array([0.5, 0.5, 2e-6]), S4), f"^x {OFF}$"),
        ("GameState", (S3, np.array([np.nan, 0.5, 0.25, 0.25])), "^y must be finite, not nan at entry 0$"),
        ("GameState", (np.array([0.0, 1.0, np.inf]), S4), "^x must be finite, not inf at entry 2$"),
        ("GameState", (np.array([0.5, 0.5]), S4), "^x must have 3 entries, one per row of the matrix, not 2$"),
        ("GameState", (S3, np.array([1.0])), "^y must have 4 entries, one per column of the matrix, not 1$"),
        ("ogda", (np.array([2.0, -1.0]), np.array([0.5, 0.5])), f"^x_hat {OFF}$"),
        ("omwuoomd", (np.array([0.5, 0.5]), np.array([0.0, 5.0])), f"^y_hat {OFF}$"),
        ("ogda", (np.array([0.5, np.nan]), np.array([0.5, 0.5])), "^x_hat must be finite, not nan at entry 1$"),
        ("omwuoomd", (np.array([1.0]), np.array([-np.inf, 1.0])), "^y_hat must be finite, not -inf at entry 0$"),
    ],
)
def test_live_objects_refuse_state_no_run_could_leave(target: str, state: tuple[Any, Any], message: str) -> None:
    if target == "GameState":
        obj = kestrane.GameState(S3, S4, NON_SQUARE)
        before = bits(obj.__reduce__())
    else:
        obj = OPTIMIZER_FACTORIES[target](0.1, 2)
        before = optimizer_bits(obj)
    with pytest.raises(ValueError, match=message):
        obj.__setstate__(state)
    # Nothing was stored: the object runs on from where it was.
    assert (bits(obj.__reduce__()) if target == "GameState" else optimizer_bits(obj)) == before


def test_the_broken_invariant_no_longer_reaches_a_run() -> None:
    state = kestrane.GameState(np.array([0.5, 0.5]), np.array([0.5, 0.5]), np.array([[2.0, 0.0], [0.0, 1.0]]))
    with pytest.raises(ValueError):
        state.__setstate__((np.array([2.0, -1.0]), np.array([0.0, 5.0])))
    result = kestrane.Experiment(state, kestrane.Optimizer.ogda(0.1, 2), 1).run_experiment_until_convergence_in_place()
    assert result.x_history.tolist() == [[0.5, 0.5]]


@pytest.mark.parametrize(
    "sums",
    # Any reals: infinite sums come from steps on huge payoffs, NaN ones from a NaN payoff.
    [(np.array([np.inf, 1.0]), np.array([-np.inf, 0.0])), (np.array([np.nan]), np.array([3.0, -7.5, 1e308])),
     (np.zeros(0), np.zeros(0))],
)
def test_gradient_sums_take_any_reals(sums: tuple[Any, Any]) -> None:
    optimizer = kestrane.Optimizer.omwuoftrl(0.1, 2)
    optimizer.__setstate__(sums)
    assert bits(optimizer.__reduce__()[2]) == bits(sums)


def reached_by_runs() -> dict[str, Any]:
    """Objects as real runs leave them: long runs of every kind on a non-square game,
    runs from the constructor's projections of odd strategies, and runs that failed."""
    reached: dict[str, Any] = {}
    for kind in OPTIMIZER_FACTORIES:
        for eta in (0.01, 0.5, 3.0):
            state, optimizer = stepped(kind, eta, 400)
            reached[f"{kind} eta {eta}"] = (state, optimizer)
        state = kestrane.GameState(np.array([1e6, -3.0, 0.1]), np.array([0.3, 0.3, 0.3, 1e-9]), NON_SQUARE)
        optimizer = OPTIMIZER_FACTORIES[kind](0.2, 1)
        run(state, optimizer, 50)
        reached[f"{kind} from odd strategies"] = (state, optimizer)
        # A NaN payoff: the run fails at its first step, after what the step stored.
        state = kestrane.GameState(np.array([0.5, 0.5]), np.array([0.5, 0.5]), np.array([[np.nan, 1.0], [0.0, 2.0]]))
        optimizer = OPTIMIZER_FACTORIES[kind](0.1, 2)
        with pytest.raises(BaseException, match="simplex|NaN"):
            run(state, optimizer, 5)
        reached[f"{kind} after a NaN payoff"] = (state, optimizer)
    return reached


REACHED = reached_by_runs()


@pytest.mark.parametrize("objects", REACHED.values(), ids=REACHED.keys())
def test_every_state_reached_by_a_run_round_trips(objects: tuple[kestrane.GameState, kestrane.Optimizer]) -> None:
    state, optimizer = objects
    for duplicate in (DUPLICATES["pickle 5"], copy.deepcopy):
        assert bits(duplicate(state).__reduce__()) == bits(state.__reduce__())
        assert optimizer_bits(duplicate(optimizer)) == optimizer_bits(optimizer)
