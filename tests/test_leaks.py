"""Reference and memory leaks: every entry point, on its success path and on each of its
failure paths, called many thousands of times must leave the process flat.

Three measures are taken after a warm-up and again after the calls:
- sys.getallocatedblocks(): the interpreter's allocated memory blocks; a leaked
  reference keeps at least one object (one block) alive per call;
- len(gc.get_objects()): the container objects the collector tracks;
- the C heap in use (glibc's mallinfo2), where the native values live: a leaked
  vector or matrix costs at least one 32-byte chunk per call.
Each bound is far below one leaked object or chunk per call. The C heap is measured
in a child process with glibc's per-thread caches off: chunks that a thread's cache
holds count as in use, and the pool's workers fill theirs slowly over thousands of
study calls, which would pass for a leak. Under AddressSanitizer the C heap is ASan's
own and freed memory is held in quarantine, so the heap measure is skipped there; the
interpreter's measures still apply.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import gc
import os
import pickle
import subprocess
import sys
from pathlib import Path
from typing import Any, Callable

import numpy as np
import pytest

import kestrane

from conftest import find_panic_type, under_address_sanitizer

PANIC = find_panic_type()
CALLS = 20_000
STUDY_CALLS = 5_000  # each study call hands work to the pool
WARM_UP = 500


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def c_heap_reader() -> Callable[[], int] | None:
    """Bytes of the C heap in use (all arenas, plus mmapped chunks), if glibc tells."""
    if under_address_sanitizer() or not sys.platform.startswith("linux"):
        return None
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    mallinfo2 = getattr(libc, "mallinfo2", None)
    if mallinfo2 is None:
        return None
    mallinfo2.restype = MallInfo2

    def in_use() -> int:
        info = mallinfo2()
        return int(info.uordblks + info.hblkhd)

    return in_use


C_HEAP = c_heap_reader()


def swallow(call: Callable[[], Any], expected: type[BaseException] | None) -> None:
    """Runs `call`, which must end as expected: a result (None) or that exception."""
    try:
        call()
    except BaseException as error:
        if expected is None or type(error) is not expected:
            raise
    else:
        assert expected is None, f"{expected.__name__} was not raised"


def state_2x2() -> kestrane.GameState:
    return kestrane.GameState(np.array([0.6, 0.4]), np.array([0.3, 0.7]), np.array([[1.0, -1.0], [-1.0, 1.0]]))


OPT = kestrane.Optimizer.ogda(0.1, 2)
STATE = state_2x2()
RESULT = kestrane.Experiment(state_2x2(), OPT, 3).run_experiment_until_convergence_in_place()
BASE = np.array([[1.0, -1.0], [-1.0, 1.0]])
STRIDED = np.arange(12.0).reshape(3, 4)[::-1, ::2]
SCATTERED = kestrane.scattered_exploration(BASE, OPT, 2, 2, 0.0, 0.5, "max", "max_last")
CONCENTRIC = kestrane.concentric_exploration(BASE, OPT, 2, 2, 0.0, 0.5, 2, "max_last")
MISFIT = kestrane.Experiment(kestrane.GameState(np.ones(3), np.ones(2), np.ones((2, 2))), OPT, 3)
STACK = np.stack([BASE, BASE.T * 2.0])
# Every class, with a vector long enough to be summarised and a matrix left out.
REPRESENTED = [OPT, STATE, RESULT, SCATTERED, CONCENTRIC, MISFIT, kestrane.Optimizer.omwuoftrl(0.1, 50),
               kestrane.GameState(np.ones(12), np.ones(12), np.ones((12, 12))), kestrane.Ogda(0.1, 2),
               kestrane.OmwuOomd(0.1, 2), kestrane.OmwuOftrl(float("nan"), 2)]


def set_attribute() -> None:
    RESULT.x_history = np.zeros(1)  # type: ignore[misc]


# (label, call, exception expected or None, how many calls)
ENTRY_POINTS: list[tuple[str, Callable[[], Any], type[BaseException] | None, int]] = [
    ("GameState", state_2x2, None, CALLS),
    ("GameState strided", lambda: kestrane.GameState(STRIDED[0], STRIDED[1], STRIDED), None, CALLS),
    ("GameState list", lambda: kestrane.GameState([0.5, 0.5], np.ones(2), BASE), TypeError, CALLS),
    ("GameState int matrix", lambda: kestrane.GameState(np.ones(2), np.ones(2), np.eye(2, dtype=int)), TypeError, CALLS),
    ("GameState NaN", lambda: kestrane.GameState(np.array([np.nan, 1.0]), np.ones(2), BASE), PANIC, CALLS),
    ("GameState missing", lambda: kestrane.GameState(np.ones(2), np.ones(2)), TypeError, CALLS),  # type: ignore[call-arg]
    ("GameState.a", lambda: STATE.a, None, CALLS),
    ("Optimizer.ogda", lambda: kestrane.Optimizer.ogda(0.1, 2), None, CALLS),
    ("Optimizer.omwuoomd", lambda: kestrane.Optimizer.omwuoomd(0.1, 2), None, CALLS),
    ("Optimizer.omwuoftrl", lambda: kestrane.Optimizer.omwuoftrl(0.1, 2), None, CALLS),
    ("Optimizer dim 0", lambda: kestrane.Optimizer.ogda(0.1, 0), PANIC, CALLS),
    ("Optimizer dim -1", lambda: kestrane.Optimizer.omwuoomd(0.1, -1), OverflowError, CALLS),
    ("Optimizer eta str", lambda: kestrane.Optimizer.omwuoftrl("0.1", 2), TypeError, CALLS),  # type: ignore[arg-type]
    ("Optimizer unallocatable", lambda: kestrane.Optimizer.ogda(0.1, 2**62), MemoryError, CALLS),
    ("Optimizer()", lambda: kestrane.Optimizer(), TypeError, CALLS),  # type: ignore[call-arg]
    ("Ogda", lambda: kestrane.Ogda(0.1, 2), None, CALLS),
    ("OmwuOomd", lambda: kestrane.OmwuOomd(0.1, 2), None, CALLS),
    ("OmwuOftrl", lambda: kestrane.OmwuOftrl(0.1, 2), None, CALLS),
    ("Experiment", lambda: kestrane.Experiment(STATE, OPT, 5), None, CALLS),
    ("Experiment Ogda", lambda: kestrane.Experiment(STATE, kestrane.Ogda(0.1, 2), 5), TypeError, CALLS),  # type: ignore[arg-type]
    ("Experiment -1", lambda: kestrane.Experiment(STATE, OPT, -1), OverflowError, CALLS),
    ("run", lambda: kestrane.Experiment(state_2x2(), OPT, 5).run_experiment_until_convergence_in_place(), None, CALLS),
    ("run misfit", MISFIT.run_experiment_until_convergence_in_place, PANIC, CALLS),
    ("run unallocatable", lambda: kestrane.Experiment(STATE, OPT, 2**45).run_experiment_until_convergence_in_place(),
     MemoryError, CALLS),
    ("GameResult attributes", lambda: (RESULT.x_history, RESULT.y_history, RESULT.gaps_history), None, CALLS),
    ("GameResult set", set_attribute, AttributeError, CALLS),
    ("scattered", lambda: kestrane.scattered_exploration(BASE, OPT, 3, 4, 0.0, 0.5, "frobenius", "total_var"), None,
     STUDY_CALLS),
    ("scattered metric", lambda: kestrane.scattered_exploration(BASE, OPT, 3, 4, 0.0, 0.5, "max", "nope"), ValueError,
     STUDY_CALLS),
    ("scattered norm", lambda: kestrane.scattered_exploration(BASE, OPT, 3, 4, 0.0, 0.5, "nope", "max_last"), ValueError,
     STUDY_CALLS),
    ("scattered range", lambda: kestrane.scattered_exploration(BASE, OPT, 3, 4, 0.5, 0.5, "max", "max_last"), PANIC,
     STUDY_CALLS),
    ("scattered failing runs", lambda: kestrane.scattered_exploration(np.ones((3, 3)), OPT, 3, 4, 0.0, 0.5, "max", "max_last"),
     PANIC, STUDY_CALLS),
    ("scattered output", lambda: (SCATTERED.norms, SCATTERED.metrics), None, CALLS),
    ("concentric", lambda: kestrane.concentric_exploration(BASE, OPT, 4, 4, 0.0, 0.5, 2, "var_last"), None, STUDY_CALLS),
    ("concentric zero slices", lambda: kestrane.concentric_exploration(BASE, OPT, 4, 4, 0.0, 0.5, 0, "var_last"), PANIC,
     STUDY_CALLS),
    ("concentric metric", lambda: kestrane.concentric_exploration(BASE, OPT, 4, 4, 0.0, 0.5, 2, "nope"), ValueError,
     STUDY_CALLS),
    ("concentric output", lambda: (CONCENTRIC.slice_boundaries, CONCENTRIC.metrics), None, CALLS),
    ("reprs", lambda: [repr(value) for value in REPRESENTED], None, CALLS // 4),
    ("neighborhood", lambda: kestrane.neighborhood_exploration(STACK, OPT, 4, True), None, STUDY_CALLS),
    ("neighborhood int flag", lambda: kestrane.neighborhood_exploration(STACK, OPT, 4, 1), TypeError, STUDY_CALLS),  # type: ignore[arg-type]
    ("neighborhood 3x3", lambda: kestrane.neighborhood_exploration(np.ones((2, 3, 3)), OPT, 4, False), PANIC, STUDY_CALLS),
    ("pickle Optimizer", lambda: pickle.loads(pickle.dumps(OPT)), None, CALLS),
    ("pickle GameState", lambda: pickle.loads(pickle.dumps(STATE)), None, CALLS),
    ("pickle results", lambda: pickle.loads(pickle.dumps((RESULT, SCATTERED, CONCENTRIC))), None, CALLS),
    ("setstate malformed", lambda: STATE.__setstate__((np.ones(2), [1.0])), TypeError, CALLS),
    ("setstate empty", lambda: OPT.__setstate__((np.ones(2), np.zeros(0))), ValueError, CALLS),
    ("rebuild mismatched", lambda: kestrane.PyConcentricOutput._from_arrays(np.ones((2, 2)), np.ones((3, 1))), ValueError,
     CALLS),
]


def measures() -> tuple[int, int]:
    gc.collect()
    return sys.getallocatedblocks(), len(gc.get_objects())


def growth(call: Callable[[], Any], expected: type[BaseException] | None, count: int,
           measure: Callable[[], tuple[int, ...]]) -> tuple[int, ...]:
    """How much each of `measure`'s figures grows over `count` calls, after the warm-up."""
    for _ in range(WARM_UP):
        swallow(call, expected)
    before = measure()
    for _ in range(count):
        swallow(call, expected)
    return tuple(after - first for first, after in zip(before, measure()))


def heap_in_use() -> tuple[int]:
    gc.collect()
    assert C_HEAP is not None
    return (C_HEAP(),)


def heap_growth(label: str) -> int:
    """Bytes by which the calls of entry `label` grow the C heap in use, after its warm-up."""
    _, call, expected, count = next(entry for entry in ENTRY_POINTS if entry[0] == label)
    return growth(call, expected, count, heap_in_use)[0]


def heap_growth_in_child(label: str) -> int:
    """heap_growth(label) in a fresh interpreter whose threads keep no cache of freed chunks."""
    tunables = ":".join(filter(None, [os.environ.get("GLIBC_TUNABLES"), "glibc.malloc.tcache_count=0"]))
    child = subprocess.run([sys.executable, "-c", f"import test_leaks; print(test_leaks.heap_growth({label!r}))"],
                           cwd=Path(__file__).parent, env=os.environ | {"GLIBC_TUNABLES": tunables},
                           capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    return int(child.stdout.split()[-1])


@pytest.mark.parametrize(("label", "call", "expected", "count"), ENTRY_POINTS, ids=[entry[0] for entry in ENTRY_POINTS])
def test_many_calls_leave_memory_flat(label: str, call: Callable[[], Any], expected: type[BaseException] | None,
                                      count: int) -> None:
    blocks, objects = growth(call, expected, count, measures)

    # One leaked object per call would add `count` blocks; allow a small constant.
    assert blocks < count // 20, blocks
    assert objects < count // 20, objects
    if C_HEAP is not None:
        # One leaked chunk per call would add at least 32 * count bytes.
        heap = heap_growth_in_child(label)
        assert heap < 2 * count, heap
