"""Reproducible studies, parameter sweeps and lean runs on kestrane's dynamics.

Runs stop at the first gap below ``tol`` and keep only what ``record`` asks for;
sweeps run every (game, optimizer) pair of a stack and a list in parallel; studies
draw every perturbation from (seed, sample index) alone, so every sample can be
replayed with ``perturbation`` and ``run``. Work runs with the interpreter lock
released; ``progress=True`` shows a tqdm bar on stderr; ``client`` runs the work in
chunks on a Dask cluster with the same bits as locally.

Failures: ``TypeError`` for a wrong type, ``ValueError`` for a value an argument does
not accept, ``OverflowError`` for an integer outside [0, 2**64), all before any work;
``RuntimeError`` for a failure inside a run; ``KeyboardInterrupt`` on Ctrl-C.

Memory: kestrane keeps up to 256 MiB of freed large blocks for reuse, each given back
after 30 seconds unused; ``release_memory()`` gives them all back at once.
"""

import os
from collections.abc import Sequence
from typing import Any, ClassVar, final

import numpy
from numpy.typing import ArrayLike, NDArray

import kestrane

__all__ = [
    "run",
    "sweep",
    "scattered",
    "concentric",
    "perturbation",
    "release_memory",
    "load",
    "Run",
    "Sweep",
    "Study",
    "Dynamic",
    "gda",
    "mwu",
    "extragradient",
    "mirror_prox",
    "ogda",
    "omwuoomd",
    "omwuoftrl",
]

__version__: str

@final
class Dynamic:
    """A learning dynamic for ``run``, ``sweep``, ``scattered`` and ``concentric``.

    Built by ``gda``, ``mwu``, ``extragradient``, ``mirror_prox``, ``ogda``, ``omwuoomd``
    or ``omwuoftrl``. Immutable; pickles; compares equal by kind and step sizes. A run
    starts it afresh: the optimistic kinds from the state of
    ``kestrane.Optimizer.<kind>(eta, 1)``.
    """

    @property
    def kind(self) -> str:
        """The rule's name, e.g. "mirror_prox"."""
    @property
    def eta_x(self) -> float:
        """The row player's step size."""
    @property
    def eta_y(self) -> float:
        """The column player's step size."""
    def __init__(self, kind: str, eta_x: float, eta_y: float) -> None:
        """A dynamic of `kind` with the players' step sizes; the constructors are the usual way."""
    @property
    def eta(self) -> float | tuple[float, float]:
        """One float when both players share the step size, else (eta_x, eta_y)."""
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

def gda(eta: float | tuple[float, float]) -> Dynamic:
    """Simultaneous projected gradient descent-ascent: x' = Π(x - η_x g), y' = Π(y - η_y h).

    `eta`: one finite step size for both players, or a pair (eta_x, eta_y); negative steps
    are allowed, NaN and infinities are refused with ``ValueError``.
    """

def mwu(eta: float | tuple[float, float]) -> Dynamic:
    """Simultaneous multiplicative weights: x' = N(x ⊙ exp(-η_x g - max(-η_x g))), y alike."""

def extragradient(eta: float | tuple[float, float]) -> Dynamic:
    """Euclidean extra-gradient: a projected half step, then the step from (x, y) with the half
    point's gradients. Two gradient evaluations per step."""

def mirror_prox(eta: float | tuple[float, float]) -> Dynamic:
    """Entropic extra-gradient: the extra-gradient's stages with multiplicative weights.
    Two gradient evaluations per step."""

def ogda(eta: float | tuple[float, float]) -> Dynamic:
    """Optimistic gradient descent-ascent; with one eta, the bits of ``kestrane.Optimizer.ogda(eta, 1)``."""

def omwuoomd(eta: float | tuple[float, float]) -> Dynamic:
    """Optimistic multiplicative weights, mirror-descent form; with one eta, ``kestrane.Optimizer.omwuoomd(eta, 1)``."""

def omwuoftrl(eta: float | tuple[float, float]) -> Dynamic:
    """Optimistic multiplicative weights, leader form; with one eta, ``kestrane.Optimizer.omwuoftrl(eta, 1)``."""

class _Result:
    """Provenance, equality, saving and pickling, shared by the three result classes."""

    params: dict[str, Any]
    """The call's parameters: arrays (the game or games, the starts) and plain values
    (the optimizer's kind, step sizes and internal vectors, budgets, names)."""
    version: str
    """The kestrane version that computed the result."""
    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __eq__(self, other: object) -> bool:
        """Equal when every array and parameter is the same to the bit (NaN equals NaN)."""

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write a plain .npz file that ``numpy.load(path, allow_pickle=False)`` reads without kestrane.

        Arrays are stored under their names, the parameters' arrays as ``params.<name>``,
        everything else as a JSON text under ``meta``. ``load(path)`` reads it back.
        """

@final
class Run(_Result):
    """One run of one dynamic on one game, from ``run``."""

    steps: int
    """Steps taken, the converged one included."""
    converged: bool
    """Whether the last step's gap is below ``tol``."""
    gap: float
    """The last step's duality gap."""
    x: NDArray[numpy.float64]
    """The row player's strategy at the last step, shape (r,)."""
    y: NDArray[numpy.float64]
    """The column player's strategy at the last step, shape (c,)."""
    gaps: NDArray[numpy.float64] | None
    """The gap of every step, shape (steps,); None when record="none"."""
    x_history: NDArray[numpy.float64] | None
    """The row player's strategy at every step, shape (steps, r); None unless record="all"."""
    y_history: NDArray[numpy.float64] | None
    """The column player's strategy at every step, shape (steps, c); None unless record="all"."""

    def to_frame(self) -> Any:
        """A pandas DataFrame with one row per recorded step ("step", "gap", "x[i]", "y[j]").

        With record="none", one row for the last step. Raises ``ImportError`` when pandas
        is not installed.
        """

@final
class Sweep(_Result):
    """Every game of a stack run with every optimizer of a list, from ``sweep``."""

    steps: NDArray[numpy.int64]
    """Steps taken by every pair, shape (G, O)."""
    converged: NDArray[numpy.bool_]
    """Whether every pair's last gap is below ``tol``, shape (G, O)."""
    gap: NDArray[numpy.float64]
    """Every pair's last gap, shape (G, O)."""
    x: NDArray[numpy.float64]
    """Every pair's last row strategy, shape (G, O, r)."""
    y: NDArray[numpy.float64]
    """Every pair's last column strategy, shape (G, O, c)."""
    gaps: NDArray[numpy.float64] | None
    """Every pair's gaps, shape (G, O, max_steps), NaN after its last step, when record="gaps"; else None."""

    def to_frame(self) -> Any:
        """A pandas DataFrame with one row per pair: "game", "optimizer", "kind", "eta_x", "eta_y",
        "steps", "converged", "gap". Raises ``ImportError`` when pandas is not installed."""

@final
class Study(_Result):
    """A seeded perturbation study, from ``scattered`` or ``concentric``."""

    kind: str
    """"scattered" or "concentric"."""
    seed: int
    """The seed every draw came from, in [0, 2**64); drawn from the OS when the call gave none."""
    slice_boundaries: NDArray[numpy.float64]
    """(low, high) of every ring, shape (S, 2); one ring, the whole range, for a scattered study."""
    norms: NDArray[numpy.float64] | None
    """Every perturbation's norm: shape (N,) (scattered) or (S, per_slice) (concentric); None for norm=None."""
    metrics: dict[str, NDArray[Any]]
    """Metric name (lower case) to values, shaped as ``norms``: "steps" int64, "converged" bool, others float64."""

    def to_frame(self) -> Any:
        """A pandas DataFrame with one row per sample in index order: "sample", "slice", "low", "high",
        "norm" (when measured) and one column per metric. Raises ``ImportError`` when pandas is missing."""

def run(
    a: ArrayLike,
    optimizer: kestrane.Optimizer | Dynamic,
    *,
    x0: ArrayLike | None = None,
    y0: ArrayLike | None = None,
    max_steps: int,
    tol: float = 1e-8,
    record: str = "all",
) -> Run:
    """Run `optimizer` on the game `a` until the gap falls below `tol` or `max_steps` steps are spent.

    Args:
        a: the payoff matrix (r, c), real numbers.
        optimizer: a ``Dynamic`` (started afresh) or a ``kestrane.Optimizer`` (the run works
            on a copy as it stands).
        x0, y0: starting strategies (r,) and (c,), projected onto the simplex; uniform when None.
        max_steps: the step budget, from 1 to 2**64 - 1.
        tol: a run stops at the first step whose gap is below it; 0 runs the whole budget.
        record: "all" (three histories), "gaps" (the gaps) or "none" (the last step only).

    With ``tol=1e-8`` the histories equal the first ``steps`` rows of
    ``kestrane.Experiment``'s from the same start, bit for bit.

    Raises:
        TypeError, ValueError, OverflowError: a refused argument, before any work.
        RuntimeError: a failure inside the run.
    """

def sweep(
    games: ArrayLike,
    optimizers: Sequence[kestrane.Optimizer | Dynamic],
    *,
    max_steps: int,
    tol: float = 1e-8,
    record: str = "none",
    x0: ArrayLike | None = None,
    y0: ArrayLike | None = None,
    progress: bool = False,
    client: Any = None,
    chunk_size: int | None = None,
) -> Sweep:
    """Run every game of `games` (G, r, c) with every optimizer of `optimizers`, in parallel.

    Every pair starts from the same strategies with a fresh copy of its optimizer and
    equals ``run`` of that pair bit for bit. `record`: "none" or "gaps". `client`: a
    ``dask.distributed.Client`` to run chunks of `chunk_size` pairs (whole games) on.
    """

def scattered(
    a: ArrayLike,
    optimizer: kestrane.Optimizer | Dynamic,
    num_samples: int,
    max_steps: int,
    inner_radius: float,
    outer_radius: float,
    *,
    norm: str | None = "max",
    design: str = "entries",
    seed: int | None = None,
    metrics: str | Sequence[str] = ("steps", "converged", "gap"),
    cutoff: float = 0.1,
    tol: float = 1e-8,
    x0: ArrayLike | None = None,
    y0: ArrayLike | None = None,
    progress: bool = False,
    client: Any = None,
    chunk_size: int | None = None,
) -> Study:
    """`num_samples` perturbed games around `a`, drawn from [inner_radius, outer_radius).

    Sample i draws from (seed, i) alone; ``seed=None`` draws a seed from the OS and
    records it. `norm`: "max", "infinity", "frobenius" (any case) or None. `design`:
    "entries" (each entry's magnitude from the range, a fair sign) or "radial" (a
    standard normal direction scaled to `norm` 1 times a radius from the range; needs a
    norm). `metrics`:
    among "steps", "converged", "gap", "max_last", "max_last_10", "var_last",
    "var_last_10", "total_var" (any case). Results have shape (num_samples,).
    """

def concentric(
    a: ArrayLike,
    optimizer: kestrane.Optimizer | Dynamic,
    num_samples: int,
    max_steps: int,
    inner_radius: float,
    outer_radius: float,
    num_slices: int,
    *,
    norm: str | None = "max",
    design: str = "entries",
    seed: int | None = None,
    metrics: str | Sequence[str] = ("steps", "converged", "gap"),
    cutoff: float = 0.1,
    tol: float = 1e-8,
    x0: ArrayLike | None = None,
    y0: ArrayLike | None = None,
    progress: bool = False,
    client: Any = None,
    chunk_size: int | None = None,
) -> Study:
    """The range cut into `num_slices` rings of equal width with num_samples // num_slices samples each.

    Ring bounds equal ``kestrane.concentric_exploration``'s bit for bit. Sample k of
    slice w has index w * per_slice + k; results have shape (num_slices, per_slice).
    """

def perturbation(
    shape: tuple[int, int],
    inner_radius: float,
    outer_radius: float,
    seed: int,
    index: int,
    *,
    design: str = "entries",
    norm: str = "max",
) -> NDArray[numpy.float64]:
    """The perturbation that sample `index` of a study with `seed` drew from [inner_radius, outer_radius).

    `design` and `norm` as the study's. For a concentric study pass the bounds of the
    sample's slice.
    """

def release_memory() -> int:
    """Give the blocks that kestrane keeps for reuse back to the system now; the bytes given back."""

def load(path: str | os.PathLike[str]) -> Run | Sweep | Study:
    """Read back a result written by ``save``; it equals the saved one."""
