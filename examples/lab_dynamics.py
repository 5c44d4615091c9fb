"""Seven dynamics on rock-paper-scissors from the same start: the duality gap against steps.

Plain gradient descent-ascent and plain multiplicative weights do not settle: their
gaps stay near 1 as the strategies circle out towards the simplex's boundary. The
extra-gradient methods and the three optimistic dynamics converge in the last
iterate: with eta = 0.2 all five reach a gap below 1e-8 within 3,000 steps.
"""

from __future__ import annotations

import numpy as np

import kestrane_lab as lab
from _figures import plt, save

RPS = np.array([[0.0, 1.0, -1.0], [-1.0, 0.0, 1.0], [1.0, -1.0, 0.0]])
X0, Y0 = np.array([0.5, 0.3, 0.2]), np.array([0.2, 0.2, 0.6])  # away from the equilibrium (1/3, 1/3, 1/3)
ETA = 0.2
MAX_STEPS = 3_000
DYNAMICS = (lab.gda(ETA), lab.mwu(ETA), lab.extragradient(ETA), lab.mirror_prox(ETA), lab.ogda(ETA),
            lab.omwuoomd(ETA), lab.omwuoftrl(ETA))


def main() -> None:
    figure, axes = plt.subplots(2, 4, figsize=(13, 6), sharex=True, sharey=True)
    for ax, dynamic in zip(axes.flat, DYNAMICS):
        run = lab.run(RPS, dynamic, x0=X0, y0=Y0, max_steps=MAX_STEPS, record="gaps")
        assert run.gaps is not None
        verdict = f"converged in {run.steps} steps" if run.converged else f"gap {run.gap:.2f} after {run.steps}"
        print(f"{dynamic!r:>40}: {verdict}")
        ax.semilogy(np.arange(1, run.steps + 1), run.gaps)
        ax.axhline(1e-8, color="grey", linewidth=0.8, linestyle=":")
        ax.set_title(f"{dynamic.kind}\n{verdict}", fontsize=10)
    axes.flat[-1].axis("off")
    for ax in axes[-1]:
        ax.set_xlabel("step")
    for ax in axes[:, 0]:
        ax.set_ylabel("duality gap")
    figure.suptitle(f"Rock-paper-scissors from x0={X0.tolist()}, y0={Y0.tolist()}, eta={ETA}")
    save(figure, "lab_dynamics")


if __name__ == "__main__":
    main()
