"""A study written in NumPy over the sample axis.

Every perturbed game of a study advances in lockstep: the state is a stack of
(samples, r) and (samples, c) arrays over a (samples, r, c) stack of games, the
products are `einsum`s, and the projection sorts along the last axis. A game
that has converged drops out of the stack (it is frozen), and each game is
reduced to the "max_last" metric on the way, so no history is kept.
"""

from __future__ import annotations

import numpy as np

THRESHOLD = 1e-8
EPS = np.finfo(np.float64).eps


def project_rows(v: np.ndarray) -> np.ndarray:
    """Projection of every row of v onto the probability simplex."""
    n = v.shape[1]
    u = -np.sort(-v, axis=1)
    css = np.cumsum(u, axis=1) - 1.0
    passing = u > css / np.arange(1, n + 1)
    rho = n - 1 - np.argmax(passing[:, ::-1], axis=1)
    theta = css[np.arange(v.shape[0]), rho] / (rho + 1)
    return np.maximum(v - theta[:, None], 0.0)


def _normalised(w: np.ndarray) -> np.ndarray:
    return w / w.sum(axis=1, keepdims=True)


def _weights(u: np.ndarray) -> np.ndarray:
    return np.exp(u - u.max(axis=1, keepdims=True))


def ogda_step(a, x, y, state, eta):
    x_hat, y_hat = state
    gx, gy = np.einsum("sij,sj->si", a, y), -np.einsum("sij,si->sj", a, x)
    gap = -gy.min(axis=1) - gx.min(axis=1)
    x_hat = project_rows(x_hat - eta * gx)
    y_hat = project_rows(y_hat - eta * gy)
    return project_rows(x_hat - eta * gx), project_rows(y_hat - eta * gy), (x_hat, y_hat), gap


def omwu_oomd_step(a, x, y, state, eta):
    x_hat, y_hat = state
    gx, gy = np.einsum("sij,sj->si", a, y), -np.einsum("sij,si->sj", a, x)
    gap = -gy.min(axis=1) - gx.min(axis=1)
    wx, wy = _weights(-eta * gx), _weights(-eta * gy)
    x_hat = _normalised(x_hat * wx + EPS)
    y_hat = _normalised(y_hat * wy + EPS)
    return _normalised(x_hat * wx), _normalised(y_hat * wy), (x_hat, y_hat), gap


def omwu_oftrl_step(a, x, y, state, eta):
    sx, sy = state
    gx, gy = np.einsum("sij,sj->si", a, y), -np.einsum("sij,si->sj", a, x)
    gap = -gy.min(axis=1) - gx.min(axis=1)
    sx, sy = sx + gx, sy + gy
    x = _normalised(_weights(-eta * (sx + gx)))
    y = _normalised(_weights(-eta * (sy + gy)))
    return x, y, (sx, sy), gap


STEPS = {"ogda": ogda_step, "omwuoomd": omwu_oomd_step, "omwuoftrl": omwu_oftrl_step}


def max_last_metrics(games: np.ndarray, kind: str, eta: float, num_steps: int, cutoff: float = 0.1):
    """"max_last" of every game of a (samples, r, c) stack, all games in lockstep."""
    samples, r, c = games.shape
    step = STEPS[kind]
    start = int(num_steps * (1.0 - cutoff))
    x, y = np.full((samples, r), 1.0 / r), np.full((samples, c), 1.0 / c)
    if kind == "omwuoftrl":
        state = (np.zeros((samples, r)), np.zeros((samples, c)))
    else:
        state = (np.full((samples, r), 1.0 / r), np.full((samples, c), 1.0 / c))
    tail_max = np.full(samples, -np.inf)
    live = np.arange(samples)  # games not yet converged
    a = games
    for k in range(num_steps):
        x, y, state, gap = step(a, x, y, state, eta)
        converged = gap < THRESHOLD
        if k >= start:
            tail_max[live] = np.fmax(tail_max[live], gap)
        elif start < num_steps:
            # A converged game's gap repeats to the end, so it is in the tail.
            tail_max[live[converged]] = np.fmax(tail_max[live[converged]], gap[converged])
        if converged.any():
            keep = ~converged
            live, a, x, y = live[keep], a[keep], x[keep], y[keep]
            state = (state[0][keep], state[1][keep])
            if live.size == 0:
                break
    return tail_max
