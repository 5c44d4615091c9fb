"""Convergence of the three optimistic dynamics on a few classic games.

Each dynamic starts away from equilibrium and runs until the duality gap (how
much either player could gain by changing strategy) falls below 1e-8, or the
step budget runs out. The figure shows the gap per step on a log scale.
"""

from __future__ import annotations

import numpy as np

import kestrane
from _figures import plt, save

STEPS = 5_000
ETA = 0.1

# Payoff matrices: the row player pays a[i, j] to the column player.
GAMES = {
    "matching pennies": np.array([[1.0, -1.0], [-1.0, 1.0]]),
    "rock-paper-scissors": np.array([[0.0, 1.0, -1.0], [-1.0, 0.0, 1.0], [1.0, -1.0, 0.0]]),
    "random 5 x 7": np.random.default_rng(7).uniform(-1.0, 1.0, size=(5, 7)),
}

DYNAMICS = {
    "OGDA": kestrane.Optimizer.ogda,
    "OMWU (mirror descent)": kestrane.Optimizer.omwuoomd,
    "OMWU (FTRL)": kestrane.Optimizer.omwuoftrl,
}


def skewed_start(n: int) -> np.ndarray:
    """A strategy far from uniform: most weight on the first action."""
    weights = np.geomspace(1.0, 0.05, n)
    return weights / weights.sum()


def steps_to_converge(gaps: np.ndarray) -> int | None:
    below = np.nonzero(gaps < 1e-8)[0]
    return int(below[0]) + 1 if below.size else None


def main() -> None:
    figure, axes = plt.subplots(1, len(GAMES), figsize=(5 * len(GAMES), 4), sharey=True)
    for ax, (game_name, a) in zip(axes, GAMES.items()):
        rows, cols = a.shape
        for dynamic_name, make in DYNAMICS.items():
            # Both players start from skewed strategies; the state is changed in place.
            state = kestrane.GameState(skewed_start(rows), skewed_start(cols)[::-1].copy(), a)
            # dim 1 lets the optimizer take the game's sizes at its first step.
            experiment = kestrane.Experiment(state, make(ETA, 1), STEPS)
            gaps = experiment.run_experiment_until_convergence_in_place().gaps_history
            steps = steps_to_converge(gaps)
            verdict = f"converged in {steps} steps" if steps else f"not converged in {STEPS} steps"
            print(f"{game_name:>20} {dynamic_name:>22}: {verdict}, final gap {gaps[-1]:.3e}")
            ax.semilogy(np.maximum(gaps, 1e-17), label=dynamic_name)
        ax.axhline(1e-8, color="grey", linestyle=":", linewidth=1)
        ax.set_title(game_name)
        ax.set_xlabel("step")
    axes[0].set_ylabel("duality gap")
    axes[0].legend()
    save(figure, "convergence")


if __name__ == "__main__":
    main()
