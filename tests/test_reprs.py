"""The reprs of every class: what they show, how long vectors and matrices are cut short
the way NumPy does it, and that reading one never fails, even while a run holds the
object exclusively."""

from __future__ import annotations

import subprocess
import sys
from typing import Any, Callable

import numpy as np
import pytest

import kestrane

from conftest import call_inside_a_run

A = np.array([[2.0, 0.0], [0.0, 1.0]])
HALF = np.array([0.5, 0.5])


def game(a: Any = A, x: Any = None, y: Any = None) -> kestrane.GameState:
    a = np.asarray(a, dtype=float)
    x = np.full(a.shape[0], 1.0 / a.shape[0]) if x is None else np.asarray(x, dtype=float)
    y = np.full(a.shape[1], 1.0 / a.shape[1]) if y is None else np.asarray(y, dtype=float)
    return kestrane.GameState(x, y, a)


def run(state: kestrane.GameState, optimizer: kestrane.Optimizer, steps: int) -> kestrane.GameResult:
    return kestrane.Experiment(state, optimizer, steps).run_experiment_until_convergence_in_place()


THIRDS = "[0.33333333, 0.33333333, 0.33333333]"

FRESH: list[tuple[str, Callable[[], object], str]] = [
    ("Optimizer.ogda", lambda: kestrane.Optimizer.ogda(0.1, 2),
     "Optimizer(kind='ogda', eta=0.1, x_hat=[0.5, 0.5], y_hat=[0.5, 0.5])"),
    ("Optimizer.omwuoomd", lambda: kestrane.Optimizer.omwuoomd(1, 3),
     f"Optimizer(kind='omwuoomd', eta=1.0, x_hat={THIRDS}, y_hat={THIRDS})"),
    ("Optimizer.omwuoftrl", lambda: kestrane.Optimizer.omwuoftrl(-0.25, 0),
     "Optimizer(kind='omwuoftrl', eta=-0.25, x_grad_sum=[], y_grad_sum=[])"),
    ("Ogda", lambda: kestrane.Ogda(0.1, 1), "Ogda(eta=0.1, x_hat=[1.], y_hat=[1.])"),
    ("OmwuOomd", lambda: kestrane.OmwuOomd(float("inf"), 2), "OmwuOomd(eta=inf, x_hat=[0.5, 0.5], y_hat=[0.5, 0.5])"),
    ("OmwuOftrl", lambda: kestrane.OmwuOftrl(float("nan"), 2), "OmwuOftrl(eta=nan, x_grad_sum=[0., 0.], y_grad_sum=[0., 0.])"),
    ("GameState", lambda: game(x=[3.0, 0.0]),
     "GameState(shape=(2, 2), x=[1., 0.], y=[0.5, 0.5], a=[[2., 0.], [0., 1.]])"),
    ("Experiment", lambda: kestrane.Experiment(game(), kestrane.Optimizer.ogda(0.1, 2), 1000),
     "Experiment(num_steps=1000, state=GameState(shape=(2, 2), x=[0.5, 0.5], y=[0.5, 0.5], "
     "a=[[2., 0.], [0., 1.]]), optimizer=Optimizer(kind='ogda', eta=0.1, x_hat=[0.5, 0.5], y_hat=[0.5, 0.5]))"),
    ("GameResult, not converged", lambda: run(game(), kestrane.Optimizer.ogda(0.1, 2), 1),
     "GameResult(rows=1, converged_at=None, final_gap=0.5)"),
    ("GameResult, no rows", lambda: run(game(), kestrane.Optimizer.ogda(0.1, 2), 0),
     "GameResult(rows=0, converged_at=None, final_gap=None)"),
    ("GameResult, converged at once", lambda: run(game(a=[[7.0]]), kestrane.Optimizer.ogda(0.1, 1), 5),
     "GameResult(rows=5, converged_at=0, final_gap=0.0)"),
    ("PyScatteredOutput", lambda: kestrane.scattered_exploration(A, kestrane.Optimizer.ogda(0.1, 2), 7, 3, 0.0, 0.1, "max", "max_last"),
     "PyScatteredOutput(samples=7)"),
    ("PyConcentricOutput", lambda: kestrane.concentric_exploration(A, kestrane.Optimizer.ogda(0.1, 2), 10, 3, 0.0, 0.3, 3, "total_var"),
     "PyConcentricOutput(rings=3, samples_per_ring=3)"),
]


@pytest.mark.parametrize(("make", "expected"), [case[1:] for case in FRESH], ids=[case[0] for case in FRESH])
def test_repr_of_every_class(make: Callable[[], object], expected: str) -> None:
    assert repr(make()) == expected


def test_every_class_is_covered() -> None:
    shown = {case[0].split(".")[0].split(",")[0] for case in FRESH}
    assert shown == set(name for name in kestrane.__all__ if isinstance(getattr(kestrane, name), type))


def test_reprs_follow_the_objects_through_a_run() -> None:
    # A 2 x 3 game with dim 1: the vectors take the players' sizes at the first step.
    a = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    state, optimizer = game(a=a), kestrane.Optimizer.omwuoftrl(0.0, 1)
    run(state, optimizer, 1)
    assert repr(optimizer) == "Optimizer(kind='omwuoftrl', eta=0.0, x_grad_sum=[2., 5.], y_grad_sum=[-2.5, -3.5, -4.5])"
    assert repr(state) == (
        f"GameState(shape=(2, 3), x=[0.5, 0.5], y={THIRDS}, a=[[1., 2., 3.], [4., 5., 6.]])"
    )
    # A run that converges on its last row names that row; the gap is the last one.
    rock_paper_scissors = [[0.0, 1.0, -1.0], [-1.0, 0.0, 1.0], [1.0, -1.0, 0.0]]
    result = run(game(a=rock_paper_scissors, x=[0.5, 0.3, 0.2], y=[0.2, 0.2, 0.6]), kestrane.Optimizer.ogda(0.1, 3), 2000)
    gaps = result.gaps_history
    first = int(np.flatnonzero(gaps < 1e-8)[0])
    assert 0 < first < 1999
    assert repr(result) == f"GameResult(rows=2000, converged_at={first}, final_gap={float(gaps[-1])!r})"


@pytest.mark.parametrize(
    ("values", "text"),
    [
        # NumPy's entry style: at most 8 decimals, zeros trimmed, scientific outside [1e-4, 1e8).
        ([-0.0, 1 / 3, 123.456, 1e-20, 2.5e-7, 1e9, np.nan, -np.inf],
         "[[-0., 0.33333333, 123.456, 1.e-20, 2.5e-07, 1.e+09, nan, -inf]]"),
        ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0], "[[1., 2., 3., 4., 5., 6., 7., 8., 9., 10.]]"),
    ],
)
def test_entries_are_written_as_numpy_writes_them(values: list[float], text: str) -> None:
    # The matrix is shown as given, so it carries arbitrary entries into the text.
    a = np.array([values])
    assert repr(game(a=a)).endswith(f", a={text})")


def test_long_vectors_are_cut_like_numpy_and_large_matrices_left_out() -> None:
    eleven = repr(game(a=np.ones((11, 10))))
    assert eleven == (
        "GameState(shape=(11, 10), x=[0.09090909, 0.09090909, 0.09090909, ..., 0.09090909, 0.09090909, "
        "0.09090909] (11 entries), y=[0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1])"
    )
    optimizer = kestrane.Optimizer.ogda(0.1, 1000)
    assert repr(optimizer) == (
        "Optimizer(kind='ogda', eta=0.1, x_hat=[0.001, 0.001, 0.001, ..., 0.001, 0.001, 0.001] (1000 entries), "
        "y_hat=[0.001, 0.001, 0.001, ..., 0.001, 0.001, 0.001] (1000 entries))"
    )


@pytest.mark.parametrize(
    ("shape", "shown"),
    # NumPy's rule: over 10 entries, an axis longer than 6 is summarised; we then leave `a` out.
    [((4, 4), True), ((10, 1), True), ((2, 5), True), ((1, 11), False), ((3, 7), False), ((7, 7), False)],
)
def test_the_matrix_shows_while_numpy_would_print_it_whole(shape: tuple[int, int], shown: bool) -> None:
    text = repr(game(a=np.zeros(shape)))
    assert (", a=[[" in text) == shown
    assert text.startswith(f"GameState(shape={shape},")


def test_reprs_during_a_run_show_the_busy_objects_and_never_fail() -> None:
    # eta 0 keeps the strategies where they are: the run never converges.
    state, optimizer = game(), kestrane.Optimizer.ogda(0.0, 2)
    experiment = kestrane.Experiment(state, optimizer, 10**8)
    result = run(game(), kestrane.Optimizer.ogda(0.1, 2), 1)
    seen: dict[str, str] = {}

    def inside() -> None:
        for name, value in {"state": state, "optimizer": optimizer, "experiment": experiment, "result": result}.items():
            seen[name] = repr(value)

    call_inside_a_run(experiment, inside)
    assert seen == {
        "state": "<GameState: busy, a run is changing it>",
        "optimizer": "<Optimizer: busy, a run is changing it>",
        "experiment": "Experiment(num_steps=100000000, state=<GameState: busy, a run is changing it>, "
                      "optimizer=<Optimizer: busy, a run is changing it>)",
        "result": "GameResult(rows=1, converged_at=None, final_gap=0.5)",
    }
    # The borrows ended with the run: the reprs read the values again.
    assert repr(optimizer) == "Optimizer(kind='ogda', eta=0.0, x_hat=[0.5, 0.5], y_hat=[0.5, 0.5])"
    assert repr(state).startswith("GameState(shape=(2, 2), x=[0.5, 0.5]")


@pytest.mark.parametrize(
    ("rows", "cols"),
    # A matrix without entries prints as NumPy prints it, whatever the length of its other axis.
    [(100_000_000, 0), (3, 0), (0, 3)],
)
def test_a_matrix_without_entries_shows_as_numpy_shows_it(rows: int, cols: int) -> None:
    state = kestrane.GameState(np.array([1.0]), np.array([1.0]), np.empty((rows, cols)))
    assert repr(state) == f"GameState(shape=({rows}, {cols}), x=[1.], y=[1.], a=[])"
    assert str(np.empty((rows, cols))) == "[]"


RESHAPE_SCRIPT = """
import sys
import numpy as np
import kestrane

A = np.array([[2.0, 0.0], [0.0, 1.0]])
ogda = kestrane.Optimizer.ogda(0.1, 2)
out = {
    "scattered": lambda: kestrane.scattered_exploration(A, ogda, 6, 3, 0.0, 0.1, "max", "max_last"),
    "concentric": lambda: kestrane.concentric_exploration(A, ogda, 9, 3, 0.0, 0.3, 3, "total_var"),
}[sys.argv[1]]()
held = getattr(out, sys.argv[2])
if sys.argv[3] == "0-d":
    held.__setstate__((1, (), np.dtype("f8"), False, b"\\0" * 8))
else:
    held.shape = tuple(int(n) for n in sys.argv[3].split("x"))
print(repr(out))
"""


@pytest.mark.parametrize(
    ("study", "attribute", "shape", "expected"),
    [
        ("scattered", "metrics", "0-d", "PyScatteredOutput(norms.shape=(6,), metrics.shape=())"),
        ("scattered", "metrics", "2x3", "PyScatteredOutput(norms.shape=(6,), metrics.shape=(2, 3))"),
        ("scattered", "norms", "0-d", "PyScatteredOutput(samples=6)"),
        ("concentric", "metrics", "0-d", "PyConcentricOutput(slice_boundaries.shape=(3, 2), metrics.shape=())"),
        ("concentric", "metrics", "9", "PyConcentricOutput(slice_boundaries.shape=(3, 2), metrics.shape=(9,))"),
        ("concentric", "metrics", "1x9", "PyConcentricOutput(rings=3, samples_per_ring=9)"),
        ("concentric", "slice_boundaries", "0-d", "PyConcentricOutput(slice_boundaries.shape=(), metrics.shape=(3, 3))"),
    ],
)
def test_study_reprs_read_the_shapes_of_arrays_reshaped_in_place(study: str, attribute: str, shape: str,
                                                                 expected: str) -> None:
    # In a fresh process: reading a shape that is no longer there would kill the interpreter.
    done = subprocess.run([sys.executable, "-c", RESHAPE_SCRIPT, study, attribute, shape], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected + "\n"
