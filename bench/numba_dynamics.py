"""The dynamics as a Numba loop.

What a researcher writes when the NumPy loop is too slow: one `numba.njit`
function per dynamic with explicit loops over the entries, buffers allocated
once per run, and the same histories and convergence rule as kestrane. A
sweep is one `numba.njit(parallel=True)` loop whose `prange` runs over the
(game, step size) pairs, each pair keeping only its last step.

The three optimistic dynamics have both; the four baselines (gda, mwu,
extragradient, mirror_prox) have the sweep only, with a step size per player:
their sweep takes an (O, 2) stack of (eta_x, eta_y) rows, or O floats that
both players share.
"""

from __future__ import annotations

import numba
import numpy as np

THRESHOLD = 1e-8
EPS = np.finfo(np.float64).eps


@numba.njit(cache=True)
def _gradients(a, x, y, gx, gy):
    r, c = a.shape
    for j in range(c):
        gy[j] = 0.0
    for i in range(r):
        s = 0.0
        for j in range(c):
            s += a[i, j] * y[j]
            gy[j] += x[i] * a[i, j]
        gx[i] = s
    for j in range(c):
        gy[j] = -gy[j]
    return -gy.min() - gx.min()


@numba.njit(cache=True)
def _project(v, out):
    n = v.shape[0]
    u = np.sort(v)[::-1]
    s = 0.0
    theta = 0.0
    for k in range(n):
        s += u[k]
        t = (s - 1.0) / (k + 1)
        if u[k] > t:
            theta = t
    for i in range(n):
        d = v[i] - theta
        out[i] = d if d > 0.0 else 0.0


@numba.njit(cache=True)
def _ogda_player(g, hat, strategy, eta, diff):
    n = g.shape[0]
    for i in range(n):
        diff[i] = hat[i] - eta * g[i]
    _project(diff, hat)
    for i in range(n):
        diff[i] = hat[i] - eta * g[i]
    _project(diff, strategy)


@numba.njit(cache=True)
def _oomd_player(g, hat, strategy, eta, w):
    n = g.shape[0]
    m = -np.inf
    for i in range(n):
        w[i] = -eta * g[i]
        m = max(m, w[i])
    s = 0.0
    for i in range(n):
        w[i] = np.exp(w[i] - m)
        hat[i] = hat[i] * w[i] + EPS
        s += hat[i]
    t = 0.0
    for i in range(n):
        hat[i] /= s
        strategy[i] = hat[i] * w[i]
        t += strategy[i]
    for i in range(n):
        strategy[i] /= t


@numba.njit(cache=True)
def _oftrl_player(g, total, strategy, eta):
    n = g.shape[0]
    m = -np.inf
    for i in range(n):
        total[i] += g[i]
        strategy[i] = -eta * (total[i] + g[i])
        m = max(m, strategy[i])
    s = 0.0
    for i in range(n):
        strategy[i] = np.exp(strategy[i] - m)
        s += strategy[i]
    for i in range(n):
        strategy[i] /= s


@numba.njit(cache=True)
def _run(kind, a, eta, num_steps):
    r, c = a.shape
    x, y = np.full(r, 1.0 / r), np.full(c, 1.0 / c)
    if kind == 2:
        u, v = np.zeros(r), np.zeros(c)
    else:
        u, v = np.full(r, 1.0 / r), np.full(c, 1.0 / c)
    gx, gy = np.empty(r), np.empty(c)
    bx, by = np.empty(r), np.empty(c)
    xs, ys, gaps = np.zeros((num_steps, r)), np.zeros((num_steps, c)), np.zeros(num_steps)
    for k in range(num_steps):
        xs[k] = x
        ys[k] = y
        gap = _gradients(a, x, y, gx, gy)
        gaps[k] = gap
        if kind == 0:
            _ogda_player(gx, u, x, eta, bx)
            _ogda_player(gy, v, y, eta, by)
        elif kind == 1:
            _oomd_player(gx, u, x, eta, bx)
            _oomd_player(gy, v, y, eta, by)
        else:
            _oftrl_player(gx, u, x, eta)
            _oftrl_player(gy, v, y, eta)
        if gap < THRESHOLD:
            for j in range(k + 1, num_steps):
                xs[j] = xs[k]
                ys[j] = ys[k]
                gaps[j] = gap
            break
    return xs, ys, gaps


KINDS = {"ogda": 0, "omwuoomd": 1, "omwuoftrl": 2}


def run_until_convergence(kind: str, a: np.ndarray, eta: float, num_steps: int):
    """Histories of x, y and the gap, num_steps rows, filled after convergence."""
    return _run(KINDS[kind], np.ascontiguousarray(a, dtype=np.float64), float(eta), int(num_steps))


@numba.njit(parallel=True, cache=True)
def _sweep(kind, games, etas, max_steps, tol):
    count, r, c = games.shape
    num_etas = etas.shape[0]
    steps = np.zeros((count, num_etas), np.int64)
    converged = np.zeros((count, num_etas), np.bool_)
    last_gap = np.full((count, num_etas), np.nan)
    last_x = np.empty((count, num_etas, r))
    last_y = np.empty((count, num_etas, c))
    for p in numba.prange(count * num_etas):
        g, o = p // num_etas, p % num_etas
        a, eta = games[g], etas[o]
        x, y = np.full(r, 1.0 / r), np.full(c, 1.0 / c)
        if kind == 2:
            u, v = np.zeros(r), np.zeros(c)
        else:
            u, v = np.full(r, 1.0 / r), np.full(c, 1.0 / c)
        gx, gy = np.empty(r), np.empty(c)
        bx, by = np.empty(r), np.empty(c)
        for k in range(max_steps):
            gap = _gradients(a, x, y, gx, gy)
            # The last step, converged or the budget's: its gap and the pair it began with.
            if gap < tol or k == max_steps - 1:
                steps[g, o] = k + 1
                converged[g, o] = gap < tol
                last_gap[g, o] = gap
                last_x[g, o] = x
                last_y[g, o] = y
                break
            if kind == 0:
                _ogda_player(gx, u, x, eta, bx)
                _ogda_player(gy, v, y, eta, by)
            elif kind == 1:
                _oomd_player(gx, u, x, eta, bx)
                _oomd_player(gy, v, y, eta, by)
            else:
                _oftrl_player(gx, u, x, eta)
                _oftrl_player(gy, v, y, eta)
    return steps, converged, last_gap, last_x, last_y


GDA, MWU, EXTRAGRADIENT, MIRROR_PROX = 0, 1, 2, 3
BASELINES = {"gda": GDA, "mwu": MWU, "extragradient": EXTRAGRADIENT, "mirror_prox": MIRROR_PROX}


@numba.njit(cache=True)
def _projected_step(v, d, eta, diff, out):
    """out := Π(v - eta d)."""
    for i in range(v.shape[0]):
        diff[i] = v[i] - eta * d[i]
    _project(diff, out)


@numba.njit(cache=True)
def _multiplicative_step(v, d, eta, out):
    """out := N(v ⊙ exp(u - max u)), u = -eta d."""
    n = v.shape[0]
    m = -np.inf
    for i in range(n):
        out[i] = -eta * d[i]
        m = max(m, out[i])
    s = 0.0
    for i in range(n):
        out[i] = v[i] * np.exp(out[i] - m)
        s += out[i]
    for i in range(n):
        out[i] /= s


@numba.njit(cache=True)
def _move(kind, v, d, eta, diff, out):
    """The baseline's move from v along -d: projected for gda and extragradient,
    multiplicative for mwu and mirror_prox."""
    if kind == GDA or kind == EXTRAGRADIENT:
        _projected_step(v, d, eta, diff, out)
    else:
        _multiplicative_step(v, d, eta, out)


@numba.njit(parallel=True, cache=True)
def _baseline_sweep(kind, games, etas, max_steps, tol):
    count, r, c = games.shape
    num_etas = etas.shape[0]
    extra = kind == EXTRAGRADIENT or kind == MIRROR_PROX
    steps = np.zeros((count, num_etas), np.int64)
    converged = np.zeros((count, num_etas), np.bool_)
    last_gap = np.full((count, num_etas), np.nan)
    last_x = np.empty((count, num_etas, r))
    last_y = np.empty((count, num_etas, c))
    for p in numba.prange(count * num_etas):
        g, o = p // num_etas, p % num_etas
        a, eta_x, eta_y = games[g], etas[o, 0], etas[o, 1]
        x, y = np.full(r, 1.0 / r), np.full(c, 1.0 / c)
        x_next, y_next = np.empty(r), np.empty(c)
        x_half, y_half = np.empty(r), np.empty(c)
        gx, gy = np.empty(r), np.empty(c)
        bx, by = np.empty(r), np.empty(c)
        for k in range(max_steps):
            gap = _gradients(a, x, y, gx, gy)
            # The last step, converged or the budget's: its gap and the pair it began with.
            if gap < tol or k == max_steps - 1:
                steps[g, o] = k + 1
                converged[g, o] = gap < tol
                last_gap[g, o] = gap
                last_x[g, o] = x
                last_y[g, o] = y
                break
            if extra:
                # The half point, then its gradients in place of the pair's.
                _move(kind, x, gx, eta_x, bx, x_half)
                _move(kind, y, gy, eta_y, by, y_half)
                _gradients(a, x_half, y_half, gx, gy)
            _move(kind, x, gx, eta_x, bx, x_next)
            _move(kind, y, gy, eta_y, by, y_next)
            x, x_next = x_next, x
            y, y_next = y_next, y
    return steps, converged, last_gap, last_x, last_y


def sweep_summaries(games: np.ndarray, kind: str, etas: np.ndarray, max_steps: int, tol: float = THRESHOLD):
    """Every game of a (G, r, c) stack with every step size, the pairs spread over
    Numba's threads: steps (G, O), converged, last gap, last x (G, O, r), last y (G, O, c)."""
    if kind in BASELINES:
        etas = np.asarray(etas, dtype=np.float64)
        pairs = np.stack([etas, etas], axis=1) if etas.ndim == 1 else etas
        return _baseline_sweep(BASELINES[kind], np.ascontiguousarray(games, dtype=np.float64),
                               np.ascontiguousarray(pairs), int(max_steps), float(tol))
    return _sweep(KINDS[kind], np.ascontiguousarray(games, dtype=np.float64),
                  np.ascontiguousarray(etas, dtype=np.float64), int(max_steps), float(tol))
