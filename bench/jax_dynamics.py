"""The dynamics as a researcher who cares about speed writes them in JAX.

A single run is one `jax.jit` of a `lax.scan` over the step budget, in float64
(`jax_enable_x64`), returning the same three histories as kestrane: the
strategies each step began with and the gap each step returned, rows after
the converged one repeating it. A study is `jax.jit(jax.vmap(...))` of one
game's scan over a stack of perturbed games; a game that has converged keeps
its state (it is frozen with `where`), and each game is reduced to the
"max_last" metric on the way, so no history is kept. A sweep is
`jax.jit(jax.vmap(jax.vmap(...)))` of one pair's `lax.while_loop` over games
and step sizes, keeping only the last step of each pair.

The three optimistic dynamics have all three; the four baselines (gda, mwu,
extragradient, mirror_prox) have the sweep only, with a step size per player:
their sweep takes an (O, 2) stack of (eta_x, eta_y) rows, or O floats that
both players share.
"""

from __future__ import annotations

import functools

import os

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402  (after the float64 switch)
import numpy as np  # noqa: E402


def _start_on_one_cpu() -> None:
    """Starts JAX's CPU client, and so its threads, with the calling thread held to one CPU.

    Threads keep the CPUs of the thread that started them, and XLA sets up
    its threads for the CPUs it finds when the client starts: holding them to
    one CPU later changes nothing. Started with two, XLA hands each scan
    iteration from one CPU to the other: on a two-core virtual machine a 2 x 2
    step took 760 ns against 54 ns when started on one, and its vmapped
    sweeps ran no faster on two (10 x 10 mirror descent 0.73 s against
    0.51 s). So JAX is timed at its best here.
    """
    if not hasattr(os, "sched_setaffinity"):
        jax.devices()
        return
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(allowed)})
    try:
        jnp.zeros(1).block_until_ready()
    finally:
        os.sched_setaffinity(0, allowed)


_start_on_one_cpu()

THRESHOLD = 1e-8
EPS = float(np.finfo(np.float64).eps)


def project_onto_simplex(v):
    """Euclidean projection onto the probability simplex by sorting."""
    n = v.shape[0]
    u = -jnp.sort(-v)
    css = jnp.cumsum(u) - 1.0
    k = jnp.arange(1, n + 1, dtype=v.dtype)
    passing = u > css / k
    rho = n - 1 - jnp.argmax(passing[::-1])
    theta = css[rho] / (rho + 1).astype(v.dtype)
    return jnp.maximum(v - theta, 0.0)


def gradients(a, x, y):
    gx = a @ y
    gy = -(a.T @ x)
    return gx, gy, -gy.min() - gx.min()


def _ogda_player(g, hat, eta):
    hat = project_onto_simplex(hat - eta * g)
    return project_onto_simplex(hat - eta * g), hat


def _oomd_player(g, hat, eta):
    u = -eta * g
    w = jnp.exp(u - u.max())
    hat = hat * w + EPS
    hat = hat / hat.sum()
    z = hat * w
    return z / z.sum(), hat


def _oftrl_player(g, s, eta):
    s = s + g
    v = -eta * (s + g)
    e = jnp.exp(v - v.max())
    return e / e.sum(), s


def _step_of(player):
    """A whole step: both players move from the gradients at (x, y)."""

    def step(a, x, y, state, eta):
        gx, gy, gap = gradients(a, x, y)
        x, u = player(gx, state[0], eta)
        y, v = player(gy, state[1], eta)
        return x, y, (u, v), gap

    return step


STEPS = {
    "ogda": _step_of(_ogda_player),
    "omwuoomd": _step_of(_oomd_player),
    "omwuoftrl": _step_of(_oftrl_player),
}


def _projected(v, d, eta):
    """One projected step from v along -d: Π(v - eta d)."""
    return project_onto_simplex(v - eta * d)


def _multiplicative(v, d, eta):
    """One multiplicative step from v along -d: N(v ⊙ exp(u - max u)), u = -eta d."""
    u = -eta * d
    z = v * jnp.exp(u - u.max())
    return z / z.sum()


def _plain_step_of(move):
    """A baseline step: both players move from (x, y) with the gradients there.
    `eta` is the pair (eta_x, eta_y); the baselines keep no state."""

    def step(a, x, y, state, eta):
        gx, gy, gap = gradients(a, x, y)
        return move(x, gx, eta[0]), move(y, gy, eta[1]), state, gap

    return step


def _extra_step_of(move):
    """An extra-gradient step: a half step from (x, y), then the step from (x, y)
    with the half point's gradients (two gradient evaluations)."""

    def step(a, x, y, state, eta):
        gx, gy, gap = gradients(a, x, y)
        x_half, y_half = move(x, gx, eta[0]), move(y, gy, eta[1])
        gx_half, gy_half, _ = gradients(a, x_half, y_half)
        return move(x, gx_half, eta[0]), move(y, gy_half, eta[1]), state, gap

    return step


BASELINES = {
    "gda": _plain_step_of(_projected),
    "mwu": _plain_step_of(_multiplicative),
    "extragradient": _extra_step_of(_projected),
    "mirror_prox": _extra_step_of(_multiplicative),
}
SWEEP_STEPS = STEPS | BASELINES


def initial(kind: str, r: int, c: int):
    x, y = jnp.full(r, 1.0 / r), jnp.full(c, 1.0 / c)
    if kind in BASELINES:
        return x, y, ()
    if kind == "omwuoftrl":
        return x, y, (jnp.zeros(r), jnp.zeros(c))
    return x, y, (jnp.full(r, 1.0 / r), jnp.full(c, 1.0 / c))


@functools.partial(jax.jit, static_argnames=("kind", "num_steps"))
def _run(a, eta, kind: str, num_steps: int):
    r, c = a.shape
    step = STEPS[kind]

    def body(carry, _):
        x, y, state = carry
        x_next, y_next, state, gap = step(a, x, y, state, eta)
        return (x_next, y_next, state), (x, y, gap)

    _, (xs, ys, gaps) = jax.lax.scan(body, initial(kind, r, c), None, length=num_steps)
    # Rows after the first converged step repeat it, as kestrane records them.
    converged = gaps < THRESHOLD
    first = jnp.argmax(converged)
    after = converged.any() & (jnp.arange(num_steps) > first)
    xs = jnp.where(after[:, None], xs[first], xs)
    ys = jnp.where(after[:, None], ys[first], ys)
    gaps = jnp.where(after, gaps[first], gaps)
    return xs, ys, gaps


def run_until_convergence(kind: str, a: np.ndarray, eta: float, num_steps: int):
    """Histories of x, y and the gap, num_steps rows, as NumPy arrays."""
    xs, ys, gaps = _run(jnp.asarray(a), eta, kind, num_steps)
    return np.asarray(xs), np.asarray(ys), np.asarray(gaps.block_until_ready())


def _max_last_one(a, eta, kind: str, num_steps: int, cutoff: float):
    """One game's "max_last" metric, the game frozen once it converges."""
    r, c = a.shape
    step = STEPS[kind]
    start = int(num_steps * (1.0 - cutoff))

    def body(carry, k):
        x, y, state, done, tail_max = carry
        x_next, y_next, state_next, gap = step(a, x, y, state, eta)
        keep = lambda old, new: jax.tree_util.tree_map(lambda o, n: jnp.where(done, o, n), old, new)  # noqa: E731
        # A converged game's gap repeats for every later step, so its value
        # counts once in the tail maximum if the tail reaches past it.
        counted = jnp.where((k >= start) | (~done & (gap < THRESHOLD) & (start < num_steps)),
                            jnp.fmax(tail_max, gap), tail_max)
        tail_max = jnp.where(done, tail_max, counted)
        done = done | (gap < THRESHOLD)
        return (keep(x, x_next), keep(y, y_next), keep(state, state_next), done, tail_max), None

    x, y, state = initial(kind, r, c)
    carry = (x, y, state, jnp.asarray(False), jnp.asarray(-jnp.inf))
    (_, _, _, _, tail_max), _ = jax.lax.scan(body, carry, jnp.arange(num_steps))
    return tail_max


@functools.partial(jax.jit, static_argnames=("kind", "num_steps", "cutoff"))
def _max_last_batch(games, eta, kind: str, num_steps: int, cutoff: float):
    one = functools.partial(_max_last_one, kind=kind, num_steps=num_steps, cutoff=cutoff)
    return jax.vmap(one, in_axes=(0, None))(games, eta)


def max_last_metrics(games: np.ndarray, kind: str, eta: float, num_steps: int, cutoff: float = 0.1):
    """"max_last" of every game of a (samples, r, c) stack, in one vmapped scan."""
    out = _max_last_batch(jnp.asarray(games), eta, kind, num_steps, cutoff)
    return np.asarray(out.block_until_ready())


def _sweep_one(a, eta, kind: str, max_steps: int, tol: float):
    """One (game, step size) pair until a gap below tol or max_steps steps: the
    steps taken, whether it converged, and the last step's gap and pair."""
    r, c = a.shape
    step = SWEEP_STEPS[kind]

    def cond(carry):
        k, done = carry[0], carry[1]
        return (k < max_steps) & ~done

    def body(carry):
        k, _, x, y, state, _, _, _ = carry
        x_next, y_next, state_next, gap = step(a, x, y, state, eta)
        return k + 1, gap < tol, x_next, y_next, state_next, gap, x, y

    x, y, state = initial(kind, r, c)
    carry = (jnp.asarray(0), jnp.asarray(False), x, y, state, jnp.asarray(jnp.nan), x, y)
    steps, done, _, _, _, gap, last_x, last_y = jax.lax.while_loop(cond, body, carry)
    return steps, done, gap, last_x, last_y


@functools.partial(jax.jit, static_argnames=("kind", "max_steps", "tol"))
def _sweep_batch(games, etas, kind: str, max_steps: int, tol: float):
    one = functools.partial(_sweep_one, kind=kind, max_steps=max_steps, tol=tol)
    over_etas = jax.vmap(one, in_axes=(None, 0))
    return jax.vmap(over_etas, in_axes=(0, None))(games, etas)


def step_sizes(kind: str, etas) -> np.ndarray:
    """The step sizes as a sweep of `kind` takes them: O floats for an optimistic
    dynamic, (O, 2) rows of (eta_x, eta_y) for a baseline (O floats are shared)."""
    etas = np.asarray(etas, dtype=np.float64)
    if kind in BASELINES and etas.ndim == 1:
        return np.stack([etas, etas], axis=1)
    return etas


def sweep_summaries(games: np.ndarray, kind: str, etas: np.ndarray, max_steps: int, tol: float = THRESHOLD):
    """Every game of a (G, r, c) stack with every step size: steps (G, O), converged,
    last gap, and the last step's x (G, O, r) and y (G, O, c), as NumPy arrays."""
    out = _sweep_batch(jnp.asarray(games), jnp.asarray(step_sizes(kind, etas)), kind, int(max_steps), float(tol))
    jax.block_until_ready(out)
    return tuple(np.asarray(v) for v in out)
