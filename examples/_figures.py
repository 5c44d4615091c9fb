"""Where the gallery puts its figures, and a non-interactive matplotlib."""

from __future__ import annotations

import os

import matplotlib

matplotlib.use("Agg")  # draw to files; no screen needed
import matplotlib.pyplot as plt  # noqa: E402

OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "output")


def save(figure: "plt.Figure", name: str) -> str:
    """Saves a figure as output/<name>.png, closes it and returns the path."""
    os.makedirs(OUTPUT, exist_ok=True)
    path = os.path.join(OUTPUT, f"{name}.png")
    figure.tight_layout()
    figure.savefig(path, dpi=120)
    plt.close(figure)
    print(f"saved {path}")
    return path
