"""Results that must not depend on the number of worker threads, and the setting that chooses it."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

# A 5 x 6 game played by the mirror-descent dynamic with a large step: chaotic, so
# two different starting states end far apart. Magnitudes below the smallest
# subnormal vanish when the base is added: every sample plays the base game itself.
SAME_GAME_SCRIPT = """
import json, math
import numpy as np
import kestrane

base = np.array([10.0 * math.sin(k) for k in range(1, 31)]).reshape(5, 6)
optimizer = kestrane.Optimizer.omwuoomd(3.0, 1)
scattered = kestrane.scattered_exploration(base, optimizer, 24, 3000, 0.0, 5e-324, "max", "max_last").metrics
concentric = kestrane.concentric_exploration(base, optimizer, 24, 3000, 0.0, 5e-324, 1, "max_last").metrics
single = kestrane.scattered_exploration(base, optimizer, 1, 3000, 0.0, 5e-324, "max", "max_last").metrics
# The neighborhood study runs each matrix on a fresh copy of the optimizer: the same
# matrix gives the same run wherever it lands.
pennies = np.array([[1.0, -1.0], [-1.0, 1.0]]) + 0.3 * np.array([[math.sin(1.0), math.sin(2.0)], [math.sin(3.0), math.sin(4.0)]])
neighborhood = kestrane.neighborhood_exploration(np.stack([pennies] * 24), optimizer, 300, False)
print(json.dumps({"neighborhood": sorted({repr(r.gaps_history.tolist()) for r in neighborhood}),
                  "scattered": [repr(m) for m in scattered.tolist()],
                  "concentric": [repr(m) for m in concentric.ravel().tolist()],
                  "single": repr(single.tolist()[0])}))
"""


def run_with_threads(script: str, setting: str, *args: str) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, KESTRANE_NUM_THREADS=setting)
    return subprocess.run([sys.executable, "-c", script, *args], env=env, capture_output=True, text=True, timeout=300)


def test_every_sample_starts_from_the_same_optimizer_state_whatever_the_worker_count() -> None:
    """An optimizer built with dim 1 takes the game's lengths during a run; every sample
    must still start from the reset of the optimizer as it was handed in, [1.0], and not
    from what an earlier sample on the same worker left. The neighborhood study copies the
    optimizer for every matrix and must not depend on the worker count either."""
    runs = {}
    for setting in ("1", "2", "3", "5"):
        completed = run_with_threads(SAME_GAME_SCRIPT, setting)
        assert completed.returncode == 0, completed.stderr
        runs[setting] = json.loads(completed.stdout)
    # A one-sample study is one run from the handed-in optimizer: the value every sample must give.
    expected = runs["1"]["single"]
    assert len(runs["1"]["neighborhood"]) == 1
    for setting, run in runs.items():
        assert run["neighborhood"] == runs["1"]["neighborhood"], setting
        assert run["scattered"] == [expected] * 24, setting
        assert run["concentric"] == [expected] * 24, setting


WARNING_SCRIPT = """
import warnings
import numpy as np
import kestrane

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    a = np.eye(2)
    for _ in range(2):
        kestrane.scattered_exploration(a, kestrane.Optimizer.ogda(0.1, 2), 8, 5, 0.0, 0.5, "max", "max_last")
        kestrane.neighborhood_exploration(np.stack([a] * 3), kestrane.Optimizer.ogda(0.1, 2), 5, False)
for warning in caught:
    print(warning.category.__name__, "|", warning.message)
"""


@pytest.mark.parametrize("setting", ["zero", "0", "-2", "2.5", " 4", ""])
def test_a_setting_that_is_not_a_positive_integer_warns_once_and_the_default_is_used(setting: str) -> None:
    completed = run_with_threads(WARNING_SCRIPT, setting)
    assert completed.returncode == 0, completed.stderr
    lines = completed.stdout.splitlines()
    assert len(lines) == 1, completed.stdout
    category, message = lines[0].split(" | ")
    assert category == "RuntimeWarning"
    assert repr(setting) in message and "KESTRANE_NUM_THREADS" in message


def test_a_valid_setting_gives_no_warning() -> None:
    completed = run_with_threads(WARNING_SCRIPT, "2")
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout == ""


def test_the_warning_turned_into_an_error_fails_only_the_first_study() -> None:
    script = """
import warnings
import numpy as np
import kestrane
warnings.simplefilter("error")
try:
    kestrane.scattered_exploration(np.eye(2), kestrane.Optimizer.ogda(0.1, 2), 4, 5, 0.0, 0.5, "max", "max_last")
except RuntimeWarning as warning:
    print("raised", warning)
print(len(kestrane.scattered_exploration(np.eye(2), kestrane.Optimizer.ogda(0.1, 2), 4, 5, 0.0, 0.5, "max", "max_last").metrics))
"""
    completed = run_with_threads(script, "many")
    assert completed.returncode == 0, completed.stderr
    first, second = completed.stdout.splitlines()
    assert first.startswith("raised KESTRANE_NUM_THREADS='many'")
    assert second == "4"


# Threads of the process after a study of each module, with NumPy's own threads kept out.
ONE_POOL_SCRIPT = """
import os
import numpy as np
import kestrane, kestrane_lab

def threads():
    return len(os.listdir("/proc/self/task"))

a = np.array([[2.0, 0.0], [0.0, 1.0]])
optimizer = kestrane.Optimizer.ogda(0.1, 2)
before = threads()
kestrane.scattered_exploration(a, optimizer, 64, 50, 0.0, 0.5, "max", "max_last")
after_kestrane = threads()
kestrane_lab.scattered(a, optimizer, 64, 50, 0.0, 0.5, seed=1)
after_lab = threads()
print(before, after_kestrane, after_lab)
"""


def test_both_modules_share_one_worker_pool() -> None:
    """kestrane and kestrane_lab run on the one pool of the shared runtime: the lab's study
    starts no worker of its own once kestrane's pool is up (a second copy of the core would
    start a second pool of the same size)."""
    env = dict(os.environ, KESTRANE_NUM_THREADS="3", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    completed = subprocess.run([sys.executable, "-c", ONE_POOL_SCRIPT], env=env, capture_output=True,
                               text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    before, after_kestrane, after_lab = map(int, completed.stdout.split())
    assert after_kestrane > before
    assert after_lab == after_kestrane
