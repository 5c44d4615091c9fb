"""The worker pool across fork, and Ctrl-C during a long study."""

from __future__ import annotations

import multiprocessing
import os
import signal
import subprocess
import sys
from multiprocessing.connection import Connection

import numpy as np
import pytest

import kestrane

BASE = np.array([[0.6, -0.3], [-0.2, 0.4]])


def scattered_norms() -> np.ndarray:
    out = kestrane.scattered_exploration(BASE, kestrane.Optimizer.ogda(0.1, 2), 16, 20, 0.0, 1.0, "frobenius", "max_last")
    return np.array(out.norms)


def child_study(connection: Connection) -> None:
    """Runs in the forked child: a study on a fresh pool, and a neighborhood study."""
    norms = scattered_norms()
    results = kestrane.neighborhood_exploration(np.stack([BASE] * 4), kestrane.Optimizer.ogda(0.1, 2), 10, False)
    connection.send((norms, [r.gaps_history for r in results]))
    connection.close()


@pytest.mark.skipif(sys.platform != "linux", reason="the fork start method as on Linux")
def test_forked_child_runs_studies_with_its_own_pool_and_generators() -> None:
    # The parent's pool and per-thread generators exist before the fork.
    scattered_norms()
    context = multiprocessing.get_context("fork")
    receiver, sender = context.Pipe(duplex=False)
    child = context.Process(target=child_study, args=(sender,))
    child.start()
    sender.close()
    assert receiver.poll(60), "the child's studies did not finish"
    child_norms, child_gaps = receiver.recv()
    child.join(60)
    assert child.exitcode == 0
    parent_norms = scattered_norms()
    assert child_norms.shape == parent_norms.shape == (16,)
    assert not np.array_equal(child_norms, parent_norms)
    parent_gaps = kestrane.neighborhood_exploration(np.stack([BASE] * 4), kestrane.Optimizer.ogda(0.1, 2), 10, False)
    for mine, theirs in zip(parent_gaps, child_gaps):
        np.testing.assert_array_equal(mine.gaps_history, theirs)


INTERRUPT_SCRIPT = """
import sys, time
import numpy as np
import kestrane

a = np.array([[1.0, -1.0], [-1.0, 1.0]])
optimizer = kestrane.Optimizer.ogda(1e-6, 2)  # too slow to converge: every run takes all its steps
# A large game whose every step takes about a millisecond; nothing converges.
large = np.tile(a, (750, 750))
study = sys.argv[1]
print("ready", flush=True)
started = time.monotonic()
try:
    if study == "scattered":
        kestrane.scattered_exploration(a, optimizer, 100000, 10**6, 0.0, 0.1, "max", "max_last")
    elif study == "concentric":
        kestrane.concentric_exploration(a, optimizer, 100000, 10**6, 0.0, 0.1, 4, "var_last")
    elif study == "many_rings":
        # 300,000 rings of one run each. Runs of 2,000 steps took only 0.3 s on 15 workers,
        # so that the study sometimes ended before the signal came.
        kestrane.concentric_exploration(a, optimizer, 300000, 100000, 0.0, 0.1, 300000, "var_last")
    elif study == "large_scattered":
        kestrane.scattered_exploration(large, kestrane.Optimizer.ogda(1e-6, 1), 8, 20000, 0.0, 0.1, "max", "max_last")
    elif study == "large_experiment":
        # Uniform strategies are an equilibrium of this game; from a skewed x, a negative
        # step size moves away from it, so the run takes all its steps.
        state = kestrane.GameState(np.arange(1.0, 1501.0) / 1125750.0, np.full(1500, 1 / 1500), large)
        kestrane.Experiment(state, kestrane.Optimizer.ogda(-0.01, 1500), 20000).run_experiment_until_convergence_in_place()
    else:
        kestrane.neighborhood_exploration(np.stack([a] * 100000), optimizer, 10**6, False)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - started, flush=True)
out = kestrane.scattered_exploration(a, optimizer, 4, 10, 0.0, 0.1, "max", "max_last")
print("after", len(out.metrics), flush=True)
"""


@pytest.mark.skipif(sys.platform == "win32", reason="sends SIGINT")
@pytest.mark.parametrize("study", ["scattered", "concentric", "neighborhood", "many_rings", "large_scattered", "large_experiment"])
def test_sigint_during_a_long_study_raises_keyboard_interrupt(study: str) -> None:
    """The signal comes from outside, as Ctrl-C does: a thread of the same process
    could not run while the study holds the interpreter lock. The study would take
    hours; it must end soon after the signal and leave the module usable, whatever
    the number of rings or the size of the game (a step of a 1500 x 1500 game takes
    about a millisecond, so a fixed count of steps between two looks at the signals
    would be seconds)."""
    child = subprocess.Popen([sys.executable, "-c", INTERRUPT_SCRIPT, study], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout is not None
        assert child.stdout.readline().strip() == "ready"
        # Short: the neighborhood study keeps every history it records.
        signal_delay = 0.25
        try:
            child.wait(signal_delay)
        except subprocess.TimeoutExpired:
            pass
        os.kill(child.pid, signal.SIGINT)
        output, _ = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    lines = output.split("\n")
    assert lines[0].startswith("interrupted"), output
    elapsed = float(lines[0].split()[1])
    # The run must not go on for long after the signal.
    assert elapsed < signal_delay + 5.0, output
    assert lines[1] == "after 4", output
    assert child.returncode == 0


FORK_SCRIPT = """
import os, signal, warnings
import numpy as np
import kestrane

warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a multi-threaded process
a = np.array([[1.0, -1.0], [-1.0, 1.0]])
child = None

def handler(signum, frame):
    global child
    if child is None:
        child = os.fork()

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.2)
try:
    out = kestrane.scattered_exploration(a, kestrane.Optimizer.ogda(1e-9, 2), 8, 4_000_000, 0.0, 0.5, "max", "max_last")
    outcome = "returned " + str(out.metrics.shape)
except BaseException as error:
    outcome = type(error).__name__ + ": " + str(error)
if child == 0:
    print("child", outcome, flush=True)
    os._exit(0)
os.waitpid(child, 0)
print("parent", outcome, flush=True)
"""


@pytest.mark.skipif(sys.platform != "linux", reason="forks inside a signal handler")
def test_a_child_forked_while_a_study_waits_fails_the_call_instead_of_hanging() -> None:
    """The child holds the study call that was waiting, but none of the worker threads
    that were running it: the call must end there with the panic exception."""
    # A session of its own: on a hang the child, which ignores SIGINT, is killed with its parent.
    script = subprocess.Popen([sys.executable, "-c", FORK_SCRIPT], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, start_new_session=True)
    try:
        stdout, stderr = script.communicate(timeout=240)
    except subprocess.TimeoutExpired:
        os.killpg(script.pid, signal.SIGKILL)
        script.communicate()
        pytest.fail("the forked child hung in the study")
    assert script.returncode == 0, stderr
    lines = stdout.splitlines()
    assert len(lines) == 2, stdout
    child, parent = sorted(lines)
    assert child.startswith("child PanicException: the process forked during the study"), child
    assert parent == "parent returned (8,)"
