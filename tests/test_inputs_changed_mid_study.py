"""A study's input array resized by Python code that runs in the middle of the study (a
signal handler): the workers go on reading the copy that the call made of it, so the
old data can be freed under them without harm. Each case runs in a fresh process,
where reading freed memory would kill the interpreter."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(
    """
    import signal, sys
    import numpy as np
    import kestrane

    study = sys.argv[1]
    if study == "neighborhood_exploration":
        # A long stack of 2 x 2 games, each run short: the workers read the stack all along.
        array = np.linspace(-1.0, 1.0, 400_000 * 4).reshape(400_000, 2, 2).copy()
        call = lambda: kestrane.neighborhood_exploration(array, kestrane.Optimizer.ogda(0.1, 2), 3, False)
    else:
        # A base matrix large enough that its memory goes back to the system when it
        # shrinks, and samples enough to outlast both alarms: every sample reads the base.
        array = np.linspace(-1.0, 1.0, 300 * 300).reshape(300, 300).copy()
        optimizer = kestrane.Optimizer.ogda(0.1, 300)
        last = "max" if study == "scattered_exploration" else 1000
        call = lambda: getattr(kestrane, study)(array, optimizer, 10**7, 2, 0.0, 0.1, last, "max_last")

    class Stop(Exception):
        pass

    alarms = []

    def handler(signum, frame):
        alarms.append(signum)
        if len(alarms) == 1:
            array.resize((1,) * array.ndim, refcheck=False)  # frees the data the call was given
            signal.setitimer(signal.ITIMER_REAL, 0.08)  # the workers go on for a while
        else:
            raise Stop

    signal.signal(signal.SIGALRM, handler)
    # Both alarms come within a tenth of a second: the shortest call (the neighborhood's
    # stack) takes a quarter of a second or more with one worker.
    signal.setitimer(signal.ITIMER_REAL, 0.02)
    try:
        call()
    except Stop:
        print("stopped after", len(alarms), "alarms; the array now has shape", array.shape)
    """
)


@pytest.mark.skipif(not hasattr(__import__("signal"), "setitimer"), reason="needs signal.setitimer")
@pytest.mark.parametrize(
    ("study", "shape"),
    [("scattered_exploration", "(1, 1)"), ("concentric_exploration", "(1, 1)"), ("neighborhood_exploration", "(1, 1, 1)")],
)
def test_an_input_resized_by_a_signal_handler_is_not_read_after_it_is_freed(study: str, shape: str) -> None:
    # One worker, whatever the machine: the calls must outlast both alarms, and with
    # a worker per core on a large machine the neighborhood's stack ran out first.
    env = {**os.environ, "KESTRANE_NUM_THREADS": "1"}
    done = subprocess.run([sys.executable, "-c", SCRIPT, study], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"stopped after 2 alarms; the array now has shape {shape}\n"
