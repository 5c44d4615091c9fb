"""Nanoseconds per step of one run: kestrane against a NumPy loop, a Numba loop and a jitted JAX scan.

Every run uses a negative step size, which walks away from equilibrium, so no
run converges and every step of the budget is paid. Every implementation
records the same three histories and is timed in the same process, one after
the other, on the same game, in rounds that time each implementation once;
each figure is the best of its rounds, and JAX and Numba are compiled before
they are timed. The last column is
kestrane's speed over the fastest peer of the row (above 1 means kestrane is
faster).

    python bench/step_speed.py
"""

from __future__ import annotations

import time

import numpy as np

import jax_dynamics
import kestrane
import numba_dynamics
import numpy_dynamics
import peer_check

ETA = -0.01
ROUNDS = 5
KINDS = peer_check.KINDS
PEERS = {
    "numpy": numpy_dynamics.run_until_convergence,
    "numba": numba_dynamics.run_until_convergence,
    "jax": jax_dynamics.run_until_convergence,
}


def converges(kind: str, a: np.ndarray, steps: int) -> bool:
    return bool(peer_check.kestrane_run(kind, a, ETA, steps)[2].min() < 1e-8)


def game(n: int) -> np.ndarray:
    """A random n x n game on which no dynamic reaches a gap below 1e-8.

    A negative step size drives the strategies to the boundary; a game with a
    pure saddle point would converge there, so such games are passed over.
    """
    for seed in range(1000):
        a = np.random.default_rng(seed).uniform(-1.0, 1.0, size=(n, n))
        if not any(converges(kind, a, 20_000 if n < 100 else 1_000) for kind in KINDS):
            return a
    raise RuntimeError(f"no {n} x {n} game without convergence found")


def ns_per_step(run, kind: str, a: np.ndarray, steps: int) -> float:
    start = time.perf_counter_ns()
    gaps = run(kind, a, ETA, steps)[2]
    elapsed = time.perf_counter_ns() - start
    assert gaps.min() >= 1e-8, "the benchmark game converged"
    return elapsed / steps


def main() -> None:
    peer_check.check_all(PEERS, {})
    print("peers checked: same histories as kestrane on small cases")
    header = f"{'game':>9} {'dynamic':>10} {'kestrane':>10}" + "".join(f"{p:>10}" for p in PEERS)
    print(header + f" {'vs fastest':>11}   (ns per step, best of {ROUNDS} rounds)")
    # Budgets: kestrane, the NumPy loop, the compiled peers.
    for n, budgets in ((2, (1_000_000, 5_000, 200_000)), (20, (200_000, 2_000, 50_000)),
                       (300, (2_000, 200, 500))):
        a = game(n)
        for kind in KINDS:
            for name in ("numba", "jax"):
                PEERS[name](kind, a, ETA, budgets[2])  # compile for these shapes and budget
            # Every round times each implementation once, so that a change in
            # the machine's load between rounds reaches all of them alike.
            best = dict.fromkeys(("kestrane", *PEERS), float("inf"))
            for _ in range(ROUNDS):
                best["kestrane"] = min(best["kestrane"],
                                       ns_per_step(peer_check.kestrane_run, kind, a, budgets[0]))
                for name, run in PEERS.items():
                    steps = budgets[1] if name == "numpy" else budgets[2]
                    best[name] = min(best[name], ns_per_step(run, kind, a, steps))
            fastest = min(PEERS, key=best.get)
            cells = "".join(f"{best[p]:>10.1f}" for p in PEERS)
            print(f"{n:>4} x {n:<3} {kind:>10} {best['kestrane']:>10.1f}{cells} "
                  f"{best[fastest] / best['kestrane']:>6.2f}x ({fastest})", flush=True)


if __name__ == "__main__":
    main()
