"""kestrane_lab: reproducible studies, parameter sweeps and lean runs on kestrane's dynamics.

The same games, dynamics and numbers as ``kestrane``, with what a study needs to be
published: seeds, sweeps over many games and step sizes, runs that keep only what
is asked for, progress, and results that carry their provenance::

    import numpy as np
    import kestrane, kestrane_lab as lab

    a = np.array([[2.0, 0.0], [0.0, 1.0]])
    optimizer = kestrane.Optimizer.ogda(0.1, 2)
    r = lab.run(a, optimizer, max_steps=10_000, record="gaps")     # stops at the first gap below tol
    st = lab.scattered(a, optimizer, 1_000, 1_000, 0.0, 0.5, seed=7)
    p = lab.perturbation(a.shape, 0.0, 0.5, st.seed, 12)           # exactly the matrix that sample 12 drew
    s = lab.sweep(np.stack([a, a.T]), [kestrane.Optimizer.ogda(eta, 2) for eta in (0.05, 0.1)], max_steps=1_000)

Dynamics. Wherever an optimizer goes, a ``Dynamic`` goes too: ``gda``, ``mwu``,
``extragradient``, ``mirror_prox`` (the baselines) and ``ogda``, ``omwuoomd``,
``omwuoftrl`` (kestrane's optimistic rules, started as ``kestrane.Optimizer.<kind>(eta, 1)``),
each taking one finite step size or a pair (eta_x, eta_y), one per player.

Runs. ``run`` works on a copy of the optimizer as it stands (the caller's object
never changes) and stops at the first step whose duality gap is below ``tol``; with
``tol=1e-8`` and the same start its histories are the first ``steps`` rows of
``kestrane.Experiment``'s, bit for bit. ``record`` keeps "all" three histories, the
"gaps" only, or "none" (only the last step, whatever ``max_steps`` is).

Sweeps. ``sweep`` runs every (game, optimizer) pair from the same start, each with a
fresh copy of its optimizer, in parallel; each pair equals ``run`` of that pair.

Studies. ``scattered`` and ``concentric`` draw one perturbation per sample as a pure
function of (seed, sample index): not of threads, chunks, workers or machines.
``perturbation`` returns the matrix that a sample drew, so ``run(a + p, optimizer)``
(with a fresh optimizer, as every sample starts from one) replays it bit for bit.
``seed=None`` draws a seed from the operating system and records it in ``.seed``.
Seeds and sample indices are integers in [0, 2**64). Metrics: "steps", "converged",
"gap" as for a run, and kestrane's "max_last", "max_last_10", "var_last",
"var_last_10" and "total_var", which give what kestrane's studies give for the same
perturbed game. Metric and norm names are read in any letter case; results use the
lower-case names.

Work runs with the interpreter lock released, on kestrane's one worker pool per
process (``KESTRANE_NUM_THREADS`` sizes it). ``progress=True`` shows a tqdm bar on
stderr. ``client``: a ``dask.distributed.Client``; the work then runs in chunks of
``chunk_size`` samples (pairs, for a sweep) on the cluster, sized by default as
``kestrane_dask`` sizes its chunks, and the results equal the local call's bit for bit.

Arguments are checked before any work. A wrong type raises ``TypeError``; a value
outside what an argument accepts ``ValueError``, except integers outside [0, 2**64),
which raise ``OverflowError``. Each message names the argument and what it accepts.
A failure inside a run raises ``RuntimeError``; Ctrl-C raises ``KeyboardInterrupt``.

Results (``Run``, ``Sweep``, ``Study``) hold the call's parameters (``params``), the
seed of a study and the kestrane version (``version``). They pickle, compare equal
when every array and parameter is the same to the bit, ``save(path)`` writes a plain
``.npz`` file that ``numpy.load(path, allow_pickle=False)`` reads without kestrane
(arrays, the parameters' arrays as ``params.<name>``, and everything else as a JSON
text under ``meta``), ``load(path)`` reads it back, and ``to_frame()`` gives a pandas
DataFrame.

Memory. kestrane keeps up to 256 MiB of freed large blocks (histories, result
copies) for the next run to reuse; a block that sits unused for 30 seconds goes
back to the system at the next large allocation or release. ``release_memory()``
gives every kept block back at once and returns the bytes given back, for a
process that is done with its runs but goes on.
"""

from __future__ import annotations

import json
import math
import operator
import os
import secrets
import sys
from collections.abc import Callable, Iterable, Sequence
from importlib import metadata
from pathlib import Path
from typing import Any, ClassVar, final

import numpy
from numpy.typing import NDArray

import _kestrane_lab
import kestrane

__all__ = ["run", "sweep", "scattered", "concentric", "perturbation", "release_memory", "load", "Run", "Sweep", "Study",
           "Dynamic", "gda", "mwu", "extragradient", "mirror_prox", "ogda", "omwuoomd", "omwuoftrl"]

_FloatArray = NDArray[numpy.float64]
# What the native side runs: (kind, eta of the row player, eta of the column player,
# row player's internal vector, column player's internal vector).
_Dynamic = tuple[str, float, float, _FloatArray, _FloatArray]

_RECORDS = {"none": 0, "gaps": 1, "all": 2}
_DESIGNS = {"entries": 0, "radial": 1}
_NORMS = {"max": 0, "infinity": 1, "frobenius": 2}
_METRIC_DTYPES = {
    "steps": numpy.dtype(numpy.int64),
    "converged": numpy.dtype(numpy.bool_),
    "gap": numpy.dtype(numpy.float64),
    "max_last": numpy.dtype(numpy.float64),
    "max_last_10": numpy.dtype(numpy.float64),
    "var_last": numpy.dtype(numpy.float64),
    "var_last_10": numpy.dtype(numpy.float64),
    "total_var": numpy.dtype(numpy.float64),
}
_INTEGER_END = 2**64


def _project_version() -> str:
    """The installed distribution's version; in a source checkout, the project's own."""
    try:
        return metadata.version("kestrane")
    except metadata.PackageNotFoundError:
        pass
    import tomllib

    try:
        with open(Path(__file__).resolve().parent.parent / "pyproject.toml", "rb") as file:
            return str(tomllib.load(file)["project"]["version"])
    except (OSError, KeyError, tomllib.TOMLDecodeError):
        return "unknown"


__version__ = _project_version()


# ---------------------------------------------------------------------------
# Arguments


def _integer(value: object, name: str, minimum: int = 0) -> int:
    """An integer in [minimum, 2**64): a wrong type is a TypeError, a value outside
    [0, 2**64) an OverflowError, one below `minimum` a ValueError. bool is refused."""
    if isinstance(value, (bool, numpy.bool_)):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__!r}") from None
    if not 0 <= number < _INTEGER_END:
        raise OverflowError(f"{name} must be an integer in [0, 2**64), not {number}")
    if number < minimum:
        raise ValueError(f"{name} must be at least {minimum}, not {number}")
    return number


def _real(value: object, name: str) -> float:
    if isinstance(value, (str, bytes, bytearray, bool, numpy.bool_)):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__!r}")
    try:
        return float(value)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__!r}") from None


def _tolerance(value: object) -> float:
    tol = _real(value, "tol")
    if not tol >= 0.0:
        raise ValueError(f"tol must be a number >= 0 (a run stops at the first gap below it; 0 runs the whole "
                         f"budget), not {tol!r}")
    return tol


def _cutoff(value: object) -> float:
    cutoff = _real(value, "cutoff")
    if not cutoff >= 0.0:
        raise ValueError(f"cutoff must be a number >= 0 (the fraction of each run's end that the tail metrics read), "
                         f"not {cutoff!r}")
    return cutoff


def _flag(value: object, name: str) -> bool:
    if not isinstance(value, (bool, numpy.bool_)):
        raise TypeError(f"{name} must be True or False, not {type(value).__name__!r}")
    return bool(value)


def _real_array(value: object, name: str, ndim: int, what: str) -> _FloatArray:
    """A contiguous float64 copy of an array of real numbers with `ndim` dimensions."""
    array = numpy.asarray(value)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{name} must be {what} of real numbers, not an array of dtype {array.dtype}")
    if array.ndim != ndim:
        raise ValueError(f"{name} must be {what} ({ndim}-D), not a {array.ndim}-D array of shape {array.shape}")
    return numpy.array(array, dtype=numpy.float64, order="C")


def _game(value: object) -> _FloatArray:
    game = _real_array(value, "a", 2, "a payoff matrix")
    if 0 in game.shape:
        raise ValueError(f"a must have at least one row and one column, not shape {game.shape}")
    if not numpy.all(numpy.isfinite(game)):
        raise ValueError("a must hold finite numbers")
    return game


def _games(value: object) -> _FloatArray:
    games = _real_array(value, "games", 3, "a stack of payoff matrices of one shape")
    if 0 in games.shape[1:]:
        raise ValueError(f"games must have at least one row and one column, not shape {games.shape}")
    if not numpy.all(numpy.isfinite(games)):
        raise ValueError("games must hold finite numbers")
    return games


def _start(value: object, name: str, length: int) -> _FloatArray | None:
    """None (the uniform strategy) or a finite strategy of `length` entries; the native
    side projects it onto the simplex."""
    if value is None:
        return None
    start = _real_array(value, name, 1, "a strategy")
    if start.shape[0] != length:
        raise ValueError(f"{name} must have {length} entries, one per action of its player, not {start.shape[0]}")
    if not numpy.all(numpy.isfinite(start)):
        raise ValueError(f"{name} must hold finite numbers")
    return start


def _dynamic(optimizer: object, name: str = "optimizer") -> _Dynamic:
    """The native description of the dynamic that `optimizer` runs: a ``Dynamic`` from its start, a
    ``kestrane.Optimizer`` from its state as it stands. The one place either becomes what the native side runs."""
    if isinstance(optimizer, Dynamic):
        start = _STARTS.get(optimizer.kind)
        vector = numpy.empty(0) if start is None else numpy.full(1, start)
        return (optimizer.kind, optimizer.eta_x, optimizer.eta_y, vector, vector.copy())
    if not isinstance(optimizer, kestrane.Optimizer):
        raise TypeError(f"{name} must be a kestrane.Optimizer (from kestrane.Optimizer.ogda, .omwuoomd or "
                        f".omwuoftrl) or a kestrane_lab.Dynamic (from kestrane_lab.gda, .mwu, .extragradient, "
                        f".mirror_prox, .ogda, .omwuoomd or .omwuoftrl), not {type(optimizer).__name__!r}")
    maker, (eta, _dim), (x_side, y_side) = optimizer.__reduce__()
    return (maker.__name__, eta, eta, x_side, y_side)


def _fit(dynamic: _Dynamic, shape: tuple[int, ...], name: str) -> None:
    """Refuses, before any run, a dynamic whose internal vectors do not fit the game."""
    rows, cols = shape[-2:]
    if dynamic[0] not in _STARTS:
        return  # a baseline keeps no internal vectors
    for vector, actions, player in ((dynamic[3], rows, "row"), (dynamic[4], cols, "column")):
        if len(vector) not in (1, actions):
            raise ValueError(f"{name} holds {len(vector)} entries for the {player} player, but the game has "
                             f"{rows} rows and {cols} columns: build it with dim {actions if rows == cols else 1}, "
                             f"or dim 1 to adapt")


def _describe(dynamic: _Dynamic) -> dict[str, Any]:
    """A dynamic as plain values, for a result's parameters."""
    kind, eta_x, eta_y, x_side, y_side = dynamic
    return {"kind": kind, "eta_x": eta_x, "eta_y": eta_y, "x_state": x_side.tolist(), "y_state": y_side.tolist()}


def _record(value: object, allowed: Sequence[str]) -> str:
    if not isinstance(value, str) or value not in allowed:
        accepted = ", ".join(repr(name) for name in allowed)
        raise ValueError(f"record must be one of {accepted}, not {value!r}")
    return value


def _norm(value: object) -> str | None:
    """A norm name in any letter case, or None for no norms."""
    if value is None:
        return None
    if not isinstance(value, str) or value.lower() not in _NORMS:
        raise ValueError(f"norm must be 'max', 'infinity' or 'frobenius' (any letter case), or None, not {value!r}")
    return value.lower()


def _metrics(value: object) -> tuple[str, ...]:
    """Metric names in any letter case (one name or a sequence), lower-cased, first occurrences kept."""
    names = [value] if isinstance(value, str) else value
    if not isinstance(names, Iterable):
        raise TypeError(f"metrics must be a metric name or a sequence of them, not {type(value).__name__!r}")
    chosen: list[str] = []
    for name in names:
        if not isinstance(name, str) or name.lower() not in _METRIC_DTYPES:
            accepted = ", ".join(repr(known) for known in _METRIC_DTYPES)
            raise ValueError(f"metrics must name metrics among {accepted} (any letter case), not {name!r}")
        if name.lower() not in chosen:
            chosen.append(name.lower())
    return tuple(chosen)


def _radii(inner_radius: object, outer_radius: object) -> tuple[float, float]:
    inner, outer = _real(inner_radius, "inner_radius"), _real(outer_radius, "outer_radius")
    if not inner < outer:
        raise ValueError(f"inner_radius must be below outer_radius (the range [inner_radius, outer_radius) of entry "
                         f"magnitudes may not be empty), not [{inner!r}, {outer!r})")
    if not math.isfinite(outer - inner):
        raise ValueError(f"the range [inner_radius, outer_radius) of entry magnitudes must have a finite width, "
                         f"not [{inner!r}, {outer!r})")
    return inner, outer


def _seed(value: object) -> int:
    """The caller's seed, or a fresh one from the operating system."""
    return secrets.randbits(64) if value is None else _integer(value, "seed")


def _client(client: object, chunk_size: object) -> tuple[Any, int | None]:
    size = None if chunk_size is None else _integer(chunk_size, "chunk_size", 1)
    if client is not None:
        import kestrane_dask

        client = kestrane_dask._check_client(client)
    return client, size


# ---------------------------------------------------------------------------
# Dynamics

# The optimistic kinds keep one internal vector per player, which starts as a single entry that a run
# repeats to the player's length (as kestrane.Optimizer.<kind>(eta, 1) does): the uniform strategy for the
# hats, zero for the gradient sums. The baselines keep none.
_STARTS: dict[str, float] = {"ogda": 1.0, "omwuoomd": 1.0, "omwuoftrl": 0.0}
_KINDS = ("gda", "mwu", "extragradient", "mirror_prox", "ogda", "omwuoomd", "omwuoftrl")


def _step_size(value: object, name: str) -> float:
    eta = _real(value, name)
    if not math.isfinite(eta):
        raise ValueError(f"{name} must be a finite number (negative steps walk away from equilibrium), not {eta!r}")
    return eta


def _step_sizes(eta: object) -> tuple[float, float]:
    """(eta_x, eta_y) from one step size for both players or a pair (row player's, column player's)."""
    if isinstance(eta, (tuple, list)):
        if len(eta) != 2:
            raise TypeError(f"eta must be a real number or a pair (eta_x, eta_y), not a sequence of {len(eta)}")
        return _step_size(eta[0], "eta_x"), _step_size(eta[1], "eta_y")
    both = _step_size(eta, "eta")
    return both, both


@final
class Dynamic:
    """A learning dynamic for ``run``, ``sweep``, ``scattered`` and ``concentric``, from its constructor
    (``gda``, ``mwu``, ``extragradient``, ``mirror_prox``, ``ogda``, ``omwuoomd``, ``omwuoftrl``).

    ``kind`` names the rule; ``eta_x`` and ``eta_y`` are the row and column player's step sizes. A run
    starts it afresh: the optimistic kinds from the state of ``kestrane.Optimizer.<kind>(eta, 1)``.
    """

    __slots__ = ("kind", "eta_x", "eta_y")
    kind: str
    eta_x: float
    eta_y: float

    def __init__(self, kind: str, eta_x: float, eta_y: float) -> None:
        if kind not in _KINDS:
            raise ValueError(f"kind must be one of {', '.join(map(repr, _KINDS))}, not {kind!r}")
        object.__setattr__(self, "kind", kind)
        object.__setattr__(self, "eta_x", _step_size(eta_x, "eta_x"))
        object.__setattr__(self, "eta_y", _step_size(eta_y, "eta_y"))

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"Dynamic is immutable: cannot set {name!r}")

    @property
    def eta(self) -> float | tuple[float, float]:
        """The step size as the constructor takes it: one float when both players share it, else the pair."""
        return self.eta_x if _same(self.eta_x, self.eta_y) else (self.eta_x, self.eta_y)

    def __repr__(self) -> str:
        return f"kestrane_lab.{self.kind}(eta={self.eta!r})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Dynamic):
            return NotImplemented
        return (self.kind, self.eta_x, self.eta_y) == (other.kind, other.eta_x, other.eta_y)

    def __hash__(self) -> int:
        return hash((self.kind, self.eta_x, self.eta_y))

    def __reduce__(self) -> tuple[Any, ...]:
        return (Dynamic, (self.kind, self.eta_x, self.eta_y))


def gda(eta: float | tuple[float, float]) -> Dynamic:
    """Simultaneous projected gradient descent-ascent: x' = Π(x - η_x g), y' = Π(y - η_y h)."""
    return Dynamic("gda", *_step_sizes(eta))


def mwu(eta: float | tuple[float, float]) -> Dynamic:
    """Simultaneous multiplicative weights: x' = N(x ⊙ exp(-η_x g - max(-η_x g))), y alike with η_y, h."""
    return Dynamic("mwu", *_step_sizes(eta))


def extragradient(eta: float | tuple[float, float]) -> Dynamic:
    """Euclidean extra-gradient: a projected half step, then x' = Π(x - η_x g½), y' = Π(y - η_y h½) with the
    half point's gradients. Two gradient evaluations per step."""
    return Dynamic("extragradient", *_step_sizes(eta))


def mirror_prox(eta: float | tuple[float, float]) -> Dynamic:
    """Entropic extra-gradient: the extra-gradient's two stages with multiplicative weights in place of the
    projected steps. Two gradient evaluations per step."""
    return Dynamic("mirror_prox", *_step_sizes(eta))


def ogda(eta: float | tuple[float, float]) -> Dynamic:
    """Optimistic gradient descent-ascent; with one eta, the bits of ``kestrane.Optimizer.ogda(eta, 1)``."""
    return Dynamic("ogda", *_step_sizes(eta))


def omwuoomd(eta: float | tuple[float, float]) -> Dynamic:
    """Optimistic multiplicative weights (mirror-descent form); with one eta, the bits of
    ``kestrane.Optimizer.omwuoomd(eta, 1)``."""
    return Dynamic("omwuoomd", *_step_sizes(eta))


def omwuoftrl(eta: float | tuple[float, float]) -> Dynamic:
    """Optimistic multiplicative weights (leader form); with one eta, the bits of
    ``kestrane.Optimizer.omwuoftrl(eta, 1)``."""
    return Dynamic("omwuoftrl", *_step_sizes(eta))


def _design(value: object, norm: str | None) -> str:
    if not isinstance(value, str) or value not in _DESIGNS:
        raise ValueError(f"design must be 'entries' or 'radial', not {value!r}")
    if value == "radial" and norm is None:
        raise ValueError("design='radial' scales each direction by the study's norm: give norm 'max', "
                         "'infinity' or 'frobenius', not None")
    return value


# ---------------------------------------------------------------------------
# Progress


class _Progress:
    """A tqdm bar on stderr fed with the running count of finished items, or nothing.

    The native side calls it on the calling thread with the count done so far.
    """

    def __init__(self, enabled: bool, total: int, unit: str) -> None:
        self.bar: Any = None
        if enabled:
            from tqdm import tqdm

            self.bar = tqdm(total=total, unit=unit, file=sys.stderr, dynamic_ncols=True)

    @property
    def callback(self) -> Callable[[int], None] | None:
        return None if self.bar is None else self.advance_to

    def advance_to(self, done: int) -> None:
        self.bar.update(done - self.bar.n)

    def __enter__(self) -> _Progress:
        return self

    def __exit__(self, *exception: object) -> None:
        if self.bar is not None:
            self.bar.close()


# ---------------------------------------------------------------------------
# Chunks on a Dask cluster. The planning (chunk sizes, submission, the worker's pool
# size) is kestrane_dask's; the chunks run the native calls.


def _on_cluster(client: Any, name: str, calls: list[tuple[Callable[..., Any], tuple[Any, ...]]],
                lengths: list[int], progress: _Progress) -> list[Any]:
    """The results of the chunk calls in order; on any failure or Ctrl-C the rest are cancelled."""
    import kestrane_dask
    from distributed import as_completed

    futures = kestrane_dask._submit_all(client, f"lab-{name}", calls)
    try:
        if progress.bar is not None:
            length_of = {future.key: length for future, length in zip(futures, lengths)}
            for future in as_completed(futures):
                progress.bar.update(length_of[future.key])
        return list(client.gather(futures))
    except BaseException:
        client.cancel(futures)
        raise


def _study_chunk(*args: Any) -> tuple[_FloatArray | None, tuple[NDArray[Any], ...]]:
    import kestrane_dask

    return kestrane_dask._run_locally(_kestrane_lab.study, *args, None)


def _sweep_chunk(*args: Any) -> tuple[Any, ...]:
    import kestrane_dask

    return tuple(kestrane_dask._run_locally(_kestrane_lab.sweep, *args, None))


def _chunk_plan(client: Any, size: int | None, count: int, rows: int, cols: int, max_steps: int,
                bytes_per_item: int) -> list[tuple[int, int]]:
    import kestrane_dask

    if size is None:
        size = kestrane_dask._default_chunk_size(client, count, kestrane_dask._run_work(rows, cols, max_steps),
                                                 bytes_per_item)
    return kestrane_dask._chunks(count, size)


# ---------------------------------------------------------------------------
# Results


def _same(one: Any, other: Any) -> bool:
    """Equal to the bit: arrays by dtype, shape and bytes; NaN floats equal to NaN."""
    if isinstance(one, numpy.ndarray) or isinstance(other, numpy.ndarray):
        return (isinstance(one, numpy.ndarray) and isinstance(other, numpy.ndarray) and one.dtype == other.dtype
                and one.shape == other.shape and one.tobytes() == other.tobytes())
    if isinstance(one, dict) and isinstance(other, dict):
        return one.keys() == other.keys() and all(_same(one[key], other[key]) for key in one)
    if isinstance(one, (list, tuple)) and isinstance(other, (list, tuple)):
        return len(one) == len(other) and all(_same(a, b) for a, b in zip(one, other))
    if isinstance(one, float) and isinstance(other, float) and one != one and other != other:
        return True
    return type(one) is type(other) and bool(one == other)


def _shape(array: NDArray[Any] | None) -> str:
    return "None" if array is None else str(array.shape)


def _pandas() -> Any:
    try:
        import pandas
    except ImportError:
        raise ImportError("to_frame needs pandas, which is not installed: pip install pandas") from None
    return pandas


class _Result:
    """What the three result classes share: provenance, equality, saving and pickling."""

    __slots__ = ("params", "version")
    _ARRAYS: ClassVar[tuple[str, ...]] = ()
    _VALUES: ClassVar[tuple[str, ...]] = ()
    params: dict[str, Any]
    version: str

    def _arrays(self) -> dict[str, NDArray[Any] | None]:
        return {name: getattr(self, name) for name in self._ARRAYS}

    def _values(self) -> dict[str, Any]:
        return {name: getattr(self, name) for name in self._VALUES}

    @classmethod
    def _restore(cls, arrays: dict[str, NDArray[Any]], values: dict[str, Any], params: dict[str, Any],
                 version: str) -> Any:
        result = object.__new__(cls)
        for name in cls._ARRAYS:
            setattr(result, name, arrays.get(name))
        for name, value in values.items():
            setattr(result, name, value)
        result.params, result.version = params, version
        return result

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        assert isinstance(other, _Result)
        return (self.version == other.version and _same(self._values(), other._values())
                and _same(self._arrays(), other._arrays()) and _same(self.params, other.params))

    __hash__ = None  # type: ignore[assignment]

    def __getstate__(self) -> dict[str, Any]:
        return {"arrays": self._arrays(), "values": self._values(), "params": self.params, "version": self.version}

    def __setstate__(self, state: dict[str, Any]) -> None:
        restored = self._restore(state["arrays"], state["values"], state["params"], state["version"])
        for cls in type(self).__mro__:
            for name in getattr(cls, "__slots__", ()):
                setattr(self, name, getattr(restored, name))

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the result to a plain .npz file that NumPy alone can read (``allow_pickle=False``).

        Arrays are stored under their names, the parameters' arrays as ``params.<name>``,
        and everything else as a JSON text under ``meta``. ``load`` reads it back.
        """
        param_arrays = {name: value for name, value in self.params.items() if isinstance(value, numpy.ndarray)}
        meta = {
            "type": type(self).__name__,
            "version": self.version,
            "values": self._values(),
            "params": {name: value for name, value in self.params.items() if name not in param_arrays},
            "param_arrays": sorted(param_arrays),
        }
        files = {name: array for name, array in self._arrays().items() if array is not None}
        files.update({f"params.{name}": array for name, array in param_arrays.items()})
        numpy.savez(path, meta=numpy.array(json.dumps(meta)), **files)  # type: ignore[arg-type]


@final
class Run(_Result):
    """One run of one dynamic on one game (``kestrane_lab.run``).

    ``steps`` counts the steps taken, the converged one included; ``converged`` says
    whether the last step's gap ``gap`` is below ``tol``; ``x`` and ``y`` are the pair
    of strategies whose gap that is. ``gaps`` (steps,), ``x_history`` (steps, r) and
    ``y_history`` (steps, c) hold the recorded rows, or None when not recorded.
    """

    __slots__ = ("steps", "converged", "gap", "x", "y", "gaps", "x_history", "y_history")
    _ARRAYS = ("x", "y", "gaps", "x_history", "y_history")
    _VALUES = ("steps", "converged", "gap")
    steps: int
    converged: bool
    gap: float
    x: _FloatArray
    y: _FloatArray
    gaps: _FloatArray | None
    x_history: _FloatArray | None
    y_history: _FloatArray | None

    def __repr__(self) -> str:
        shape = (self.x.shape[0], self.y.shape[0])
        return (f"Run(steps={self.steps}, converged={self.converged}, gap={self.gap!r}, game={shape}, "
                f"optimizer={self.params['optimizer']['kind']!r}, max_steps={self.params['max_steps']}, "
                f"record={self.params['record']!r})")

    def to_frame(self) -> Any:
        """A pandas DataFrame with one row per recorded step ("step", "gap", and "x[i]", "y[j]" when the
        strategies were recorded); with record="none", one row for the last step."""
        pandas = _pandas()
        if self.gaps is None:
            columns: dict[str, Any] = {"step": [self.steps - 1], "gap": [self.gap]}
            xs, ys = self.x[None, :], self.y[None, :]
        else:
            columns = {"step": numpy.arange(self.steps, dtype=numpy.int64), "gap": self.gaps}
            xs, ys = self.x_history, self.y_history
        if xs is not None and ys is not None:
            columns.update({f"x[{i}]": xs[:, i] for i in range(xs.shape[1])})
            columns.update({f"y[{j}]": ys[:, j] for j in range(ys.shape[1])})
        return pandas.DataFrame(columns)


@final
class Sweep(_Result):
    """Every game of a stack run with every optimizer of a list (``kestrane_lab.sweep``).

    ``steps``, ``converged`` and ``gap`` have shape (G, O): entry (g, o) is the run of
    game g with optimizer o. ``x`` (G, O, r) and ``y`` (G, O, c) are the last strategies.
    ``gaps`` (G, O, max_steps) holds every run's gaps, NaN after its last step, when
    record="gaps"; else None.
    """

    __slots__ = ("steps", "converged", "gap", "x", "y", "gaps")
    _ARRAYS = ("steps", "converged", "gap", "x", "y", "gaps")
    steps: NDArray[numpy.int64]
    converged: NDArray[numpy.bool_]
    gap: _FloatArray
    x: _FloatArray
    y: _FloatArray
    gaps: _FloatArray | None

    def __repr__(self) -> str:
        games, optimizers, rows = self.x.shape
        return (f"Sweep(games={games}, optimizers={optimizers}, game={(rows, self.y.shape[2])}, "
                f"converged={int(self.converged.sum())}/{self.converged.size}, max_steps={self.params['max_steps']}, "
                f"record={self.params['record']!r})")

    def to_frame(self) -> Any:
        """A pandas DataFrame with one row per (game, optimizer) pair: "game", "optimizer" (indices),
        "kind", "eta_x", "eta_y", "steps", "converged" and "gap"."""
        pandas = _pandas()
        games, optimizers = self.steps.shape
        described = self.params["optimizers"]
        return pandas.DataFrame({
            "game": numpy.repeat(numpy.arange(games, dtype=numpy.int64), optimizers),
            "optimizer": numpy.tile(numpy.arange(optimizers, dtype=numpy.int64), games),
            "kind": [d["kind"] for d in described] * games,
            "eta_x": [d["eta_x"] for d in described] * games,
            "eta_y": [d["eta_y"] for d in described] * games,
            "steps": self.steps.ravel(),
            "converged": self.converged.ravel(),
            "gap": self.gap.ravel(),
        })


@final
class Study(_Result):
    """A seeded perturbation study (``kestrane_lab.scattered`` or ``kestrane_lab.concentric``).

    ``kind`` is "scattered" or "concentric"; ``seed`` the seed every draw came from;
    ``slice_boundaries`` (S, 2) the (low, high) magnitude range of every ring (one ring,
    the whole range, for a scattered study). ``norms`` and every ``metrics[name]`` have
    shape (N,) for a scattered study and (S, per_slice) for a concentric one, where
    sample k of slice w has index w * per_slice + k; ``norms`` is None when the study
    measured none.
    """

    __slots__ = ("kind", "seed", "slice_boundaries", "norms", "metrics")
    _ARRAYS = ("slice_boundaries", "norms")
    _VALUES = ("kind", "seed")
    kind: str
    seed: int
    slice_boundaries: _FloatArray
    norms: _FloatArray | None
    metrics: dict[str, NDArray[Any]]

    def _arrays(self) -> dict[str, NDArray[Any] | None]:
        arrays = super()._arrays()
        arrays.update({f"metrics.{name}": values for name, values in self.metrics.items()})
        return arrays

    @classmethod
    def _restore(cls, arrays: dict[str, NDArray[Any]], values: dict[str, Any], params: dict[str, Any],
                 version: str) -> Any:
        study = super()._restore(arrays, values, params, version)
        study.metrics = {name: arrays[f"metrics.{name}"] for name in params["metrics"]}
        return study

    def __repr__(self) -> str:
        rings = self.slice_boundaries.shape[0]
        layout = f", slices={rings}, per_slice={self.params['num_samples'] // rings}" if self.kind == "concentric" else ""
        return (f"Study(kind={self.kind!r}, seed={self.seed}, samples={self.params['num_samples']}{layout}, "
                f"game={self.params['a'].shape}, optimizer={self.params['optimizer']['kind']!r}, "
                f"max_steps={self.params['max_steps']}, norm={self.params['norm']!r}, metrics={list(self.metrics)})")

    def to_frame(self) -> Any:
        """A pandas DataFrame with one row per sample, in index order: "sample" (its index), "slice",
        "low" and "high" (its ring), "norm" when measured, and one column per metric."""
        pandas = _pandas()
        rings = self.slice_boundaries.shape[0]
        count = next(iter(self.metrics.values())).size if self.metrics else (
            0 if self.norms is None else self.norms.size)
        per_ring = count // rings if rings else 0
        ring = numpy.repeat(numpy.arange(rings, dtype=numpy.int64), per_ring) if self.kind == "concentric" else (
            numpy.zeros(count, dtype=numpy.int64))
        columns: dict[str, Any] = {
            "sample": numpy.arange(count, dtype=numpy.int64),
            "slice": ring,
            "low": self.slice_boundaries[ring, 0],
            "high": self.slice_boundaries[ring, 1],
        }
        if self.norms is not None:
            columns["norm"] = self.norms.ravel()
        columns.update({name: values.ravel() for name, values in self.metrics.items()})
        return pandas.DataFrame(columns)


_RESULT_TYPES: dict[str, type[_Result]] = {"Run": Run, "Sweep": Sweep, "Study": Study}


def load(path: str | os.PathLike[str]) -> Run | Sweep | Study:
    """Reads back a result that ``save`` wrote; the object equals the saved one."""
    with numpy.load(path, allow_pickle=False) as files:
        meta = json.loads(str(files["meta"][()]))
        arrays = {name: files[name] for name in files.files if name != "meta" and not name.startswith("params.")}
        params = dict(meta["params"])
        params.update({name: files[f"params.{name}"] for name in meta["param_arrays"]})
    cls = _RESULT_TYPES.get(meta["type"])
    if cls is None:
        raise ValueError(f"{os.fspath(path)!r} holds no kestrane_lab result")
    result: Run | Sweep | Study = cls._restore(arrays, meta["values"], params, meta["version"])
    return result


# ---------------------------------------------------------------------------
# Runs and sweeps


def run(a: object, optimizer: kestrane.Optimizer | Dynamic, *, x0: object = None, y0: object = None, max_steps: int,
        tol: float = 1e-8, record: str = "all") -> Run:
    """Runs `optimizer` on the game `a` until the gap falls below `tol` or `max_steps` steps are spent.

    `optimizer`: a ``Dynamic`` (which starts afresh) or a ``kestrane.Optimizer``; the run
    works on a copy of the optimizer as it stands. `x0`, `y0`: the starting
    strategies (projected onto the simplex), uniform when None. `record`: "all" keeps the
    three histories, "gaps" the gaps only, "none" nothing but the last step (memory then
    does not depend on `max_steps`).
    """
    game = _game(a)
    dynamic = _dynamic(optimizer)
    _fit(dynamic, game.shape, "optimizer")
    x_start, y_start = _start(x0, "x0", game.shape[0]), _start(y0, "y0", game.shape[1])
    steps = _integer(max_steps, "max_steps", 1)
    tolerance = _tolerance(tol)
    kept = _record(record, tuple(_RECORDS))
    taken, converged, gap, x, y, gaps, x_history, y_history = _kestrane_lab.run(
        game, dynamic, x_start, y_start, steps, tolerance, _RECORDS[kept])
    result: Run = Run._restore(
        {"x": x, "y": y, "gaps": gaps, "x_history": x_history, "y_history": y_history},
        {"steps": int(taken), "converged": bool(converged), "gap": float(gap)},
        {"function": "run", "a": game, "optimizer": _describe(dynamic), "x0": x_start, "y0": y_start,
         "max_steps": steps, "tol": tolerance, "record": kept},
        __version__)
    return result


def sweep(games: object, optimizers: Sequence[kestrane.Optimizer | Dynamic], *, max_steps: int, tol: float = 1e-8,
          record: str = "none", x0: object = None, y0: object = None, progress: bool = False,
          client: Any = None, chunk_size: int | None = None) -> Sweep:
    """Runs every game of the stack `games` (G, r, c) with every optimizer of `optimizers` (O of them).

    Every pair starts from the same strategies with a fresh copy of its optimizer as it
    stands, and equals ``run`` of that pair bit for bit. `record`: "none" or "gaps".
    """
    stack = _games(games)
    if isinstance(optimizers, (kestrane.Optimizer, Dynamic)) or not isinstance(optimizers, Iterable):
        raise TypeError(f"optimizers must be a sequence of kestrane.Optimizer or kestrane_lab.Dynamic, "
                        f"not {type(optimizers).__name__!r}")
    dynamics = [_dynamic(optimizer, f"optimizers[{index}]") for index, optimizer in enumerate(optimizers)]
    for index, dynamic in enumerate(dynamics):
        _fit(dynamic, stack.shape, f"optimizers[{index}]")
    count, rows, cols = stack.shape
    x_start, y_start = _start(x0, "x0", rows), _start(y0, "y0", cols)
    steps = _integer(max_steps, "max_steps", 1)
    tolerance = _tolerance(tol)
    kept = _record(record, ("none", "gaps"))
    show = _flag(progress, "progress")
    client, size = _client(client, chunk_size)
    settings = (x_start, y_start, steps, tolerance, _RECORDS[kept])

    pairs = count * len(dynamics)
    with _Progress(show, pairs, "run") as bar:
        if pairs == 0:
            parts = [_empty_sweep(count, len(dynamics), rows, cols, steps, kept)]
        elif client is None:
            parts = [_kestrane_lab.sweep(stack, dynamics, *settings, bar.callback)]
        else:
            # Chunks of whole games: `size` pairs make size // O games, at least one.
            per_pair = 8 * (3 + rows + cols + (steps if kept == "gaps" else 0))
            plan = _chunk_plan(client, size, pairs, rows, cols, steps, per_pair)
            games_per_chunk = max(1, plan[0][1] // len(dynamics))
            starts = range(0, count, games_per_chunk)
            pieces = client.scatter([stack[start:start + games_per_chunk] for start in starts], hash=False)
            dynamics_future = client.scatter(dynamics, broadcast=True, hash=False)
            calls: list[tuple[Callable[..., Any], tuple[Any, ...]]] = [
                (_sweep_chunk, (piece, dynamics_future, *settings)) for piece in pieces]
            lengths = [len(stack[start:start + games_per_chunk]) * len(dynamics) for start in starts]
            parts = _on_cluster(client, "sweep", calls, lengths, bar)
    steps_taken, converged, gap, x, y = (_joined([part[i] for part in parts]) for i in range(5))
    gaps = None if kept == "none" else _joined([part[5] for part in parts])
    result: Sweep = Sweep._restore(
        {"steps": steps_taken, "converged": converged, "gap": gap, "x": x, "y": y, "gaps": gaps}, {},
        {"function": "sweep", "games": stack, "optimizers": [_describe(dynamic) for dynamic in dynamics],
         "x0": x_start, "y0": y_start, "max_steps": steps, "tol": tolerance, "record": kept},
        __version__)
    return result


def _joined(parts: list[Any]) -> Any:
    """The chunks' arrays end to end; a single one as it is, since a copy of the gap
    histories would double the sweep's peak memory."""
    return parts[0] if len(parts) == 1 else numpy.concatenate(parts)


def _empty_sweep(count: int, optimizers: int, rows: int, cols: int, steps: int, record: str) -> tuple[Any, ...]:
    shape = (count, optimizers)
    gaps = numpy.full((*shape, steps), numpy.nan) if record == "gaps" else None
    return (numpy.zeros(shape, numpy.int64), numpy.zeros(shape, numpy.bool_), numpy.zeros(shape),
            numpy.zeros((*shape, rows)), numpy.zeros((*shape, cols)), gaps)


# ---------------------------------------------------------------------------
# Studies


def perturbation(shape: tuple[int, int], inner_radius: float, outer_radius: float, seed: int,
                 index: int, *, design: str = "entries", norm: str = "max") -> _FloatArray:
    """The perturbation that sample `index` of a study with `seed` drew from [inner_radius, outer_radius).

    design="entries": every entry is -m or +m with equal probability, m uniform in the
    range. design="radial": a direction of independent standard normal entries divided
    by its own `norm` (the study's), times a radius uniform in the range. For a
    concentric study, pass the bounds of the sample's slice.
    """
    try:
        rows, cols = shape
    except (TypeError, ValueError):
        raise TypeError(f"shape must be a pair (rows, cols), not {shape!r}") from None
    rows, cols = _integer(rows, "shape[0]", 1), _integer(cols, "shape[1]", 1)
    low, high = _radii(inner_radius, outer_radius)
    key, sample = _integer(seed, "seed"), _integer(index, "index")
    norm_name = _norm(norm)
    design_name = _design(design, norm_name)
    drawn: _FloatArray = _kestrane_lab.perturbation(rows, cols, low, high, key, sample, _DESIGNS[design_name],
                                                    -1 if norm_name is None else _NORMS[norm_name])
    return drawn


def release_memory() -> int:
    """Give the blocks that kestrane keeps for reuse back to the system now; the bytes given back.

    Both modules share the one cache, so this covers ``kestrane``'s runs and results too.
    Nothing alive is touched: a result still held keeps its arrays.
    """
    given: int = _kestrane_lab.release_memory()
    return given


def _study(kind: str, a: object, optimizer: kestrane.Optimizer | Dynamic, num_samples: int, max_steps: object,
           inner: float, outer: float, rings: _FloatArray, per_ring: int, *, norm: object, design: object, seed: object,
           metrics: object, cutoff: object, tol: object, x0: object, y0: object, progress: object, client: object,
           chunk_size: object, extra: dict[str, Any]) -> Study:
    """What both studies do once their rings are known and `num_samples` is checked."""
    game = _game(a)
    dynamic = _dynamic(optimizer)
    _fit(dynamic, game.shape, "optimizer")
    names = _metrics(metrics)
    norm_name = _norm(norm)
    design_name = _design(design, norm_name)
    x_start, y_start = _start(x0, "x0", game.shape[0]), _start(y0, "y0", game.shape[1])
    settings = (_integer(max_steps, "max_steps", 1), _tolerance(tol), -1 if norm_name is None else _NORMS[norm_name],
                _DESIGNS[design_name], names, _cutoff(cutoff), x_start, y_start)
    show = _flag(progress, "progress")
    cluster, size = _client(client, chunk_size)
    drawn_seed = _seed(seed)
    count = rings.shape[0] * per_ring

    with _Progress(show, count, "sample") as bar:
        if count == 0:
            parts = [(None if norm_name is None else numpy.zeros(0), tuple(numpy.zeros(0, _METRIC_DTYPES[name])
                                                                           for name in names))]
        elif cluster is None:
            parts = [_kestrane_lab.study(game, dynamic, drawn_seed, 0, count, rings, per_ring, *settings,
                                         bar.callback)]
        else:
            per_sample = 8 * (1 + len(names))
            plan = _chunk_plan(cluster, size, count, *game.shape, settings[0], per_sample)
            base_future, dynamic_future = cluster.scatter([game, dynamic], broadcast=True, hash=False)
            calls: list[tuple[Callable[..., Any], tuple[Any, ...]]] = [
                (_study_chunk, (base_future, dynamic_future, drawn_seed, start, length, rings, per_ring, *settings))
                for start, length in plan]
            parts = _on_cluster(cluster, kind, calls, [length for _, length in plan], bar)
    layout = (count,) if kind == "scattered" else (rings.shape[0], per_ring)
    norms = None if norm_name is None else numpy.concatenate([part[0] for part in parts]).reshape(layout)
    values = {name: numpy.concatenate([part[1][i] for part in parts]).reshape(layout) for i, name in enumerate(names)}
    study: Study = Study._restore(
        {"slice_boundaries": rings, "norms": norms, **{f"metrics.{name}": array for name, array in values.items()}},
        {"kind": kind, "seed": drawn_seed},
        {"function": kind, "a": game, "optimizer": _describe(dynamic), "num_samples": num_samples,
         "max_steps": settings[0], "inner_radius": inner, "outer_radius": outer, **extra, "norm": norm_name,
         "design": design_name, "seed": drawn_seed, "metrics": list(names), "cutoff": settings[5], "tol": settings[1],
         "x0": x_start,
         "y0": y_start},
        __version__)
    return study


def scattered(a: object, optimizer: kestrane.Optimizer | Dynamic, num_samples: int, max_steps: int,
              inner_radius: float, outer_radius: float, *, norm: str | None = "max", design: str = "entries",
              seed: int | None = None,
              metrics: str | Sequence[str] = ("steps", "converged", "gap"), cutoff: float = 0.1, tol: float = 1e-8,
              x0: object = None, y0: object = None, progress: bool = False, client: Any = None,
              chunk_size: int | None = None) -> Study:
    """`num_samples` perturbed games around `a`, drawn from [inner_radius, outer_radius).

    Sample i draws its perturbation from (seed, i) alone and runs a fresh copy of the
    optimizer (reset as kestrane's studies reset it) from x0, y0. ``norms`` holds each
    perturbation's `norm` ("max", "infinity", "frobenius" or None), ``metrics`` each
    run's metrics, both of shape (num_samples,). `design`: "entries" draws every entry's
    magnitude from the range (and a fair sign); "radial" draws a direction of standard
    normal entries scaled to `norm` 1 and a radius from the range, so each norm is its
    radius and the study covers the range evenly.
    """
    count = _integer(num_samples, "num_samples")
    inner, outer = _radii(inner_radius, outer_radius)
    rings = numpy.array([[inner, outer]])
    return _study("scattered", a, optimizer, count, max_steps, inner, outer, rings, max(count, 1), norm=norm,
                  design=design, seed=seed, metrics=metrics, cutoff=cutoff, tol=tol, x0=x0, y0=y0, progress=progress,
                  client=client, chunk_size=chunk_size, extra={})


def concentric(a: object, optimizer: kestrane.Optimizer | Dynamic, num_samples: int, max_steps: int,
               inner_radius: float, outer_radius: float, num_slices: int, *, norm: str | None = "max",
               design: str = "entries", seed: int | None = None,
               metrics: str | Sequence[str] = ("steps", "converged", "gap"), cutoff: float = 0.1, tol: float = 1e-8,
               x0: object = None, y0: object = None, progress: bool = False, client: Any = None,
               chunk_size: int | None = None) -> Study:
    """The range [inner_radius, outer_radius) cut into `num_slices` rings of equal width, from the inside out,
    with num_samples // num_slices samples each (the remainder is not run).

    The ring bounds are ``kestrane.concentric_exploration``'s, bit for bit. Sample k of
    slice w has index w * per_slice + k and draws from that slice's range; ``norms`` and
    ``metrics[name]`` have shape (num_slices, per_slice). `design` as for ``scattered``.
    """
    count = _integer(num_samples, "num_samples")
    inner, outer = _radii(inner_radius, outer_radius)
    slices = _integer(num_slices, "num_slices", 1)
    rings = _rings(inner, outer, slices)
    return _study("concentric", a, optimizer, count, max_steps, inner, outer, rings, count // slices, norm=norm,
                  design=design, seed=seed, metrics=metrics, cutoff=cutoff, tol=tol, x0=x0, y0=y0, progress=progress,
                  client=client, chunk_size=chunk_size, extra={"num_slices": slices})


def _rings(inner: float, outer: float, slices: int) -> _FloatArray:
    """(low, high) of every slice: low = w * width + inner, high = (w + 1) * width + inner, each product
    rounded before the sum, width = (outer - inner) / slices; adjacent slices share their bound exactly."""
    width = (outer - inner) / float(slices)
    index = numpy.arange(slices, dtype=numpy.float64)
    rings = numpy.empty((slices, 2))
    rings[:, 0] = index * width + inner
    rings[:, 1] = (index + 1.0) * width + inner
    empty = numpy.flatnonzero(~(rings[:, 0] < rings[:, 1]) | ~numpy.isfinite(rings[:, 1] - rings[:, 0]))
    if empty.size:
        w = int(empty[0])
        raise ValueError(f"num_slices={slices} cuts [inner_radius, outer_radius) = [{inner!r}, {outer!r}) into "
                         f"slices too thin for floating point: slice {w} would be [{rings[w, 0]!r}, "
                         f"{rings[w, 1]!r})")
    return rings
