"""Throughput and peak memory of scattered_exploration.

Each measurement runs in a fresh child process, so that the worker count
(KESTRANE_NUM_THREADS) and the peak resident memory (VmHWM) belong to that
measurement alone. Runs use 1,000 steps and a negative step size, so no run
converges early and every sample costs the same.

    python bench/study_speed.py
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = textwrap.dedent(
    """
    import json, sys, time
    import numpy as np
    sys.path.insert(0, {here!r})
    n, samples, steps, which = {n}, {samples}, {steps}, {which!r}
    base = np.random.default_rng(n).uniform(-1.0, 1.0, size=(n, n))
    start = time.perf_counter()
    if which == "kestrane":
        import kestrane
        opt = kestrane.Optimizer.ogda(-0.01, n)
        out = kestrane.scattered_exploration(base, opt, samples, steps, 0.0, 0.1, "max", "max_last")
        assert out.metrics.shape == (samples,)
    else:
        from numpy_dynamics import scattered_exploration
        scattered_exploration(base, "ogda", -0.01, samples, steps, 0.0, 0.1)
    elapsed = time.perf_counter() - start
    # VmHWM belongs to this process image alone; ru_maxrss would carry the
    # parent's peak over the fork that started this child.
    with open("/proc/self/status") as status:
        peak_kib = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    print(json.dumps({{"seconds": elapsed, "peak_mib": peak_kib / 1024}}))
    """
)


def measure(n: int, samples: int, steps: int, which: str, threads: int) -> dict:
    code = CHILD.format(here=HERE, n=n, samples=samples, steps=steps, which=which)
    env = dict(os.environ, KESTRANE_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main() -> None:
    steps = 1_000
    print("samples per second, 1,000 steps per run (OGDA, max_last)")
    print(f"{'base':>8} {'1 worker':>10} {'2 workers':>10} {'scaling':>8} {'numpy':>8} {'vs numpy':>9}")
    for n, samples, numpy_samples in ((2, 20_000, 100), (10, 5_000, 50)):
        one = samples / measure(n, samples, steps, "kestrane", 1)["seconds"]
        two = samples / measure(n, samples, steps, "kestrane", 2)["seconds"]
        ref = numpy_samples / measure(n, numpy_samples, steps, "numpy", 1)["seconds"]
        print(f"{n:>3} x {n:<3} {one:>10.0f} {two:>10.0f} {two / one:>7.2f}x {ref:>8.1f} {two / ref:>8.0f}x")
    print()
    print("peak resident memory of one study, 2 x 2 base, 1,000 steps per run")
    for samples in (10_000, 100_000):
        peak = measure(2, samples, steps, "kestrane", 2)["peak_mib"]
        print(f"{samples:>8} samples: {peak:8.1f} MiB")


if __name__ == "__main__":
    main()
