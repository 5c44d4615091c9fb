"""kestrane_dask on a real LocalCluster of two single-threaded worker processes:
objects round-trip through the workers, cluster studies equal local ones, chunks draw
distinct perturbations, argument errors come before any submission with the local
messages, and a worker's panic reaches the caller with its message."""

from __future__ import annotations

import os
import struct
from collections.abc import Iterator
from typing import Any, Callable

import numpy as np
import pytest

import kestrane

from study_support import OPTIMIZER_FACTORIES, histories

distributed = pytest.importorskip("distributed", reason="the dask extra (pip install .[dask]) is not installed")
kestrane_dask = pytest.importorskip("kestrane_dask")

# A base game without zero entries: every perturbation entry of magnitude below
# 2**-54 is absorbed when it is added (a + d == a), so studies on such ranges are
# deterministic and can be compared bit for bit with the local call. The optimizers
# of those studies have the game's dim: one built with dim 1 starts the first sample
# of each worker thread from vectors of length 1 and later ones from reset vectors
# of the game's lengths, which makes results depend on where chunks begin.
BASE = np.array([[3.0, -1.0, 1.5], [-2.0, 1.0, -1.0], [0.5, 2.0, -3.0]])
PENNIES = np.array([[1.0, -1.0], [-1.0, 1.0]])


@pytest.fixture(scope="module")
def client() -> Iterator[Any]:
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as connected:
            yield connected


def bits(array: np.ndarray) -> tuple[str, tuple[int, ...], bytes]:
    return array.dtype.str, array.shape, array.tobytes()


def advanced(state: kestrane.GameState, optimizer: kestrane.Optimizer, steps: int) -> tuple[Any, ...]:
    """Runs on a worker: continues the shipped state and optimizer, and sends all three back."""
    result = kestrane.Experiment(state, optimizer, steps).run_experiment_until_convergence_in_place()
    return result, state, optimizer


@pytest.mark.parametrize("kind", OPTIMIZER_FACTORIES)
def test_objects_round_trip_through_worker_processes(client: Any, kind: str) -> None:
    state = kestrane.GameState(np.array([0.2, 0.7]), np.array([0.9, 0.1, 0.0]), BASE[:2])
    optimizer = OPTIMIZER_FACTORIES[kind](0.05, 1)
    kestrane.Experiment(state, optimizer, 3).run_experiment_until_convergence_in_place()  # vectors grow to 2 and 3
    # The worker continues copies; the caller continues the originals afterwards.
    remote_result, remote_state, remote_optimizer = client.submit(advanced, state, optimizer, 40, pure=False).result()
    local_result, _, _ = advanced(state, optimizer, 40)
    assert histories(remote_result) == histories(local_result)
    for remote, local in ((remote_state, state), (remote_optimizer, optimizer)):
        assert type(remote) is type(local)
        remote_reduced, local_reduced = remote.__reduce__(), local.__reduce__()
        assert [bits(a) for a in remote_reduced[2]] == [bits(a) for a in local_reduced[2]]
    outputs = [
        kestrane.scattered_exploration(PENNIES, OPTIMIZER_FACTORIES[kind](0.05, 2), 4, 10, 0.0, 0.5, "max", "max_last"),
        kestrane.concentric_exploration(PENNIES, OPTIMIZER_FACTORIES[kind](0.05, 2), 4, 10, 0.0, 0.5, 2, "total_var"),
    ]
    for sent, back in zip(outputs, client.gather(client.scatter(outputs, hash=False))):
        assert [bits(a) for a in back.__reduce__()[1]] == [bits(a) for a in sent.__reduce__()[1]]


@pytest.mark.parametrize("chunk_size", [None, 1, 7, 1000])
@pytest.mark.parametrize("kind", OPTIMIZER_FACTORIES)
def test_studies_on_the_cluster_equal_local_ones(client: Any, kind: str, chunk_size: int | None) -> None:
    optimizer = OPTIMIZER_FACTORIES[kind](0.1, 3)
    tiny = 5e-324  # magnitudes in [0, 5e-324) are all zero
    local = kestrane.scattered_exploration(BASE, optimizer, 23, 60, 0.0, tiny, "frobenius", "var_last", 0.5)
    remote = kestrane_dask.scattered_exploration(client, BASE, optimizer, 23, 60, 0.0, tiny, "frobenius", "var_last", 0.5,
                                                 chunk_size=chunk_size)
    assert type(remote) is kestrane.PyScatteredOutput
    assert (bits(remote.norms), bits(remote.metrics)) == (bits(local.norms), bits(local.metrics))

    # Four rings of sub-ulp magnitudes: 26 samples, 6 per slice, 2 not run.
    local_rings = kestrane.concentric_exploration(BASE, optimizer, 26, 60, 1e-30, 1e-20, 4, "max_last")
    remote_rings = kestrane_dask.concentric_exploration(client, BASE, optimizer, 26, 60, 1e-30, 1e-20, 4, "max_last",
                                                        chunk_size=chunk_size)
    assert type(remote_rings) is kestrane.PyConcentricOutput
    assert bits(remote_rings.slice_boundaries) == bits(local_rings.slice_boundaries)
    assert bits(remote_rings.metrics) == bits(local_rings.metrics)
    assert remote_rings.metrics.shape == (4, 6)

    stack = np.random.default_rng(7).uniform(-2.0, 2.0, size=(19, 2, 2))
    for normalize in (False, True):
        optimizer = OPTIMIZER_FACTORIES[kind](0.1, 2)
        local_runs = kestrane.neighborhood_exploration(stack, optimizer, 50, normalize)
        remote_runs = kestrane_dask.neighborhood_exploration(client, stack, optimizer, 50, normalize, chunk_size=chunk_size)
        assert [histories(r) for r in remote_runs] == [histories(r) for r in local_runs]


def test_slice_boundaries_equal_local_ones_where_rounding_shows(client: Any) -> None:
    # Slice bounds are products and sums that round; the cluster takes the local ones.
    args = (PENNIES, kestrane.Optimizer.ogda(0.1, 2), 14, 5, 0.1, 0.7, 7, "total_var")
    local = kestrane.concentric_exploration(*args)
    remote = kestrane_dask.concentric_exploration(client, *args, chunk_size=1)
    assert bits(remote.slice_boundaries) == bits(local.slice_boundaries)
    assert remote.metrics.shape == local.metrics.shape == (7, 2)


def test_chunks_draw_distinct_perturbations(client: Any) -> None:
    optimizer = kestrane.Optimizer.omwuoomd(0.1, 2)
    out = kestrane_dask.scattered_exploration(client, PENNIES, optimizer, 120, 5, 0.0, 1.0, "frobenius", "total_var",
                                              chunk_size=4)
    # 30 chunks over two processes: a chunk repeating another's draws would repeat norms.
    assert len(set(out.norms.tolist())) == 120
    assert bool(np.all((out.norms >= 0.0) & (out.norms < 2.0)))
    per_chunk = out.norms.reshape(30, 4)
    assert len({tuple(chunk) for chunk in per_chunk.tolist()}) == 30


def test_default_chunks_keep_every_worker_busy_and_set_the_pool_size(client: Any, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(kestrane_dask, "MIN_CHUNK_WORK", 0)  # the floor has its own test
    submitted: list[Any] = []
    real_submit = client.submit
    monkeypatch.setattr(client, "submit", lambda *args, **kwargs: submitted.append(args) or real_submit(*args, **kwargs))
    chunks = kestrane_dask.CHUNKS_PER_THREAD * 2  # two worker threads
    out = kestrane_dask.scattered_exploration(client, PENNIES, kestrane.Optimizer.ogda(0.1, 2), 5 * chunks, 5, 0.0, 0.5,
                                              "max", "max_last")
    assert out.norms.shape == (5 * chunks,)
    assert len(submitted) == chunks
    # Each worker's kestrane pool was sized to its one thread before its first study.
    assert set(client.run(lambda: os.environ.get("KESTRANE_NUM_THREADS")).values()) == {"1"}



def test_default_chunks_of_a_short_study_hold_at_least_the_floor_of_work(client: Any, monkeypatch: pytest.MonkeyPatch) -> None:
    # 5 steps on a 2 x 2 game touch 5 * (4 + 2 + 2) entries per sample: a floor of 100 samples per chunk.
    monkeypatch.setattr(kestrane_dask, "MIN_CHUNK_WORK", 100 * 5 * 8)
    submitted: list[Any] = []
    real_submit = client.submit
    monkeypatch.setattr(client, "submit", lambda *args, **kwargs: submitted.append(args) or real_submit(*args, **kwargs))
    out = kestrane_dask.scattered_exploration(client, PENNIES, kestrane.Optimizer.ogda(0.1, 2), 250, 5, 0.0, 0.5,
                                              "max", "max_last")
    assert out.norms.shape == (250,)
    assert len(submitted) == 3  # 100, 100 and 50 samples

def outcome(call: Callable[[], Any]) -> tuple[str, tuple[Any, ...]]:
    """(exception type name, exception args) of a call that must fail."""
    try:
        call()
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as error:  # the panic exception too
        return type(error).__name__, error.args
    raise AssertionError("the call did not fail")


OPT = kestrane.Optimizer.ogda(0.1, 2)
SCATTERED_ERRORS = {
    "a_delta list": ([[1.0]], OPT, 4, 5, 0.0, 0.5, "max", "max_last"),
    "Ogda": (PENNIES, kestrane.Ogda(0.1, 2), 4, 5, 0.0, 0.5, "max", "max_last"),
    "negative count": (PENNIES, OPT, -1, 5, 0.0, 0.5, "max", "max_last"),
    "count 2**64": (PENNIES, OPT, 2**64, 5, 0.0, 0.5, "max", "max_last"),
    "float count": (PENNIES, OPT, 1.5, 5, 0.0, 0.5, "max", "max_last"),
    "float count, bad steps": (PENNIES, OPT, 1.5, "5", 0.0, 0.5, "max", "max_last"),
    "str steps": (PENNIES, OPT, 4, "5", 0.0, 0.5, "max", "max_last"),
    "str radius": (PENNIES, OPT, 4, 5, "0", 0.5, "max", "max_last"),
    "metric and norm": (PENNIES, OPT, 4, 5, 0.0, 0.5, "nope", "median"),
    "norm": (PENNIES, OPT, 4, 5, 0.0, 0.5, "nope", "max_last"),
    "empty range": (PENNIES, OPT, 4, 5, 0.5, 0.5, "max", "max_last"),
    "infinite range": (PENNIES, OPT, 4, 5, -1e308, 1e308, "max", "max_last"),
    "cutoff": (PENNIES, OPT, 4, 5, 0.0, 0.5, "max", "max_last", None),
}
CONCENTRIC_ERRORS = {
    "zero slices": (PENNIES, OPT, 4, 5, 0.0, 0.5, 0, "max_last"),
    "zero slices, few samples": (PENNIES, OPT, 0, 5, 0.0, 0.5, 0, "max_last"),
    "negative slices": (PENNIES, OPT, 4, 5, 0.0, 0.5, -2, "max_last"),
    "metric": (PENNIES, OPT, 4, 5, 0.0, 0.5, 2, "nope"),
    # Slice bounds that coincide only past the first slice: the local call fails there
    # after running the first slices; the cluster refuses before submitting anything.
    "later slice empty": (PENNIES, OPT, 6, 5, 1.0, 1.0 + 4.4e-16, 3, "max_last"),
    "a_delta 3-d": (np.ones((1, 2, 2)), OPT, 4, 5, 0.0, 0.5, 2, "max_last"),
}
NEIGHBORHOOD_ERRORS = {
    "2-d matrices": (PENNIES, OPT, 5, False),
    "int matrices": (np.ones((2, 2, 2), dtype=int), OPT, 5, False),
    "list": ([PENNIES], OPT, 5, False),
    "negative steps": (np.ones((2, 2, 2)), OPT, -5, False),
    "int flag": (np.ones((2, 2, 2)), OPT, 5, 1),
    "Ogda": (np.ones((2, 2, 2)), kestrane.Ogda(0.1, 2), 5, False),
}
ERRORS = [
    *[pytest.param("scattered_exploration", args, id=f"scattered {name}") for name, args in SCATTERED_ERRORS.items()],
    *[pytest.param("concentric_exploration", args, id=f"concentric {name}") for name, args in CONCENTRIC_ERRORS.items()],
    *[pytest.param("neighborhood_exploration", args, id=f"neighborhood {name}") for name, args in NEIGHBORHOOD_ERRORS.items()],
]


@pytest.fixture
def nothing_submitted(client: Any, monkeypatch: pytest.MonkeyPatch) -> Any:
    def refuse(*args: Any, **kwargs: Any) -> Any:
        raise AssertionError("work was sent to the cluster")

    for method in ("submit", "scatter", "map", "compute"):
        monkeypatch.setattr(client, method, refuse)
    return client


@pytest.mark.parametrize(("study", "args"), ERRORS)
def test_argument_errors_are_the_local_ones_before_any_submission(nothing_submitted: Any, study: str,
                                                                   args: tuple[Any, ...]) -> None:
    local = outcome(lambda: getattr(kestrane, study)(*args))
    assert outcome(lambda: getattr(kestrane_dask, study)(nothing_submitted, *args)) == local


@pytest.mark.parametrize(
    ("options", "error", "message"),
    [
        ({"chunk_size": 0}, ValueError, "chunk_size must be a positive integer, not 0"),
        ({"chunk_size": 2.5}, TypeError, "argument 'chunk_size': 'float' object cannot be interpreted as an integer"),
        ({"progress": 1}, TypeError, "argument 'progress': 'int' object cannot be converted to 'bool'"),
    ],
)
def test_options_are_checked_before_any_submission(nothing_submitted: Any, options: dict[str, Any],
                                                   error: type[Exception], message: str) -> None:
    with pytest.raises(error) as caught:
        kestrane_dask.scattered_exploration(nothing_submitted, PENNIES, OPT, 4, 5, 0.0, 0.5, "max", "max_last", **options)
    assert str(caught.value) == message


def test_the_client_must_be_a_client() -> None:
    with pytest.raises(TypeError, match=r"^argument 'client': 'str' object cannot be converted to 'Client'$"):
        kestrane_dask.neighborhood_exploration("tcp://localhost:8786", np.ones((1, 2, 2)), OPT, 5, False)


def test_empty_studies_submit_nothing(nothing_submitted: Any) -> None:
    out = kestrane_dask.scattered_exploration(nothing_submitted, PENNIES, OPT, 0, 5, 0.0, 0.5, "max", "max_last")
    assert out.norms.shape == out.metrics.shape == (0,)
    rings = kestrane_dask.concentric_exploration(nothing_submitted, PENNIES, OPT, 2, 5, 0.0, 1.0, 4, "max_last")
    assert rings.slice_boundaries.tolist() == [[0.0, 0.25], [0.25, 0.5], [0.5, 0.75], [0.75, 1.0]]
    assert rings.metrics.shape == (4, 0)
    assert kestrane_dask.neighborhood_exploration(nothing_submitted, np.ones((0, 2, 2)), OPT, 5, False) == []


@pytest.mark.parametrize(
    ("study", "args"),
    [
        ("neighborhood_exploration", (np.ones((5, 3, 3)), OPT, 2, False)),
        ("scattered_exploration", (np.ones((3, 3)), OPT, 6, 4, 0.0, 0.5, "max", "max_last")),
        ("concentric_exploration", (np.ones((3, 3)), OPT, 6, 4, 0.0, 0.5, 2, "max_last")),
    ],
)
def test_a_worker_panic_reaches_the_caller_with_its_message(client: Any, study: str, args: tuple[Any, ...]) -> None:
    name, (message,) = outcome(lambda: getattr(kestrane, study)(*args))
    assert name == "PanicException"
    with pytest.raises(kestrane_dask.WorkerPanic) as caught:
        getattr(kestrane_dask, study)(client, *args, chunk_size=2)
    assert caught.value.args == (message,)
    # The cluster is fine afterwards.
    assert len(kestrane_dask.neighborhood_exploration(client, np.ones((3, 2, 2)), OPT, 2, False)) == 3


def test_ctrl_c_while_waiting_cancels_the_outstanding_chunks(client: Any, monkeypatch: pytest.MonkeyPatch) -> None:
    cancelled: list[Any] = []
    submitted: list[Any] = []
    real_submit, real_cancel = client.submit, client.cancel

    def submit(*args: Any, **kwargs: Any) -> Any:
        future = real_submit(*args, **kwargs)
        submitted.append(future)
        return future

    def interrupted(*args: Any, **kwargs: Any) -> Any:
        raise KeyboardInterrupt

    monkeypatch.setattr(client, "submit", submit)
    monkeypatch.setattr(client, "gather", interrupted)
    monkeypatch.setattr(client, "cancel", lambda futures, **kwargs: cancelled.extend(futures) or real_cancel(futures))
    # eta 0 never leaves the uniform strategies, which are no equilibrium of BASE: every
    # run takes all its steps, and the 40 chunks would keep the workers busy for seconds.
    with pytest.raises(KeyboardInterrupt):
        kestrane_dask.scattered_exploration(client, BASE, kestrane.Optimizer.ogda(0.0, 3), 400, 10**5, 0.0, 0.5, "max",
                                            "max_last", chunk_size=10)
    assert len(submitted) == 40 and cancelled == submitted
    assert {future.status for future in submitted} == {"cancelled"}


def test_progress_bar_when_asked(client: Any, capsys: pytest.CaptureFixture[str]) -> None:
    out = kestrane_dask.scattered_exploration(client, PENNIES, OPT, 12, 5, 0.0, 0.5, "max", "max_last", chunk_size=3,
                                              progress=True)
    assert out.metrics.shape == (12,)
    assert "100% Completed" in capsys.readouterr().out


def test_payload_nan_eta_reaches_the_workers_exactly(client: Any) -> None:
    # eta travels with the optimizer; a NaN's payload and sign survive the trip.
    eta = struct.unpack("<d", struct.pack("<Q", 0xFFF8_0000_0000_BEEF))[0]
    optimizer = kestrane.Optimizer.omwuoftrl(eta, 2)
    back = client.submit(lambda o: o, optimizer, pure=False).result()
    assert struct.pack("<d", back.__reduce__()[1][0]) == struct.pack("<d", eta)


@pytest.mark.parametrize(
    ("samples", "rings", "chunk_size", "tasks"),
    [
        (10_000, 10_000, None, 1),  # the floor of work holds every ring in one chunk
        (20_000, 10_000, 30_000, 1),  # three samples of every ring fit: one local study of all rings
        (60_000, 10_000, 20_000, 3),  # two samples of every ring per chunk
        (20_000, 10_000, 5_000, 4),  # chunks smaller than the ring count, each spanning 2,500 rings
        (14, 4, 3, 4),  # 3 per ring, 12 samples run: chunks of 3 samples
        (22, 4, 4, 5),  # 5 per ring, 20 samples run: chunks of 4 across ring borders
    ],
)
def test_concentric_chunks_span_rings(client: Any, monkeypatch: pytest.MonkeyPatch, samples: int, rings: int,
                                      chunk_size: int | None, tasks: int) -> None:
    submitted: list[Any] = []
    real_submit = client.submit
    monkeypatch.setattr(client, "submit", lambda *args, **kwargs: submitted.append(args) or real_submit(*args, **kwargs))
    args = (PENNIES, kestrane.Optimizer.ogda(0.1, 2), samples, 2, 0.1, 0.7, rings, "max_last")
    local = kestrane.concentric_exploration(*args)
    remote = kestrane_dask.concentric_exploration(client, *args, chunk_size=chunk_size)
    assert len(submitted) == tasks
    assert bits(remote.slice_boundaries) == bits(local.slice_boundaries)
    assert remote.metrics.shape == local.metrics.shape == (rings, samples // rings)
    # Two steps from the uniform strategies of a perturbed matching-pennies game: every
    # sample ran (a metric is a gap) and no slot was left unwritten.
    assert bool(np.all(np.isfinite(remote.metrics))) and bool(np.all(remote.metrics >= -1e-12))


@pytest.mark.parametrize(
    ("study", "args"),
    [
        ("scattered_exploration", (PENNIES, OPT, 10**15, 5, 0.0, 0.5, "max", "max_last")),
        ("concentric_exploration", (PENNIES, OPT, 10**15, 5, 0.0, 0.5, 1, "max_last")),
        ("concentric_exploration", (PENNIES, OPT, 10**15, 5, 0.0, 0.5, 1000, "max_last")),
    ],
)
def test_counts_beyond_memory_are_refused_with_the_local_error_before_planning(nothing_submitted: Any, study: str,
                                                                                args: tuple[Any, ...]) -> None:
    local = outcome(lambda: getattr(kestrane, study)(*args))
    assert local[0] == "MemoryError"
    assert outcome(lambda: getattr(kestrane_dask, study)(nothing_submitted, *args)) == local
