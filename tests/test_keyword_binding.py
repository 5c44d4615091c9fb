"""Keywords bind to parameters by their text, whether or not the str passed is the interned
name, through every kind of described entry; the pickle methods take their arguments by
position only, as their signatures say."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

import kestrane


class Name(str):
    """A str subclass: equal to the parameter's name but never the same object."""


def fresh(name: str) -> str:
    """The same text as `name` in a new, non-interned str object."""
    made = "".join(list(name))
    assert made == name
    return made


V = np.array([0.5, 0.5])
A = np.array([[1.0, -1.0], [-1.0, 1.0]])


def optimizer_values(optimizer: Any) -> list[list[float]]:
    return [list(v) for v in optimizer.__reduce__()[2]]


ENTRIES: list[tuple[str, Callable[..., Any], dict[str, Any], Callable[[Any], Any]]] = [
    ("static method", kestrane.Optimizer.ogda, {"eta": 0.25, "dim": 3},
     lambda made: (repr(made), optimizer_values(made))),
    ("constructor", kestrane.Ogda, {"eta": 0.25, "dim": 3}, repr),
    ("constructor of arrays", kestrane.GameState, {"x": V, "y": V, "a": A},
     lambda made: [list(v) for v in made.__reduce__()[2]]),
    ("module function", kestrane.neighborhood_exploration,
     {"matrices": np.stack([A, A]), "optimizer": kestrane.Optimizer.ogda(0.1, 2), "num_steps": 3,
      "normalize_matrix": False},
     lambda made: [(r.x_history.tolist(), r.gaps_history.tolist()) for r in made]),
]


@pytest.mark.parametrize("make_key", [fresh, Name], ids=["fresh str", "str subclass"])
@pytest.mark.parametrize(("kind", "entry", "arguments", "observe"), ENTRIES, ids=[e[0] for e in ENTRIES])
def test_keywords_bind_by_their_text(make_key: Callable[[str], str], kind: str, entry: Callable[..., Any],
                                     arguments: dict[str, Any], observe: Callable[[Any], Any]) -> None:
    expected = observe(entry(**arguments))
    assert observe(entry(**{make_key(name): value for name, value in arguments.items()})) == expected


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: kestrane.GameState(V, V, A).__setstate__(state=(V, V)), r"takes no keyword arguments"),
        (lambda: kestrane.Optimizer.ogda(0.1, 2).__setstate__(state=(V, V)), r"takes no keyword arguments"),
        (lambda: kestrane.GameState(V, V, A).__reduce__(state=1), r"takes no keyword arguments"),
        (lambda: kestrane.GameState(V, V, A).__setstate__(), r"takes exactly one argument \(0 given\)"),
        (lambda: kestrane.Optimizer.ogda(0.1, 2).__reduce__(1), r"takes no arguments \(1 given\)"),
    ],
)
def test_pickle_methods_take_their_arguments_by_position_only(call: Callable[[], Any], message: str) -> None:
    with pytest.raises(TypeError, match=message):
        call()
