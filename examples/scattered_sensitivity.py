"""How sensitive is OGDA to perturbing matching pennies?

scattered_exploration draws random perturbations whose entries have
magnitudes in [inner_radius, outer_radius), runs the dynamic on every
perturbed game in parallel and reports, per sample, the size of the
perturbation beside a metric of its run. Here the metric is "max_last": the
largest duality gap over the last tenth of the run. Small values mean the
dynamic settled; large values mean it was still far from equilibrium.
"""

from __future__ import annotations

import numpy as np

import kestrane
from _figures import plt, save

MATCHING_PENNIES = np.array([[1.0, -1.0], [-1.0, 1.0]])


def main() -> None:
    optimizer = kestrane.Optimizer.ogda(0.1, 2)
    out = kestrane.scattered_exploration(
        MATCHING_PENNIES, optimizer,
        num_exploration=4_000, num_steps=2_000,
        inner_radius=0.0, outer_radius=1.5,
        norm_str="frobenius", metric_method="max_last",
    )
    # norms[i] and metrics[i] belong to the same sample.
    settled = np.mean(out.metrics < 1e-8)
    print(f"{out.norms.size} samples; {settled:.0%} of the runs ended below a gap of 1e-8")

    figure, ax = plt.subplots(figsize=(6, 4))
    # A run that starts at (or lands exactly on) equilibrium has a gap of 0 or a
    # rounding-sized negative one; draw those on a floor line so the log axis keeps them.
    floor = 1e-12
    ax.scatter(out.norms, np.maximum(out.metrics, floor), s=3, alpha=0.5)
    ax.axhline(1e-8, color="grey", linestyle=":", linewidth=1)
    ax.set_yscale("log")
    ax.text(ax.get_xlim()[0], floor * 2, " gaps of 1e-12 or less", fontsize=8, color="grey")
    ax.set_xlabel("Frobenius norm of the perturbation")
    ax.set_ylabel("largest gap over the last 10% of the run")
    ax.set_title("OGDA around matching pennies")
    save(figure, "scattered_sensitivity")


if __name__ == "__main__":
    main()
