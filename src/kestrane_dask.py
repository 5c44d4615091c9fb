"""kestrane_dask: kestrane's three studies run on a Dask cluster.

Each function mirrors the kestrane function of the same name, with a
``dask.distributed.Client`` as the first parameter and two keyword-only
parameters, ``chunk_size`` and ``progress``::

    import kestrane, kestrane_dask
    from dask.distributed import Client

    client = Client()                         # a local cluster; or Client("tcp://scheduler:8786")
    out = kestrane_dask.scattered_exploration(client, a, optimizer, 10**6, 1000, 0.0, 0.5, "max", "max_last")
    out.norms, out.metrics                    # one entry per sample, in sample order

Arguments, results and messages are those of the local call. Every argument is
checked on the caller's side before anything is sent, by the local function
itself (a call that runs no sample), so a refused argument raises the same
``TypeError``, ``OverflowError``, ``ValueError`` or panic exception, with the
same message, as the local call would. The result arrays are allocated next,
before any chunk is planned, so a sample count whose result cannot be held
raises ``MemoryError`` at once, as the local call does.

The samples (the matrices, for the neighborhood study) are split into chunks
of ``chunk_size``; each chunk runs on a worker with the local kestrane function
and the results are put back together in sample order. The optimizer and the
base matrix are scattered to the workers once. The default ``chunk_size`` gives
every worker thread of the cluster 16 chunks, so that workers that finish
early take over work, and is capped so that one chunk stays short: a kestrane
call holds the worker's interpreter lock until it returns, and a worker that
cannot answer the scheduler's heartbeats for minutes is restarted.

Randomness: each worker process draws from its own generators, seeded by the
operating system, and every chunk goes on with the draws of the previous chunk
in that process: no two chunks repeat each other's perturbations. As locally,
there is no seed.

Worker threads: before a worker process runs its first study, its kestrane
pool is sized to that Dask worker's thread count (``KESTRANE_NUM_THREADS`` =
the worker's ``nthreads``), so that several worker processes on one machine do
not oversubscribe its cores. The setting is read once per process: a worker
process in which kestrane already ran a study of its own keeps its pool.

Failures on a worker: kestrane's panic exception cannot be pickled by name (the
module does not export its class), so an internal failure inside a chunk
reaches the caller as ``kestrane_dask.WorkerPanic``, whose single argument is
the panic's message, unchanged. Unlike the panic it derives from
``Exception``, since Dask's client passes only those through. The other chunks
are then cancelled, and so they are when the caller presses Ctrl-C
(``KeyboardInterrupt``) while waiting.

Progress: ``progress=True`` shows Dask's progress bar (text in a terminal, a
widget in a notebook); the diagnostics dashboard shows the tasks, named after
the study, in any case.
"""

from __future__ import annotations

import math
import operator
import os
import uuid
from typing import Any, Callable, Sequence, TypeVar

import numpy
from numpy.typing import NDArray

import kestrane
from distributed import Client, Future, get_worker, progress as progress_bar

__all__ = ["scattered_exploration", "concentric_exploration", "neighborhood_exploration", "WorkerPanic"]

# Chunks per worker thread of the cluster in the default chunk size: enough that
# the last chunks, which run while other workers may already be idle, are a small
# part of the study (chunk times vary with the draws and with other load), and few
# enough that the scheduler's cost per task (milliseconds) stays negligible.
CHUNKS_PER_THREAD = 16
# Caps of the default chunk size. Work is counted in matrix entries touched
# per step; 2e9 is about 10 to 20 seconds of one thread on small games, far
# below the scheduler's heartbeat limit of five minutes.
MAX_CHUNK_WORK = 2 * 10**9
# Floor of the default chunk size, in the same units: a few tenths of a second
# of one thread on small games. Each chunk costs a round trip through the
# scheduler (about 4 ms here, measured), which stays a small part of every
# chunk even when a study is short.
MIN_CHUNK_WORK = 4 * 10**8
MAX_CHUNK_RESULT_BYTES = 64 * 2**20

FloatArray = NDArray[numpy.float64]
T = TypeVar("T")


class WorkerPanic(Exception):
    """kestrane's panic exception raised inside a chunk on a Dask worker, as the caller receives it.

    Its single argument is the panic's message, unchanged. Unlike the panic exception
    it derives from ``Exception``: Dask's client passes only those through its event
    loop (a ``BaseException`` from a task leaves the client waiting for ever).
    """


# ---------------------------------------------------------------------------
# Caller side: checking arguments with the local functions


class _IndexProbe:
    """Stands in for an integer argument of a local call that checks arguments.

    The local function converts it where it converts the real argument, so every
    refusal, and the order of refusals, is the local one; the probe records the
    value. With a `stand_in`, an in-range value is replaced by it (a sample count of
    0 makes the checking call run nothing); an out-of-range value is handed on for
    the local conversion to refuse with its own OverflowError.
    """

    def __init__(self, value: object, stand_in: int | None = None) -> None:
        self.value = value
        self.stand_in = stand_in
        self.index: int | None = None

    def __index__(self) -> int:
        index = operator.index(self.value)  # type: ignore[arg-type]
        if not 0 <= index < 2**64:
            return index
        self.index = index
        return index if self.stand_in is None else self.stand_in


def _converted(probe: _IndexProbe) -> int:
    assert probe.index is not None, "the local check accepted an argument it did not convert"
    return probe.index


def _as_float(value: Any) -> float:
    """The float that the local conversion reads: a float's own value, else Python's float conversion."""
    return float.__float__(value) if isinstance(value, float) else float(value)


def _as_str(value: Any) -> str:
    """A plain str with the text of a str (or str subclass)."""
    return str.__str__(value)


def _check_client(client: object) -> Client:
    if not isinstance(client, Client):
        raise TypeError(f"argument 'client': '{type(client).__name__}' object cannot be converted to 'Client'")
    return client


def _check_options(chunk_size: object, progress: object) -> int | None:
    """chunk_size: None or a positive integer; progress: a bool."""
    if not isinstance(progress, bool):
        raise TypeError(f"argument 'progress': '{type(progress).__name__}' object cannot be converted to 'bool'")
    if chunk_size is None:
        return None
    try:
        size = operator.index(chunk_size)  # type: ignore[arg-type]
    except TypeError as error:
        raise TypeError(f"argument 'chunk_size': {error}") from None
    if size <= 0:
        raise ValueError(f"chunk_size must be a positive integer, not {size}")
    return size


# ---------------------------------------------------------------------------
# Chunks


def _default_chunk_size(client: Client, count: int, work_per_item: int, bytes_per_item: int) -> int:
    threads = sum(client.nthreads().values()) or 1
    even = max(math.ceil(count / (CHUNKS_PER_THREAD * threads)), MIN_CHUNK_WORK // max(work_per_item, 1))
    by_work = MAX_CHUNK_WORK // max(work_per_item, 1)
    by_bytes = MAX_CHUNK_RESULT_BYTES // max(bytes_per_item, 1)
    return max(1, min(even, by_work, by_bytes))


def _run_work(rows: int, cols: int, steps: int) -> int:
    """The work of one run, in the units of the chunk caps: every step touches the matrix and both strategies."""
    return max(steps, 1) * (rows * cols + rows + cols)


def _scatter_study(client: Client, a_delta: FloatArray, optimizer: kestrane.Optimizer, samples: int, steps: int,
                   size: int | None) -> tuple[int, Future, Future]:
    """The chunk size of a perturbation study (the default one when `size` is None) and the futures of its base
    matrix and optimizer, sent once to every worker."""
    base = numpy.asarray(a_delta)
    rows, cols = base.shape
    if size is None:
        # Per sample: one run; the result is two floats.
        size = _default_chunk_size(client, samples, _run_work(rows, cols, steps), 16)
    # hash=False: fresh keys, never those of an earlier call that is being released.
    base_future, optimizer_future = client.scatter([base, optimizer], broadcast=True, hash=False)
    return size, base_future, optimizer_future


def _chunks(count: int, size: int) -> list[tuple[int, int]]:
    """(start, length) of consecutive chunks of at most `size` covering range(count)."""
    return [(start, min(size, count - start)) for start in range(0, count, size)]


def _result_arrays(*shapes: tuple[int, ...]) -> list[FloatArray]:
    """The caller's result arrays, allocated before anything is planned: a count whose result cannot be held
    fails at once, with the local call's MemoryError, instead of after planning millions of chunks."""
    try:
        return [numpy.empty(shape) for shape in shapes]
    except MemoryError:
        raise MemoryError() from None


def _submit_all(client: Client, name: str, calls: Sequence[tuple[Callable[..., Any], tuple[Any, ...]]]) -> list[Future]:
    # pure=False: chunks with equal arguments are still separate tasks with their
    # own draws (a pure task would run once and be shared). The key prefix names
    # the study on the dashboard.
    token = uuid.uuid4().hex
    return [
        client.submit(function, *args, key=(f"kestrane-{name}-{token}", index), pure=False)
        for index, (function, args) in enumerate(calls)
    ]


def _gather(client: Client, futures: list[Future], progress: bool) -> list[Any]:
    """The results of the futures in order; on any failure or Ctrl-C the rest are cancelled."""
    try:
        if progress:
            progress_bar(futures, multi=False)
        return client.gather(futures)
    except BaseException:
        client.cancel(futures)
        raise


# ---------------------------------------------------------------------------
# Worker side


def _run_locally(study: Callable[..., T], *args: Any) -> T:
    """Runs a local kestrane study in this worker process, its pool sized to the worker's threads."""
    try:
        worker = get_worker()
    except ValueError:  # not on a worker (a client's own process): the pool keeps its setting
        pass
    else:
        # Read when the process's pool starts, that is before its first study.
        os.environ["KESTRANE_NUM_THREADS"] = str(worker.state.nthreads)
    try:
        return study(*args)
    except (Exception, KeyboardInterrupt, SystemExit, GeneratorExit):
        raise
    except BaseException as error:
        if type(error).__module__ != "kestrane":
            raise
        # The panic class is not exported, so it cannot be pickled by name.
        raise WorkerPanic(*error.args) from None


def _scattered_chunk(a_delta: FloatArray, optimizer: kestrane.Optimizer, count: int, num_steps: int,
                     inner_radius: float, outer_radius: float, norm_str: str, metric_method: str,
                     cutoff: float) -> tuple[FloatArray, FloatArray]:
    out = _run_locally(kestrane.scattered_exploration, a_delta, optimizer, count, num_steps, inner_radius,
                       outer_radius, norm_str, metric_method, cutoff)
    return out.norms, out.metrics


def _concentric_chunk(a_delta: FloatArray, optimizer: kestrane.Optimizer, count: int, num_steps: int,
                      inner_radius: float, outer_radius: float, num_slices: int, metric_method: str,
                      cutoff: float) -> FloatArray:
    """Every ring of the study, `count // num_slices` samples each: the local study itself, with the caller's
    radii and ring count, so that every ring draws from the bounds the caller gets."""
    out = _run_locally(kestrane.concentric_exploration, a_delta, optimizer, count, num_steps, inner_radius,
                       outer_radius, num_slices, metric_method, cutoff)
    return out.metrics


def _ring_pieces_chunk(a_delta: FloatArray, optimizer: kestrane.Optimizer, pieces: list[tuple[float, float, int]],
                       num_steps: int, metric_method: str, cutoff: float) -> list[FloatArray]:
    """The samples of a run of consecutive rings, (low, high, count) each: a scattered study on each ring's own
    range, which draws as the local study draws for that ring; only the metrics are kept."""
    return [_scattered_chunk(a_delta, optimizer, count, num_steps, low, high, "max", metric_method, cutoff)[1]
            for low, high, count in pieces]


def _neighborhood_chunk(matrices: FloatArray, optimizer: kestrane.Optimizer, num_steps: int,
                        normalize_matrix: bool) -> list[kestrane.GameResult]:
    return _run_locally(kestrane.neighborhood_exploration, matrices, optimizer, num_steps, normalize_matrix)


# ---------------------------------------------------------------------------
# The studies


def scattered_exploration(
    client: Client,
    a_delta: FloatArray,
    optimizer: kestrane.Optimizer,
    num_exploration: int,
    num_steps: int,
    inner_radius: float,
    outer_radius: float,
    norm_str: str,
    metric_method: str,
    cutoff: float = 0.1,
    *,
    chunk_size: int | None = None,
    progress: bool = False,
) -> kestrane.PyScatteredOutput:
    """``kestrane.scattered_exploration`` with its samples run in chunks on the cluster of `client`.

    Returns a ``PyScatteredOutput`` whose ``norms`` and ``metrics`` hold one entry per
    sample, in sample order. Raises what the local call raises for its arguments, before
    anything is submitted; ``WorkerPanic`` for an internal failure in a chunk.
    """
    client = _check_client(client)
    count = _IndexProbe(num_exploration, stand_in=0)
    steps = _IndexProbe(num_steps)
    empty = kestrane.scattered_exploration(a_delta, optimizer, count, steps, inner_radius, outer_radius, norm_str,
                                           metric_method, cutoff)
    size = _check_options(chunk_size, progress)
    total = _converted(count)
    if total == 0:
        return empty
    norms, metrics = _result_arrays((total,), (total,))
    size, base_future, optimizer_future = _scatter_study(client, a_delta, optimizer, total, _converted(steps), size)
    settings = (_converted(steps), _as_float(inner_radius), _as_float(outer_radius), _as_str(norm_str),
                _as_str(metric_method), _as_float(cutoff))
    chunks = _chunks(total, size)
    futures = _submit_all(client, "scattered_exploration", [
        (_scattered_chunk, (base_future, optimizer_future, length, *settings)) for _, length in chunks
    ])
    for (start, length), (part_norms, part_metrics) in zip(chunks, _gather(client, futures, progress)):
        norms[start:start + length] = part_norms
        metrics[start:start + length] = part_metrics
    return kestrane.PyScatteredOutput._from_arrays(norms, metrics)


def concentric_exploration(
    client: Client,
    a_delta: FloatArray,
    optimizer: kestrane.Optimizer,
    num_exploration: int,
    num_steps: int,
    inner_radius: float,
    outer_radius: float,
    num_slices: int,
    metric_method: str,
    cutoff: float = 0.1,
    *,
    chunk_size: int | None = None,
    progress: bool = False,
) -> kestrane.PyConcentricOutput:
    """``kestrane.concentric_exploration`` with the samples of every slice run in chunks on the cluster.

    The slice boundaries are the local ones, bit for bit: the checking call computes
    them. Chunks span rings, as the local study does, so the number of tasks follows the
    number of samples, not of rings. When a chunk holds at least one sample per ring, it
    is the local study itself, with the caller's radii and ring count and a share of
    every ring's samples. Smaller chunks hold consecutive samples in ring order; the
    share of each ring is a scattered study on that ring's own range [low, high), which
    draws exactly as the local study draws for that ring, and only its metrics are kept.
    ``slice_boundaries`` has shape (num_slices, 2) and ``metrics`` (num_slices,
    num_exploration // num_slices). Every slice range is checked, and the result
    allocated, before anything is submitted. Raises ``WorkerPanic`` for an internal
    failure in a chunk.
    """
    client = _check_client(client)
    count = _IndexProbe(num_exploration, stand_in=0)
    steps = _IndexProbe(num_steps)
    slices = _IndexProbe(num_slices)
    # With no samples the local study still computes and checks every slice's range.
    empty = kestrane.concentric_exploration(a_delta, optimizer, count, steps, inner_radius, outer_radius, slices,
                                            metric_method, cutoff)
    size = _check_options(chunk_size, progress)
    rings = _converted(slices)
    per_slice = _converted(count) // rings
    if per_slice == 0:
        return empty
    (metrics,) = _result_arrays((rings, per_slice))
    size, base_future, optimizer_future = _scatter_study(client, a_delta, optimizer, per_slice * rings,
                                                         _converted(steps), size)
    boundaries = empty.slice_boundaries
    if size >= rings:
        # Chunks span every ring, as the local study does: each is the local study with
        # `columns` samples per ring, and its metrics fill those columns of every ring.
        columns = size // rings
        column_chunks = _chunks(per_slice, columns)
        settings = (_converted(steps), _as_float(inner_radius), _as_float(outer_radius), rings, _as_str(metric_method),
                    _as_float(cutoff))
        calls = [(_concentric_chunk, (base_future, optimizer_future, length * rings, *settings))
                 for _, length in column_chunks]
        parts = _gather(client, _submit_all(client, "concentric_exploration", calls), progress)
        for (start, length), part in zip(column_chunks, parts):
            metrics[:, start:start + length] = part
    else:
        # Fewer samples per chunk than rings: chunks of consecutive samples in ring order,
        # spanning as many rings as they hold, each ring's share drawn from its own bounds.
        planned: list[list[tuple[int, int, int]]] = [[]]
        room = size
        for ring in range(rings):
            start = 0
            while start < per_slice:
                if room == 0:
                    planned.append([])
                    room = size
                length = min(room, per_slice - start)
                planned[-1].append((ring, start, length))
                start += length
                room -= length
        piece_settings = (_converted(steps), _as_str(metric_method), _as_float(cutoff))
        piece_calls: list[tuple[Callable[..., Any], tuple[Any, ...]]] = [
            (_ring_pieces_chunk, (base_future, optimizer_future,
                                  [(float(boundaries[ring, 0]), float(boundaries[ring, 1]), length)
                                   for ring, _, length in pieces], *piece_settings))
            for pieces in planned
        ]
        parts = _gather(client, _submit_all(client, "concentric_exploration", piece_calls), progress)
        for pieces, part in zip(planned, parts):
            for (ring, start, length), values in zip(pieces, part):
                metrics[ring, start:start + length] = values
    return kestrane.PyConcentricOutput._from_arrays(boundaries, metrics)


def neighborhood_exploration(
    client: Client,
    matrices: FloatArray,
    optimizer: kestrane.Optimizer,
    num_steps: int,
    normalize_matrix: bool | numpy.bool_,
    *,
    chunk_size: int | None = None,
    progress: bool = False,
) -> list[kestrane.GameResult]:
    """``kestrane.neighborhood_exploration`` with the matrices run in chunks on the cluster.

    Returns a list of one ``GameResult`` per matrix, in the order of the first axis,
    equal bit for bit to the local results (the study is deterministic). Raises
    ``WorkerPanic`` for an internal failure in a chunk, such as a matrix that is not
    2 x 2.
    """
    client = _check_client(client)
    steps = _IndexProbe(num_steps)
    # An empty stack of the same array checks every argument and runs nothing;
    # anything but a three-dimensional array is refused by the local call itself.
    is_stack = isinstance(matrices, numpy.ndarray) and matrices.ndim == 3
    checked = kestrane.neighborhood_exploration(matrices[:0] if is_stack else matrices, optimizer, steps,
                                                normalize_matrix)
    size = _check_options(chunk_size, progress)
    stack = numpy.asarray(matrices)
    total = stack.shape[0]
    if total == 0:
        return checked
    if size is None:
        # Per matrix: one run of a 2 x 2 game; the result keeps its whole histories, five floats a step.
        budget = _converted(steps)
        size = _default_chunk_size(client, total, _run_work(2, 2, budget), max(budget, 1) * 5 * 8)
    # Each chunk's matrices are scattered once, to the worker that will run them.
    pieces = client.scatter([stack[start:start + length] for start, length in _chunks(total, size)], hash=False)
    optimizer_future = client.scatter(optimizer, broadcast=True, hash=False)
    settings = (_converted(steps), bool(normalize_matrix))
    calls = [(_neighborhood_chunk, (piece, optimizer_future, *settings)) for piece in pieces]
    parts = _gather(client, _submit_all(client, "neighborhood_exploration", calls), progress)
    return [result for part in parts for result in part]
