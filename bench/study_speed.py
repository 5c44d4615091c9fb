"""Throughput and peak memory of scattered_exploration, against batched JAX and NumPy studies.

Each measurement runs in a fresh child process, so that the worker count
(KESTRANE_NUM_THREADS) and the peak resident memory (VmHWM) belong to that
measurement alone. Every study runs 1,000 steps per sample with a positive
step size, perturbs the base by entries of magnitude below 0.1 with random
signs, and reduces each run to "max_last". The peers advance all perturbed
games in lockstep, vectorised over the sample axis, and freeze each game once
it converges: `jit(vmap(...))` of one game's `lax.scan` in JAX, `einsum` over
(samples, r, c) stacks in NumPy. The JAX study is compiled before it is timed
and uses the threads XLA picks; kestrane's pool is started by a short study
before the timed one. The last column is kestrane with 2 workers
over the fastest peer (above 1 means kestrane is faster).

On a shared machine single figures move a lot; `--rounds N` measures every
row N times, each round timing all implementations one after the other, and
prints the median of each figure and of each round's ratio.

    python bench/study_speed.py [--rounds N]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap

import jax_dynamics
import numpy_batched
import peer_check

HERE = os.path.dirname(os.path.abspath(__file__))
STEPS = 1_000
OUTER = 0.1

CHILD = textwrap.dedent(
    """
    import json, sys, time
    import numpy as np
    sys.path.insert(0, {here!r})
    n, kind, eta, samples, steps, outer, which = {n}, {kind!r}, {eta}, {samples}, {steps}, {outer}, {which!r}
    base = np.random.default_rng(n).uniform(-1.0, 1.0, size=(n, n))
    if which == "kestrane":
        import kestrane
        opt = getattr(kestrane.Optimizer, kind)(eta, n)
        # A short study first starts the worker pool and touches the workers'
        # memory, as the peers are compiled before they are timed.
        kestrane.scattered_exploration(base, opt, 256, steps, 0.0, outer, "max", "max_last")
        start = time.perf_counter()
        out = kestrane.scattered_exploration(base, opt, samples, steps, 0.0, outer, "max", "max_last")
        elapsed = time.perf_counter() - start
        assert out.metrics.shape == (samples,)
    else:
        import peer_check
        peer = __import__({{"jax": "jax_dynamics", "numpy": "numpy_batched"}}[which])
        rng = np.random.default_rng()
        peer.max_last_metrics(peer_check.perturbed_games(base, samples, outer, rng), kind, eta, steps)
        start = time.perf_counter()
        games = peer_check.perturbed_games(base, samples, outer, rng)
        metrics = peer.max_last_metrics(games, kind, eta, steps)
        elapsed = time.perf_counter() - start
        assert metrics.shape == (samples,)
    # VmHWM belongs to this process image alone; ru_maxrss would carry the
    # parent's peak over the fork that started this child.
    with open("/proc/self/status") as status:
        peak_kib = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    print(json.dumps({{"seconds": elapsed, "peak_mib": peak_kib / 1024}}))
    """
)


def measure(n: int, kind: str, eta: float, samples: int, which: str, threads: int = 2) -> dict:
    code = CHILD.format(here=HERE, n=n, kind=kind, eta=eta, samples=samples, steps=STEPS, outer=OUTER,
                        which=which)
    env = dict(os.environ, KESTRANE_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


ROWS = (  # base size, dynamic, eta, kestrane's samples, the peers' samples
    (2, "omwuoomd", 0.1, 100_000, 4_000),
    (2, "ogda", 0.1, 100_000, 4_000),
    (2, "omwuoftrl", 0.1, 100_000, 4_000),
    (10, "omwuoftrl", 0.05, 20_000, 2_000),
    (10, "ogda", 0.05, 20_000, 2_000),
    (10, "omwuoomd", 0.05, 20_000, 2_000),
)


def measure_row(n: int, kind: str, eta: float, samples: int, peer_samples: int) -> dict[str, float]:
    """One round of a row: samples per second of every implementation."""
    rates = {
        "one": samples / measure(n, kind, eta, samples, "kestrane", 1)["seconds"],
        "two": samples / measure(n, kind, eta, samples, "kestrane", 2)["seconds"],
    }
    for peer in ("jax", "numpy"):
        rates[peer] = peer_samples / measure(n, kind, eta, peer_samples, peer)["seconds"]
    return rates


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=1, help="rounds per row; medians are printed")
    rounds = max(1, parser.parse_args().rounds)
    peer_check.check_all({}, {"jax": jax_dynamics.max_last_metrics, "numpy": numpy_batched.max_last_metrics})
    print("peers checked: same max_last metrics as kestrane's own runs on small cases")
    print(f"samples per second, {STEPS:,} steps per run, max_last" + (f", medians of {rounds} rounds" if rounds > 1 else ""))
    print(f"{'base':>8} {'dynamic':>10} {'eta':>5} {'1 worker':>9} {'2 workers':>10} {'scaling':>8} "
          f"{'jax vmap':>9} {'numpy':>8} {'vs fastest':>11}")
    for n, kind, eta, samples, peer_samples in ROWS:
        measured = [measure_row(n, kind, eta, samples, peer_samples) for _ in range(rounds)]
        median = {key: statistics.median(r[key] for r in measured) for key in measured[0]}
        ratio = statistics.median(r["two"] / max(r["jax"], r["numpy"]) for r in measured)
        scaling = statistics.median(r["two"] / r["one"] for r in measured)
        fastest = "jax" if median["jax"] >= median["numpy"] else "numpy"
        print(f"{n:>3} x {n:<3} {kind:>10} {eta:>5} {median['one']:>9.0f} {median['two']:>10.0f} {scaling:>7.2f}x "
              f"{median['jax']:>9.0f} {median['numpy']:>8.0f} {ratio:>6.2f}x ({fastest})")
    print()
    print("peak resident memory of one study, 2 x 2 base, OGDA, 1,000 steps per run")
    for samples in (10_000, 100_000):
        peak = measure(2, "ogda", -0.01, samples, "kestrane")["peak_mib"]
        print(f"{samples:>8} samples: {peak:8.1f} MiB")


if __name__ == "__main__":
    main()
