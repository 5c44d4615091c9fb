"""Rings of perturbation around matching pennies.

concentric_exploration cuts the magnitude interval into slices of equal
width ("rings") and runs an equal share of the samples in each ring, from the
inside out. Here the metric is "total_var", the total variation of the gap
history: how much the gap still moved over the whole run. The box plot shows
how that spread grows (or not) as perturbations get larger.
"""

from __future__ import annotations

import kestrane
import numpy as np
from _figures import plt, save

MATCHING_PENNIES = np.array([[1.0, -1.0], [-1.0, 1.0]])


def main() -> None:
    out = kestrane.concentric_exploration(
        MATCHING_PENNIES, kestrane.Optimizer.omwuoomd(0.1, 2),
        num_exploration=2_000, num_steps=2_000,
        inner_radius=0.0, outer_radius=2.0, num_slices=8,
        metric_method="total_var",
    )
    # Row w of slice_boundaries is (low, high) of ring w; row w of metrics its runs.
    labels = [f"{low:.2f}-{high:.2f}" for low, high in out.slice_boundaries]
    for label, ring in zip(labels, out.metrics):
        print(f"ring {label}: median total variation {np.median(ring):.3g}")

    figure, ax = plt.subplots(figsize=(7, 4))
    ax.boxplot(list(out.metrics), showfliers=False)
    ax.set_xticks(range(1, len(labels) + 1), labels, rotation=30)
    ax.set_xlabel("entry magnitude of the perturbation (ring)")
    ax.set_ylabel("total variation of the gap")
    ax.set_title("OMWU (mirror descent) per ring around matching pennies")
    save(figure, "concentric_rings")


if __name__ == "__main__":
    main()
