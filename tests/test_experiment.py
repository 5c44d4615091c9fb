"""Experiment and GameResult: construction, the worked steps of the three dynamics, runs
in place, convergence filling, borrow conflicts, interruption and oversized budgets."""

from __future__ import annotations

import os
import signal
import subprocess
import time
from typing import Any, Callable

import numpy as np
import pytest

import kestrane

from conftest import call_inside_a_run

A = np.array([[2.0, 0.0], [0.0, 1.0]])
HALF = np.array([0.5, 0.5])


def state(x: Any = HALF, y: Any = HALF, a: Any = A) -> kestrane.GameState:
    return kestrane.GameState(np.asarray(x, dtype=float), np.asarray(y, dtype=float), np.asarray(a, dtype=float))


def run(s: kestrane.GameState, optimizer: kestrane.Optimizer, steps: int) -> kestrane.GameResult:
    return kestrane.Experiment(s, optimizer, steps).run_experiment_until_convergence_in_place()


def rows(result: kestrane.GameResult) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    return result.x_history, result.y_history, result.gaps_history


def expect_panic(call: Callable[[], object], message: str) -> None:
    with pytest.raises(BaseException) as caught:
        call()
    assert type(caught.value).__name__ == "PanicException"
    assert str(caught.value.args[0]).startswith(message), caught.value.args


# Worked examples: (optimizer, steps, x rows, y rows, gaps), to six digits.
WORKED = {
    "ogda": (
        lambda: kestrane.Optimizer.ogda(0.1, 2), 3,
        [[0.5, 0.5], [0.45, 0.55], [0.41, 0.59]],
        [[0.5, 0.5], [0.55, 0.45], [0.56, 0.44]],
        [0.5, 0.45],
    ),
    "omwuoomd": (
        lambda: kestrane.Optimizer.omwuoomd(0.1, 2), 2,
        [[0.5, 0.5], [0.475021, 0.524979]],
        [[0.5, 0.5], [0.524979, 0.475021]],
        [0.5],
    ),
    "omwuoftrl": (
        lambda: kestrane.Optimizer.omwuoftrl(0.1, 2), 3,
        [[0.5, 0.5], [0.475021, 0.524979], [0.458846, 0.541154]],
        [[0.5, 0.5], [0.524979, 0.475021], [0.533702, 0.466298]],
        [0.5, 0.475021],
    ),
}


@pytest.mark.parametrize("kind", WORKED)
def test_worked_examples(kind: str) -> None:
    make, steps, xs, ys, gaps = WORKED[kind]
    x, y, g = rows(run(state(), make(), steps))
    assert x.shape == (steps, 2) and y.shape == (steps, 2) and g.shape == (steps,)
    np.testing.assert_allclose(x, xs, atol=1e-6)
    np.testing.assert_allclose(y, ys, atol=1e-6)
    np.testing.assert_allclose(g[: len(gaps)], gaps, atol=1e-6)


def six_step_reference() -> tuple[np.ndarray, ...]:
    return rows(run(state(), kestrane.Optimizer.omwuoftrl(0.1, 2), 6))


@pytest.mark.parametrize("shared", ["same experiment twice", "two experiments, same objects"])
def test_runs_continue_in_place(shared: str) -> None:
    s, optimizer = state(), kestrane.Optimizer.omwuoftrl(0.1, 2)
    first = kestrane.Experiment(s, optimizer, 3)
    second = first if shared == "same experiment twice" else kestrane.Experiment(s, optimizer, 3)
    results = [first.run_experiment_until_convergence_in_place(), second.run_experiment_until_convergence_in_place()]
    for got, want in zip(zip(*map(rows, results)), six_step_reference()):
        np.testing.assert_array_equal(np.concatenate(got), want)


def test_experiment_keeps_its_objects_alive() -> None:
    experiment = kestrane.Experiment(state(), kestrane.Optimizer.omwuoftrl(0.1, 2), 6)
    for got, want in zip(rows(experiment.run_experiment_until_convergence_in_place()), six_step_reference()):
        np.testing.assert_array_equal(got, want)


def test_convergence_fills_the_remaining_rows() -> None:
    # Row 0 dominates for the minimiser: OGDA with eta 0.5 reaches x = (1, 0) in one step, gap 0.
    result = run(state(a=[[0.0, 0.0], [1.0, 1.0]]), kestrane.Optimizer.ogda(0.5, 2), 5)
    x, y, g = rows(result)
    k = int(np.argmax(g < 1e-8))
    assert k == 1 and g[0] >= 1e-8
    np.testing.assert_array_equal(x[k:], np.repeat(x[k : k + 1], 5 - k, axis=0))
    np.testing.assert_array_equal(y[k:], np.repeat(y[k : k + 1], 5 - k, axis=0))
    np.testing.assert_array_equal(g[k:], np.full(5 - k, g[k]))


def test_zero_steps_leave_everything_unchanged() -> None:
    s, optimizer = state(x=[1.0, 0.0, 0.0], a=np.ones((3, 2))), kestrane.Optimizer.ogda(0.1, 1)
    x, y, g = rows(run(s, optimizer, 0))
    assert (x.shape, y.shape, g.shape) == ((0, 3), (0, 2), (0,))
    x, y, _ = rows(run(s, optimizer, 1))
    np.testing.assert_array_equal(x[0], [1.0, 0.0, 0.0])
    np.testing.assert_array_equal(y[0], [0.5, 0.5])


@pytest.mark.parametrize("make", [kestrane.Optimizer.ogda, kestrane.Optimizer.omwuoomd, kestrane.Optimizer.omwuoftrl])
def test_dim_one_adapts_to_the_game(make: Callable[[float, int], kestrane.Optimizer]) -> None:
    game = np.arange(12.0).reshape(3, 4)
    x, y, _ = rows(run(state(x=[1, 0, 0], y=[0, 1, 0, 0], a=game), make(0.1, 1), 3))
    assert x.shape == (3, 3) and y.shape == (3, 4)
    np.testing.assert_allclose(x.sum(axis=1), 1.0)


def test_failed_run_releases_its_borrows() -> None:
    s = state(x=[1, 0, 0], y=[1, 0, 0], a=np.eye(3))
    expect_panic(lambda: run(s, kestrane.Optimizer.ogda(0.1, 2), 3), "operands of lengths")
    assert s.a.shape == (3, 3)
    assert run(s, kestrane.Optimizer.ogda(0.1, 3), 2).x_history.shape == (2, 3)


# 70,000 steps make histories of over a megabyte, whose copies go another way.
@pytest.mark.parametrize("steps", [3, 70_000])
def test_game_result_attributes_are_fresh_read_only_copies(steps: int) -> None:
    result = run(state(), kestrane.Optimizer.ogda(0.1, 2), steps)
    for name in ("x_history", "y_history", "gaps_history"):
        first = getattr(result, name)
        assert first is not getattr(result, name) and first.dtype == np.float64
        first[...] = 7.0
        assert not np.any(getattr(result, name) == 7.0)
        with pytest.raises(AttributeError):
            setattr(result, name, first)
        with pytest.raises(AttributeError):
            delattr(result, name)


def test_large_reads_outlive_their_result_and_later_runs() -> None:
    result = run(state(), kestrane.Optimizer.ogda(-0.01, 2), 70_000)
    x = result.x_history
    expected = x.copy()
    del result
    for _ in range(3):  # later runs and reads take the memory freed meanwhile
        later = run(state(), kestrane.Optimizer.omwuoomd(-0.02, 2), 70_000).x_history
        later[...] = -1.0
    np.testing.assert_array_equal(x, expected)
    assert x.flags.writeable and x.shape == (70_000, 2)


@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        (lambda s, o: ([1.0], o, 10), TypeError, r"^argument 'state': 'list' object cannot be converted to 'GameState'$"),
        (lambda s, o: (s, kestrane.Ogda(0.1, 2), 10), TypeError, r"^argument 'optimizer': 'Ogda' object cannot be converted to 'Optimizer'$"),
        (lambda s, o: (o, s, 10), TypeError, r"^argument 'state': 'Optimizer' object cannot be converted to 'GameState'$"),
        (lambda s, o: (s, o, -1), OverflowError, r"^(?!argument)"),
        (lambda s, o: (s, o, 2**64), OverflowError, r"^(?!argument)"),
        (lambda s, o: (s, o, 1.5), TypeError, r"^argument 'num_steps': "),
        (lambda s, o: (s, o, "10"), TypeError, r"^argument 'num_steps': "),
    ],
)
def test_construction_errors(args: Callable[..., tuple[Any, ...]], error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        kestrane.Experiment(*args(state(), kestrane.Optimizer.ogda(0.1, 2)))


def test_construction_by_keyword_and_largest_budget() -> None:
    kestrane.Experiment(num_steps=2**64 - 1, optimizer=kestrane.Optimizer.ogda(0.1, 2), state=state())
    with pytest.raises(TypeError, match=r"^Experiment.__new__\(\) missing 1 required positional argument: 'num_steps'$"):
        kestrane.Experiment(state(), kestrane.Optimizer.ogda(0.1, 2))


@pytest.mark.parametrize(
    ("num_steps", "errors"),
    [(2**63, (MemoryError, BaseException)), (2**64 - 1, (MemoryError, BaseException)), (2**45, (MemoryError,))],
)
def test_oversized_histories_fail_before_any_step(num_steps: int, errors: tuple[type[BaseException], ...]) -> None:
    s = state(x=[1.0, 0.0])
    with pytest.raises(errors) as caught:
        run(s, kestrane.Optimizer.ogda(0.1, 2), num_steps)
    assert isinstance(caught.value, MemoryError) or type(caught.value).__name__ == "PanicException"
    np.testing.assert_array_equal(run(s, kestrane.Optimizer.ogda(0.1, 2), 1).x_history[0], [1.0, 0.0])


@pytest.mark.parametrize(
    ("call", "message"),
    [
        # A 2 x 3 game: six entries a row (x, y and the gap), 48 bytes.
        (lambda: run(kestrane.GameState(np.ones(2), np.ones(3), np.ones((2, 3))), kestrane.Optimizer.ogda(0.1, 1), 2**45),
         "cannot allocate 1688849860263936 bytes for the histories of a budget of 35184372088832 steps"),
        (lambda: kestrane.neighborhood_exploration(np.ones((3, 2, 2)), kestrane.Optimizer.ogda(0.1, 2), 2**46, False),
         "cannot allocate 2814749767106560 bytes for the histories of a budget of 70368744177664 steps"),
        # The studies of many samples record the gaps alone: 8 bytes a row.
        (lambda: kestrane.scattered_exploration(np.eye(2), kestrane.Optimizer.ogda(0.1, 2), 3, 2**58, 0.0, 0.1, "max",
                                                "max_last"),
         "cannot allocate 2305843009213693952 bytes for the gap history of a budget of 288230376151711744 steps"),
        (lambda: kestrane.concentric_exploration(np.eye(2), kestrane.Optimizer.ogda(0.1, 2), 4, 2**50, 0.0, 0.1, 2,
                                                 "max_last"),
         "cannot allocate 9007199254740992 bytes for the gap history of a budget of 1125899906842624 steps"),
    ],
)
def test_a_budget_too_large_to_allocate_names_the_bytes_and_the_budget(call: Any, message: str) -> None:
    with pytest.raises(MemoryError) as caught:
        call()
    assert caught.value.args == (message,)


def endless_experiment() -> tuple[kestrane.Experiment, kestrane.GameState]:
    # eta 0 keeps the uniform strategies (gap 0.5, not an equilibrium of A) where
    # they are: the run never converges.
    s = state()
    return kestrane.Experiment(s, kestrane.Optimizer.ogda(0.0, 2), 10**8), s


@pytest.mark.parametrize(
    ("action", "expected"),
    [
        ("read state.a", (RuntimeError, "Already mutably borrowed")),
        ("run the experiment again", ("PanicException", "Already borrowed")),
    ],
)
def test_borrow_conflicts_seen_from_a_signal_handler(action: str, expected: tuple[Any, str]) -> None:
    experiment, s = endless_experiment()
    seen: list[BaseException] = []

    def inside() -> None:
        try:
            if action == "read state.a":
                s.a
            else:
                experiment.run_experiment_until_convergence_in_place()
        except BaseException as error:  # noqa: BLE001 - the panic is what we look for
            seen.append(error)

    call_inside_a_run(experiment, inside)
    kind, message = expected
    assert len(seen) == 1
    assert (type(seen[0]).__name__ if isinstance(kind, str) else type(seen[0])) == kind
    assert str(seen[0]).startswith(message)
    assert s.a.shape == (2, 2)  # both borrows were released


def test_keyboard_interrupt_stops_a_long_run_promptly() -> None:
    # The run holds the interpreter lock throughout, so no Python thread could
    # send the signal meanwhile: a separate process plays the user's Ctrl-C.
    experiment, s = endless_experiment()
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        started = time.monotonic()
        sender = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
        with pytest.raises(KeyboardInterrupt):
            experiment.run_experiment_until_convergence_in_place()
        elapsed = time.monotonic() - started
        sender.wait()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert elapsed < 0.3 + 1.5
    assert run(s, kestrane.Optimizer.ogda(0.1, 2), 1).x_history.shape == (1, 2)


@pytest.mark.parametrize(("kind", "vector"), [("ogda", "x_hat"), ("omwuoomd", "x_hat"), ("omwuoftrl", "x_grad_sum")])
@pytest.mark.parametrize(
    ("shape", "side", "advice"),
    [
        ((3, 3), "row", "the game has 3 rows and 3 columns: build the optimizer with dim 3, or dim 1 to adapt"),
        ((2, 3), "column", "the game has 2 rows and 3 columns: build the optimizer with dim 1 to adapt "
                           "(any other dim needs both players to have dim actions)"),
    ],
)
def test_a_dim_that_does_not_fit_names_the_vectors_and_the_dim_rule(
    kind: str, vector: str, shape: tuple[int, int], side: str, advice: str
) -> None:
    rows, columns = shape
    s = state(x=np.full(rows, 1.0 / rows), y=np.full(columns, 1.0 / columns), a=np.arange(rows * columns).reshape(shape))
    name = vector if side == "row" else "y" + vector[1:]
    gradient = rows if side == "row" else columns
    expect_panic(
        lambda: run(s, getattr(kestrane.Optimizer, kind)(0.1, 2), 5),
        f"operands of lengths 2 and {gradient} are not compatible for an element-wise operation: "
        f"the optimizer's {name} has 2 entries but the {side} player's gradient has {gradient}; {advice}",
    )
    # The failure comes at the first step, before any strategy has moved.
    np.testing.assert_array_equal(run(s, kestrane.Optimizer.ogda(0.1, 1), 1).x_history[0], np.full(rows, 1.0 / rows))
