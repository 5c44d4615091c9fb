"""Speed of kestrane_lab: its seeded studies against kestrane's own, its sweeps against JAX and Numba sweeps.

Everything is timed in this one process, in rounds: every round times each
implementation of a row once, in an order that turns from round to round, so
that a change in the machine's load reaches all of them alike, and after a
pause in which the threads of the call before have gone to sleep. Each ratio is
the median of the rounds' ratios; the times printed are the best of the rounds.

- Studies: lab.scattered and kestrane.scattered_exploration on the same work
  (base, optimizer, samples, steps, radii, "max" norm, the "max_last" metric).
  The column is lab's time over kestrane's (at most 1.1 is the target).
- Sweeps: lab.sweep of 64 games x 8 step sizes with record="none", against a
  JAX `jit(vmap(vmap(while_loop)))` over games and step sizes (float64) and a
  Numba `prange` loop over the pairs, each returning steps, converged, last
  gap, x and y per pair and checked against lab.sweep first. The budget and
  step sizes leave a mix of runs that converge early, late and not at all
  (printed per row). The column is the fastest peer's time over lab's (at
  least 4 is the target). JAX and Numba are compiled before they are timed,
  and each implementation makes one untimed call first. The optimistic
  dynamics run kestrane.Optimizer objects, the baselines (gda, mwu,
  extragradient, mirror_prox) kestrane_lab's dynamics with budgets and step
  sizes of their own.

    python bench/lab_speed.py [--rounds N] [--only NAME[,NAME...]]

--only keeps the rows of the named tables ("studies", "sweeps") and dynamics,
e.g. --only sweeps,gda,mwu; with no table named both run, with no dynamic all.
"""

from __future__ import annotations

import argparse
import statistics
import time

import numpy as np

import jax_dynamics
import kestrane
import kestrane_lab as lab
import numba_dynamics
import peer_check

KINDS = peer_check.KINDS
BASELINES = peer_check.BASELINES
TABLES = ("studies", "sweeps")
OUTER = 0.1
SEED = 2024
STUDY_ROWS = (  # base size, step size, samples, steps per run
    (2, 0.1, 40_000, 1_000),
    (10, 0.05, 4_000, 1_000),
)
SWEEP_GAMES = 64
SWEEP_ROWS = (  # game size, step sizes, budget
    (2, np.geomspace(0.01, 0.5, 8), 2_000),
    (10, np.geomspace(0.05, 1.0, 8), 10_000),
)
# The same games. gda and mwu converge in the last iterate only on games with a pure
# equilibrium: on 2 x 2 games about half of the pairs, on these 10 x 10 games none,
# so those rows run every pair to the budget.
BASELINE_SWEEP_ROWS = (  # game size, step sizes, budget
    (2, np.geomspace(0.05, 1.0, 8), 2_000),
    (10, np.geomspace(0.05, 1.0, 8), 10_000),
)
PEERS = {"jax": jax_dynamics.sweep_summaries, "numba": numba_dynamics.sweep_summaries}


# A pause before every timed call. Numba's OpenMP threads keep spinning for a
# few milliseconds after a parallel loop ends; a call timed within that time
# shares the processors with them, and ran at half speed or worse (a 2 x 2
# mirror-descent sweep: lab 6.4 ms instead of 3.5, JAX 22 ms instead of 14.5).
SETTLE_SECONDS = 0.05


def seconds(call) -> float:
    time.sleep(SETTLE_SECONDS)
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def interleaved(calls: dict, rounds: int) -> list[dict[str, float]]:
    """`rounds` rounds, each timing every call once; the order turns each round."""
    names = list(calls)
    measured = []
    for k in range(rounds):
        order = names[k % len(names):] + names[:k % len(names)]
        measured.append({name: seconds(calls[name]) for name in order})
    return measured


def study_rows(rounds: int, kinds: tuple[str, ...]) -> None:
    print(f"lab.scattered over kestrane.scattered_exploration: same work, max_last, radii [0, {OUTER})")
    print(f"{'base':>9} {'dynamic':>10} {'eta':>5} {'samples':>8} {'steps':>6} "
          f"{'kestrane s':>11} {'lab s':>8} {'lab / kestrane':>15}")
    for n, eta, samples, steps in STUDY_ROWS:
        base = np.random.default_rng(n).uniform(-1.0, 1.0, size=(n, n))
        for kind in kinds:
            opt = getattr(kestrane.Optimizer, kind)(eta, n)
            calls = {
                "kestrane": lambda: kestrane.scattered_exploration(base, opt, samples, steps, 0.0, OUTER, "max",
                                                                   "max_last"),
                "lab": lambda: lab.scattered(base, opt, samples, steps, 0.0, OUTER, norm="max", seed=SEED,
                                             metrics=("max_last",)),
            }
            for call in calls.values():  # starts the pool and touches the workers' memory
                call()
            measured = interleaved(calls, rounds)
            ratio = statistics.median(r["lab"] / r["kestrane"] for r in measured)
            best = {name: min(r[name] for r in measured) for name in calls}
            print(f"{n:>4} x {n:<3} {kind:>10} {eta:>5} {samples:>8,} {steps:>6,} "
                  f"{best['kestrane']:>11.3f} {best['lab']:>8.3f} {ratio:>14.2f}x", flush=True)


def mix(steps: np.ndarray, converged: np.ndarray) -> str:
    """How the pairs of a sweep ended: converged or not, and when."""
    done = steps[converged]
    spread = f", steps {done.min()}-{int(np.median(done))}-{done.max()}" if done.size else ""
    return f"{int(converged.sum())}/{converged.size} converged{spread}"


def sweep_rows(rounds: int, kinds: tuple[str, ...]) -> None:
    print(f"lab.sweep of {SWEEP_GAMES} games x 8 step sizes, record='none', against the fastest peer")
    print(f"{'game':>9} {'dynamic':>13} {'budget':>6} {'lab s':>8} {'jax s':>8} {'numba s':>8} "
          f"{'peer / lab':>13}  pairs (min-median-max steps of the converged)")
    rows = [(n, etas, budget, kind) for table, family in ((SWEEP_ROWS, KINDS), (BASELINE_SWEEP_ROWS, BASELINES))
            for n, etas, budget in table for kind in family if kind in kinds]
    for n, etas, budget, kind in rows:
        games = np.random.default_rng(100 + n).uniform(-1.0, 1.0, size=(SWEEP_GAMES, n, n))
        optimizers = peer_check.sweep_dynamics(kind, etas, n)
        calls = {"lab": lambda: lab.sweep(games, optimizers, max_steps=budget, record="none")}
        calls |= {name: (lambda peer=peer: peer(games, kind, etas, budget)) for name, peer in PEERS.items()}
        ours = lab.sweep(games, optimizers, max_steps=budget, record="none")
        for name, peer in PEERS.items():  # compiles, and checks the peer on this very sweep
            taken, converged = peer(games, kind, etas, budget)[:2]
            assert np.array_equal(taken, ours.steps) and np.array_equal(converged, ours.converged), name
        measured = interleaved(calls, rounds)
        ratio = statistics.median(min(r[p] for p in PEERS) / r["lab"] for r in measured)
        best = {name: min(r[name] for r in measured) for name in calls}
        fastest = min(PEERS, key=best.get)
        print(f"{n:>4} x {n:<3} {kind:>13} {budget:>6,} {best['lab']:>8.3f} {best['jax']:>8.3f} "
              f"{best['numba']:>8.3f} {ratio:>6.2f}x ({fastest})  {mix(ours.steps, ours.converged)}",
              flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5, help="rounds per row; medians of the ratios are printed")
    parser.add_argument("--only", default="", metavar="NAME[,NAME...]",
                        help=f"tables ({', '.join(TABLES)}) and dynamics ({', '.join(peer_check.SWEEP_KINDS)}) "
                             "whose rows run; all by default")
    args = parser.parse_args()
    rounds = max(1, args.rounds)
    names = [name for name in args.only.split(",") if name]
    unknown = [name for name in names if name not in TABLES + peer_check.SWEEP_KINDS]
    if unknown:
        parser.error(f"--only: unknown {', '.join(map(repr, unknown))}")
    tables = tuple(name for name in names if name in TABLES) or TABLES
    kinds = tuple(name for name in names if name in peer_check.SWEEP_KINDS) or peer_check.SWEEP_KINDS
    if "sweeps" in tables:
        peer_check.check_all({}, {}, PEERS, kinds)
        print("sweep peers checked: same steps and flags as lab.sweep, and its values to 1e-9, on small cases")
    studied = tuple(kind for kind in kinds if kind in KINDS)  # the studies run the optimistic dynamics only
    if "studies" in tables and studied:
        study_rows(rounds, studied)
        print()
    if "sweeps" in tables:
        sweep_rows(rounds, kinds)


if __name__ == "__main__":
    main()
