"""The three optimistic dynamics written directly in NumPy.

This is the loop a researcher would write without kestrane, and one of the
peers that bench/step_speed.py measures kestrane against. It follows the same update rules and
the same convergence rule (stop once the duality gap falls below 1e-8).
"""

from __future__ import annotations

import numpy as np

THRESHOLD = 1e-8
EPS = np.finfo(np.float64).eps


def project_onto_simplex(v: np.ndarray, radius: float = 1.0) -> np.ndarray:
    """Euclidean projection onto {w >= 0, sum w = radius} by sorting."""
    u = np.sort(v)[::-1]
    css = np.cumsum(u) - radius
    k = np.arange(1, v.size + 1)
    passing = u > css / k
    rho = np.nonzero(passing)[0][-1]
    theta = css[rho] / (rho + 1)
    return np.maximum(v - theta, 0.0)


def duality_gap(a: np.ndarray, x: np.ndarray, y: np.ndarray) -> float:
    return float(np.max(a.T @ x) - np.min(a @ y))


def ogda_step(a, x, y, state, eta):
    x_hat, y_hat = state
    gx, gy = a @ y, -(a.T @ x)
    gap = float(-gy.min() - gx.min())
    x_hat = project_onto_simplex(x_hat - eta * gx)
    y_hat = project_onto_simplex(y_hat - eta * gy)
    x = project_onto_simplex(x_hat - eta * gx)
    y = project_onto_simplex(y_hat - eta * gy)
    return x, y, (x_hat, y_hat), gap


def omwu_oomd_step(a, x, y, state, eta):
    x_hat, y_hat = state
    gx, gy = a @ y, -(a.T @ x)
    gap = float(-gy.min() - gx.min())
    ux, uy = -eta * gx, -eta * gy
    wx, wy = np.exp(ux - ux.max()), np.exp(uy - uy.max())
    x_hat = x_hat * wx + EPS
    x_hat /= x_hat.sum()
    y_hat = y_hat * wy + EPS
    y_hat /= y_hat.sum()
    x = x_hat * wx
    x /= x.sum()
    y = y_hat * wy
    y /= y.sum()
    return x, y, (x_hat, y_hat), gap


def omwu_oftrl_step(a, x, y, state, eta):
    sx, sy = state
    gx, gy = a @ y, -(a.T @ x)
    gap = float(-gy.min() - gx.min())
    sx = sx + gx
    sy = sy + gy
    vx, vy = -eta * (sx + gx), -eta * (sy + gy)
    x = np.exp(vx - vx.max())
    x /= x.sum()
    y = np.exp(vy - vy.max())
    y /= y.sum()
    return x, y, (sx, sy), gap


STEPS = {"ogda": ogda_step, "omwuoomd": omwu_oomd_step, "omwuoftrl": omwu_oftrl_step}


def initial_state(kind: str, r: int, c: int):
    if kind == "omwuoftrl":
        return (np.zeros(r), np.zeros(c))
    return (np.full(r, 1.0 / r), np.full(c, 1.0 / c))


def run_until_convergence(kind: str, a: np.ndarray, eta: float, num_steps: int):
    """Histories of x, y and the gap, num_steps rows, filled after convergence."""
    r, c = a.shape
    step = STEPS[kind]
    x, y = np.full(r, 1.0 / r), np.full(c, 1.0 / c)
    state = initial_state(kind, r, c)
    xs, ys, gaps = np.zeros((num_steps, r)), np.zeros((num_steps, c)), np.zeros(num_steps)
    for k in range(num_steps):
        xs[k], ys[k] = x, y
        x, y, state, gaps[k] = step(a, x, y, state, eta)
        if gaps[k] < THRESHOLD:
            xs[k + 1 :], ys[k + 1 :], gaps[k + 1 :] = xs[k], ys[k], gaps[k]
            break
    return xs, ys, gaps

