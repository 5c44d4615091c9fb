"""Steps to convergence of OGDA over random games and step sizes, as a heat map.

kestrane_lab.sweep runs every (game, optimizer) pair of a stack of games and a list
of optimizers in parallel, each run stopping at its first gap below 1e-8, and gives
the steps taken as a (games, step sizes) array. Runs that spend the whole budget
without converging are left blank.
"""

from __future__ import annotations

import time

import numpy as np

import kestrane
import kestrane_lab as lab
from _figures import plt, save

GAMES = 48
SIZE = 4
ETAS = np.geomspace(0.02, 2.0, 16)
MAX_STEPS = 20_000


def main() -> None:
    games = np.random.default_rng(3).normal(size=(GAMES, SIZE, SIZE))
    started = time.perf_counter()
    sweep = lab.sweep(games, [kestrane.Optimizer.ogda(eta, SIZE) for eta in ETAS], max_steps=MAX_STEPS)
    elapsed = time.perf_counter() - started
    print(sweep)
    print(f"{sweep.steps.size} runs in {elapsed:.2f} s; {int(sweep.converged.sum())} converged")

    figure, ax = plt.subplots(figsize=(7, 5))
    image = ax.imshow(np.where(sweep.converged, sweep.steps, np.nan), aspect="auto", norm="log",
                      interpolation="nearest")
    ax.set_xticks(range(len(ETAS))[::3], [f"{eta:.2g}" for eta in ETAS[::3]])
    ax.set_xlabel("step size eta")
    ax.set_ylabel(f"game ({SIZE} x {SIZE}, normal entries)")
    ax.set_title("OGDA: steps to a duality gap below 1e-8 (blank: not within 20,000)")
    figure.colorbar(image, label="steps")
    save(figure, "lab_sweep_heatmap")


if __name__ == "__main__":
    main()
