"""README.md against the module: its recipes run as written, and its update rules, written
out in NumPy here, reproduce the module's histories."""

from __future__ import annotations

import re
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import kestrane

README = (Path(__file__).resolve().parent.parent / "README.md").read_text(encoding="utf-8")


def section(title: str) -> str:
    """The text of the level-2 section `title`, up to the next level-2 heading."""
    match = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", README, re.MULTILINE | re.DOTALL)
    assert match, f"README has no section {title!r}"
    return match.group(1)


def python_blocks(text: str) -> list[tuple[str, str]]:
    """(heading of the subsection, code) for every ```python block, in order."""
    blocks = []
    heading = ""
    for match in re.finditer(r"^### ([^\n]+)$|^```python\n(.*?)^```$", text, re.MULTILINE | re.DOTALL):
        if match.group(1):
            heading = match.group(1)
        else:
            blocks.append((heading, match.group(2)))
    return blocks


def test_recipes_run_as_written(capsys: pytest.CaptureFixture[str]) -> None:
    recipes = python_blocks(section("Recipes"))
    assert [heading for heading, _ in recipes] == [
        "Steps to convergence", "Averaged iterates", "A step-size sweep", "The final strategies", "Catching the panic exception",
    ]
    session: dict[str, Any] = {"__name__": "readme"}
    for heading, code in recipes:
        try:
            exec(compile(code, f"README.md, recipe {heading!r}", "exec"), session)
        except BaseException as error:
            raise AssertionError(f"recipe {heading!r} failed: {error!r}") from error
    assert "converged at step" in capsys.readouterr().out


def test_lab_snippets_run_as_written(tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                     capsys: pytest.CaptureFixture[str]) -> None:
    pytest.importorskip("distributed", reason="the dask extra (pip install .[dask]) is not installed")
    pytest.importorskip("matplotlib", reason="the demo extra (pip install .[demo]) is not installed")
    snippets = python_blocks(section("Reproducible research with kestrane_lab"))
    assert [heading for heading, _ in snippets] == [
        "A study with a seed", "Replaying its worst sample", "A sweep as a heat map", "The same study on a Dask cluster",
        "Steps to convergence against the perturbation's norm",
    ]
    monkeypatch.chdir(tmp_path)  # the snippets write study.npz and sweep.png
    session: dict[str, Any] = {"__name__": "readme"}
    for heading, code in snippets:
        exec(compile(code, f"README.md, {heading!r}", "exec"), session)
    assert all((tmp_path / name).is_file() for name in ("study.npz", "sweep.png", "radial.png"))
    assert "Study(kind='scattered', seed=20240611" in capsys.readouterr().out


def test_quickstart_runs_as_written() -> None:
    (_, code), = python_blocks(section("Quickstart"))
    exec(compile(code, "README.md, Quickstart", "exec"), {"__name__": "readme"})


# ---------------------------------------------------------------------------
# The update rules of "What it computes", one function per optimizer, row player
# and column player alike: (internal vector, gradient, eta) -> (new internal, new strategy).

EPSILON = 2.0**-52


def project(v: np.ndarray) -> np.ndarray:
    """Euclidean projection onto the probability simplex."""
    u = np.sort(v)[::-1]
    excess = np.cumsum(u) - 1.0
    rho = np.nonzero(u > excess / np.arange(1, v.size + 1))[0][-1]
    return np.maximum(v - excess[rho] / (rho + 1), 0.0)


def normalise(v: np.ndarray) -> np.ndarray:
    return v / v.sum()


def ogda(hat: np.ndarray, g: np.ndarray, eta: float) -> tuple[np.ndarray, np.ndarray]:
    hat = project(hat - eta * g)
    return hat, project(hat - eta * g)


def omwuoomd(hat: np.ndarray, g: np.ndarray, eta: float) -> tuple[np.ndarray, np.ndarray]:
    w = np.exp(-eta * g - np.max(-eta * g))
    hat = normalise(hat * w + EPSILON)
    return hat, normalise(hat * w)


def omwuoftrl(total: np.ndarray, g: np.ndarray, eta: float) -> tuple[np.ndarray, np.ndarray]:
    total = total + g
    u = -eta * (total + g)
    return total, normalise(np.exp(u - u.max()))


RULES = {"ogda": ogda, "omwuoomd": omwuoomd, "omwuoftrl": omwuoftrl}


def readme_run(kind: str, a: np.ndarray, x: np.ndarray, y: np.ndarray, eta: float, steps: int) -> tuple[np.ndarray, ...]:
    """Histories of `steps` rows by the README's equations, started as the README says: the
    internal vectors uniform (or zero sums) whatever x and y are."""
    r, c = a.shape
    start = (np.zeros(r), np.zeros(c)) if kind == "omwuoftrl" else (np.full(r, 1.0 / r), np.full(c, 1.0 / c))
    x_hat, y_hat = start
    xs, ys, gaps = [], [], []
    for _ in range(steps):
        g, h = a @ y, -(a.T @ x)
        xs.append(x)
        ys.append(y)
        gaps.append((a.T @ x).max() - (a @ y).min())
        x_hat, x = RULES[kind](x_hat, g, eta)
        y_hat, y = RULES[kind](y_hat, h, eta)
    return np.array(xs), np.array(ys), np.array(gaps)


def module_run(kind: str, a: np.ndarray, x: np.ndarray, y: np.ndarray, eta: float, steps: int, dim: int) -> tuple[np.ndarray, ...]:
    optimizer = getattr(kestrane.Optimizer, kind)(eta, dim)
    result = kestrane.Experiment(kestrane.GameState(x, y, a), optimizer, steps).run_experiment_until_convergence_in_place()
    return result.x_history, result.y_history, result.gaps_history


@pytest.fixture(scope="module")
def rectangular_game() -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    rng = np.random.default_rng(13)
    a = rng.normal(size=(3, 4))
    # Far from uniform on purpose: the README says only the first gradients see them.
    x = np.array([0.7, 0.2, 0.1])
    y = np.array([0.05, 0.15, 0.3, 0.5])
    return a, x, y


@pytest.mark.parametrize("kind", RULES)
def test_update_rules_of_the_readme_reproduce_the_module(kind: str, rectangular_game: tuple[np.ndarray, ...]) -> None:
    a, x, y = rectangular_game
    expected = readme_run(kind, a, x, y, 0.2, 60)
    for got, want in zip(module_run(kind, a, x, y, 0.2, 60, dim=1), expected):
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)


def test_the_two_multiplicative_weights_forms_differ_only_through_epsilon_and_rounding(
    rectangular_game: tuple[np.ndarray, ...],
) -> None:
    a, x, y = rectangular_game
    mirror = module_run("omwuoomd", a, x, y, 0.2, 400, dim=1)
    leader = module_run("omwuoftrl", a, x, y, 0.2, 400, dim=1)
    for one, other in zip(mirror, leader):
        np.testing.assert_allclose(one, other, rtol=0, atol=1e-9)
    # ...and ε is what separates them: without it the mirror form is the leader form to rounding.
    global EPSILON
    saved, EPSILON = EPSILON, 0.0
    try:
        no_floor = readme_run("omwuoomd", a, x, y, 0.2, 400)
    finally:
        EPSILON = saved
    np.testing.assert_allclose(no_floor[0], readme_run("omwuoftrl", a, x, y, 0.2, 400)[0], rtol=0, atol=1e-13)
