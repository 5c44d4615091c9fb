"""Throughput of scattered_exploration on a Dask LocalCluster against the local call.

A 2 x 2 base, 100,000 samples of 1,000 steps each (OGDA with a negative step
size, so that no run converges early and every sample costs the same). Four
set-ups, each measured in a fresh process so that the thread setting belongs to
it alone:
- the local call with a pool of 1 thread, and of 2 threads;
- kestrane_dask on a LocalCluster of 1 worker process with 1 thread, and of 2.
A cluster set-up is timed after one small warm-up study, which starts the worker
processes' pools; starting the cluster is not counted. Each figure is the best
of four studies, taken in two rounds in opposite orders. Targets: 2 workers at
least 1.8 times as fast as 1, and each cluster set-up within 10% of the local
call on the same number of cores.

    python bench/dask_scaling.py [--samples N]

With the studies' vector lanes a 100,000-sample study of this game takes well
under a second locally, so the cluster's fixed cost per call (scatter, submit,
gather) weighs more than it did; --samples 1000000 shows the same set-ups on a
study of a few seconds.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import textwrap

SAMPLES = 100_000
STEPS = 1_000
# Each set-up runs REPEATS studies in each of two rounds, the second round in the
# reverse order of the first, and keeps its best: other work on the machine only
# ever slows a study down, and a change of load then hits every set-up alike.
REPEATS = 2

CHILD = textwrap.dedent(
    """
    import json, time
    import numpy as np
    import kestrane

    workers, samples, steps = {workers}, {samples}, {steps}
    base = np.array([[1.0, -1.0], [-1.0, 1.0]])
    optimizer = kestrane.Optimizer.ogda(-0.01, 2)
    args = (base, optimizer, samples, steps, 0.0, 0.1, "max", "max_last")

    def best_of(repeats, study):
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            study()
            times.append(time.perf_counter() - start)
        return min(times)

    if __name__ == "__main__":
        if workers == 0:
            elapsed = best_of({repeats}, lambda: kestrane.scattered_exploration(*args))
        else:
            from dask.distributed import Client, LocalCluster
            import kestrane_dask
            with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                              dashboard_address=":0") as cluster, Client(cluster) as client:
                kestrane_dask.scattered_exploration(client, *args[:2], 1_000, *args[3:])
                elapsed = best_of({repeats}, lambda: kestrane_dask.scattered_exploration(client, *args))
        print(json.dumps({{"seconds": elapsed}}))
    """
)


def samples_per_second(workers: int, threads: int, samples: int) -> float:
    """0 workers: the local call on `threads` threads; else a cluster of single-threaded workers."""
    code = CHILD.format(workers=workers, samples=samples, steps=STEPS, repeats=REPEATS)
    env = dict(os.environ, KESTRANE_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True)
    return samples / json.loads(out.stdout.strip().splitlines()[-1])["seconds"]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=SAMPLES, help="samples per study (default %(default)s)")
    samples = parser.parse_args().samples
    print(f"scattered_exploration on a 2 x 2 base, {samples:,} samples of {STEPS:,} steps (OGDA, max_last)")
    setups = [(0, 1), (0, 2), (1, 1), (2, 1)]  # (workers, threads): the local call has no workers
    best = dict.fromkeys(setups, 0.0)
    for setup in setups + setups[::-1]:
        best[setup] = max(best[setup], samples_per_second(*setup, samples))
    local = {threads: best[(0, threads)] for threads in (1, 2)}
    cluster = {workers: best[(workers, 1)] for workers in (1, 2)}
    print(f"{'cores':>5} {'local call':>12} {'Dask workers':>13} {'overhead':>9}")
    for cores in (1, 2):
        overhead = local[cores] / cluster[cores] - 1.0
        print(f"{cores:>5} {local[cores]:>10,.0f}/s {cluster[cores]:>11,.0f}/s {overhead:>8.1%}")
    print(f"2 Dask workers over 1: {cluster[2] / cluster[1]:.2f}x (target 1.8x); "
          f"2 local threads over 1: {local[2] / local[1]:.2f}x")


if __name__ == "__main__":
    main()
