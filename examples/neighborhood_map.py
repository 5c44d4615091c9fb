"""A map of convergence speed over a plane of 2 x 2 games.

neighborhood_exploration runs the dynamic on every matrix of a stack, in
parallel, each from uniform strategies, and returns every run's histories.
The games here are matching pennies with its two diagonal payoffs shifted by
(p, q); the map colours each game by the number of steps OGDA needs to bring
the duality gap below 1e-8.
"""

from __future__ import annotations

import kestrane
import numpy as np
from _figures import plt, save

STEPS = 3_000
GRID = np.linspace(-2.0, 2.0, 41)


def main() -> None:
    p, q = np.meshgrid(GRID, GRID, indexing="ij")
    matrices = np.empty((p.size, 2, 2))
    matrices[:, 0, 0] = 1.0 + p.ravel()
    matrices[:, 0, 1] = -1.0
    matrices[:, 1, 0] = -1.0
    matrices[:, 1, 1] = 1.0 + q.ravel()

    results = kestrane.neighborhood_exploration(
        matrices, kestrane.Optimizer.ogda(0.1, 2), num_steps=STEPS, normalize_matrix=False
    )
    steps = np.array([
        # The first gap below 1e-8 marks convergence; otherwise the whole budget was spent.
        np.argmax(r.gaps_history < 1e-8) + 1 if (r.gaps_history < 1e-8).any() else STEPS
        for r in results
    ]).reshape(p.shape)
    print(f"{len(results)} games; {np.mean(steps < STEPS):.0%} converged within {STEPS} steps")

    figure, ax = plt.subplots(figsize=(5.5, 4.5))
    image = ax.pcolormesh(GRID, GRID, steps.T, shading="nearest", cmap="viridis")
    figure.colorbar(image, ax=ax, label="steps to a gap below 1e-8")
    ax.set_xlabel("p (shift of a[0, 0])")
    ax.set_ylabel("q (shift of a[1, 1])")
    ax.set_title("OGDA on matching pennies shifted by (p, q)")
    save(figure, "neighborhood_map")


if __name__ == "__main__":
    main()
