"""The memory that freed histories leave behind: over many runs of varying sizes, with
nothing alive between them, the process stays near its start plus the block cache's
bound. Measured from /proc in a fresh process, so that no other test's memory counts."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm")

CACHE_BOUND_MIB = 256  # kCacheCapacityBytes
SLACK_MIB = 24  # the interpreter's own growth, and one partly used page per block

SCRIPT = textwrap.dedent(
    """
    import os, random
    import numpy as np
    import kestrane

    def resident() -> int:
        return int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    A = np.array([[2.0, 0.0, 1.0], [0.0, 1.0, 0.5]])

    def run(steps: int, read: bool) -> None:
        state = kestrane.GameState(np.array([0.5, 0.5]), np.array([0.3, 0.3, 0.4]), A)
        result = kestrane.Experiment(state, kestrane.Optimizer.ogda(0.1, 1), steps).run_experiment_until_convergence_in_place()
        if read:  # large reads are copies that come from the cache and go back to it
            result.x_history, result.y_history, result.gaps_history

    run(1000, True)
    start = resident()
    draws = random.Random(5)
    most = 0
    for _ in range(100):
        # Histories of 4 Ki to 4 Mi rows: 24 bytes per row and up to 100 MiB per run.
        run(draws.randrange(1 << 12, 1 << 22), draws.random() < 0.5)
        most = max(most, resident() - start)
    print(most)
    """
)


def test_resident_memory_between_runs_stays_within_the_cache_bound() -> None:
    done = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, env=os.environ.copy())
    assert done.returncode == 0, done.stderr
    most_mib = int(done.stdout) / 2**20
    assert most_mib <= CACHE_BOUND_MIB + SLACK_MIB
