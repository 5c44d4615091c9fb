"""Nanoseconds per step of one run: kestrane against a NumPy loop, a Numba loop and a jitted JAX scan.

No run converges, so every step of the budget is paid. Every implementation
records the same three histories and is timed in the same process, one after
the other, on the same game, in rounds that time each implementation once;
each figure is the best of its rounds, and JAX and Numba are compiled before
they are timed. The last column is kestrane's speed over the fastest peer of
the row (above 1 means kestrane is faster).

The multiplicative-weights dynamics cost more per step once their strategies
collapse onto a few actions (entries near zero, exponents far below the
largest), so their rows are measured in two regimes:

- spread: a small positive step size on a game whose only equilibrium is
  fully mixed, away from the uniform start, so the strategies stay inside the
  simplex (every entry of every step is checked to stay above 1e-4) and the
  run approaches the equilibrium without reaching a gap below 1e-8;
- peaked: a negative step size on a random game, which walks away from
  equilibrium to the boundary, so the strategies become sharply peaked.

OGDA's cost does not depend on where its strategies are; it is measured in
the peaked regime only. After the table, kestrane's peaked-over-spread cost
of each multiplicative-weights dynamic is printed. It is timed apart from the
table, in rounds that run the spread and the peaked game in turns, so that a
slow stretch of the machine during one row of the table cannot pass for a
cost of the regime.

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

ROUNDS = 9
# The step size of each regime, and the smallest strategy entry a spread run may reach.
ETAS = {"spread": 0.01, "peaked": -0.05}
SPREAD_FLOOR = 1e-4
KINDS = peer_check.KINDS
PEERS = {
    "numpy": numpy_dynamics.run_until_convergence,
    "numba": numba_dynamics.run_until_convergence,
    "jax": jax_dynamics.run_until_convergence,
}


def converges(kind: str, a: np.ndarray, eta: float, steps: int) -> bool:
    return bool(peer_check.kestrane_run(kind, a, eta, steps)[2].min() < 1e-8)


def peaked_game(n: int, steps: int) -> np.ndarray:
    """A random n x n game on which no dynamic reaches a gap below 1e-8.

    A negative step size drives the strategies to the boundary; a game with a
    pure saddle point would converge there, so such games are passed over.
    """
    for seed in range(1000):
        a = np.random.default_rng(seed).uniform(-1.0, 1.0, size=(n, n))
        if not any(converges(kind, a, ETAS["peaked"], steps) for kind in KINDS):
            return a
    raise RuntimeError(f"no {n} x {n} game without convergence found")


def interior_game(n: int, seed: int = 1) -> np.ndarray:
    """A random n x n game whose equilibrium (x*, y*) is a given fully mixed pair.

    From B uniform in [-1, 1], A = B - (B y*) 1ᵀ - 1 (Bᵀ x*)ᵀ makes A y* and
    Aᵀ x* constant vectors, so each player is indifferent among all actions
    against the other's x* or y*: (x*, y*) is an equilibrium in the interior.
    """
    rng = np.random.default_rng(seed)
    b = rng.uniform(-1.0, 1.0, size=(n, n))
    x_star, y_star = rng.dirichlet(np.full(n, 5.0)), rng.dirichlet(np.full(n, 5.0))
    a = b - (b @ y_star)[:, None] - (b.T @ x_star)[None, :]
    return a / np.abs(a).max()


def check_regime(regime: str, kind: str, a: np.ndarray, steps: int) -> None:
    """The spread regime must stay spread, and no regime may converge."""
    xs, ys, gaps = peer_check.kestrane_run(kind, a, ETAS[regime], steps)
    assert gaps.min() >= 1e-8, f"the {regime} {kind} run converged"
    if regime == "spread":
        lowest = min(xs.min(), ys.min())
        assert lowest > SPREAD_FLOOR, f"the spread {kind} run reached an entry of {lowest:.3g}"


def ns_per_step(run, kind: str, a: np.ndarray, eta: float, steps: int) -> float:
    start = time.perf_counter_ns()
    gaps = run(kind, a, eta, steps)[2]
    elapsed = time.perf_counter_ns() - start
    assert gaps.min() >= 1e-8, "the benchmark game converged"
    return elapsed / steps


def regime_ratio(kind: str, games: dict[str, np.ndarray], steps: int) -> float:
    """kestrane's peaked cost over its spread cost, the two timed in turns."""
    best = dict.fromkeys(ETAS, float("inf"))
    for _ in range(ROUNDS):
        for regime, eta in ETAS.items():
            best[regime] = min(best[regime], ns_per_step(peer_check.kestrane_run, kind, games[regime], eta, steps))
    return best["peaked"] / best["spread"]


def main() -> None:
    peer_check.check_all(PEERS, {})
    print("peers checked: same histories as kestrane on small cases")
    header = f"{'game':>9} {'dynamic':>10} {'regime':>7} {'kestrane':>10}" + "".join(f"{p:>10}" for p in PEERS)
    print(header + f" {'vs fastest':>11}   (ns per step, best of {ROUNDS} rounds)")
    regime_ratios = {}
    # Budgets: kestrane, the NumPy loop, the compiled peers.
    for n, budgets in ((2, (1_000_000, 5_000, 200_000)), (20, (200_000, 2_000, 50_000)),
                       (300, (2_000, 200, 500))):
        games = {"peaked": peaked_game(n, 20_000 if n < 100 else 1_000), "spread": interior_game(n)}
        for kind in KINDS:
            for regime in ("peaked",) if kind == "ogda" else ("spread", "peaked"):
                a, eta = games[regime], ETAS[regime]
                check_regime(regime, kind, a, budgets[0])
                for name in ("numba", "jax"):
                    PEERS[name](kind, a, eta, budgets[2])  # compile for these shapes and budget
                # Every round times each implementation once, so that a change in
                # the machine's load between rounds reaches all of them alike.
                best = dict.fromkeys(("kestrane", *PEERS), float("inf"))
                for _ in range(ROUNDS):
                    best["kestrane"] = min(best["kestrane"],
                                           ns_per_step(peer_check.kestrane_run, kind, a, eta, budgets[0]))
                    for name, run in PEERS.items():
                        steps = budgets[1] if name == "numpy" else budgets[2]
                        best[name] = min(best[name], ns_per_step(run, kind, a, eta, steps))
                fastest = min(PEERS, key=best.get)
                cells = "".join(f"{best[p]:>10.1f}" for p in PEERS)
                print(f"{n:>4} x {n:<3} {kind:>10} {regime:>7} {best['kestrane']:>10.1f}{cells} "
                      f"{best[fastest] / best['kestrane']:>6.2f}x ({fastest})", flush=True)
            if kind != "ogda":
                regime_ratios[n, kind] = regime_ratio(kind, games, budgets[0])
    print(f"kestrane's peaked cost over its spread cost (best of {ROUNDS} rounds of both in turns):")
    for (n, kind), ratio in regime_ratios.items():
        print(f"{n:>4} x {n:<3} {kind:>10} {ratio:>6.2f}")


if __name__ == "__main__":
    main()
