"""Fixtures shared by the hardening tests: the panic exception class and whether the
process runs under AddressSanitizer."""

from __future__ import annotations

import os
import signal
from typing import Any, Callable

import numpy as np
import pytest

import kestrane


def find_panic_type() -> type[BaseException]:
    """The panic class is not exported; take it from a call known to fail inside the core."""
    try:
        kestrane.GameState(np.array([np.nan, 1.0]), np.array([1.0]), np.eye(1))
    except Exception as error:  # noqa: BLE001 - only the panic exception is expected here
        raise AssertionError(f"an ordinary exception instead of the panic: {error!r}") from error
    except BaseException as error:
        return type(error)
    raise AssertionError("a NaN strategy was accepted")


@pytest.fixture(scope="session")
def panic_type() -> type[BaseException]:
    return find_panic_type()


def under_address_sanitizer() -> bool:
    """True when `make sanitize-test` runs the suite (the ASan runtime is preloaded)."""
    return "libasan" in os.environ.get("LD_PRELOAD", "")


class Stop(Exception):
    """Raised by a signal handler to end a run from inside."""


def call_inside_a_run(experiment: kestrane.Experiment, inside: Callable[[], None]) -> None:
    """Runs `experiment`, which must not end by itself, and calls `inside` from a SIGALRM
    handler while the run holds its game state and optimizer exclusively (a signal handler
    is the only Python code that can run then); then ends the run."""

    def handler(signum: int, frame: Any) -> None:
        inside()
        raise Stop

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(Stop):
            experiment.run_experiment_until_convergence_in_place()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
