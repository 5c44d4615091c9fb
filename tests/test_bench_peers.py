"""The benchmark peers compute what kestrane computes (skipped without the bench extra).

Each check runs in a child process: importing JAX installs a fork hook that
warns in every later fork of this process, which the fork tests would see.
"""

import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

if importlib.util.find_spec("jax") is None or importlib.util.find_spec("numba") is None:
    pytest.skip("the bench extra (jax, numba) is not installed", allow_module_level=True)

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "bench")
SINGLE_RUNS = {"numpy": "numpy_dynamics", "numba": "numba_dynamics", "jax": "jax_dynamics"}
STUDIES = {"numpy": "numpy_batched", "jax": "jax_dynamics"}
SWEEPS = {"numba": "numba_dynamics", "jax": "jax_dynamics"}


def run_child(body: str) -> str:
    code = f"import sys\nsys.path.insert(0, {BENCH!r})\nimport numpy as np\nimport peer_check\n" + textwrap.dedent(body)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.mark.parametrize("peer", SINGLE_RUNS)
def test_single_run_peer_records_kestranes_histories(peer):
    run_child(f"""
        from {SINGLE_RUNS[peer]} import run_until_convergence
        for kind in peer_check.KINDS:
            for a, eta, steps in peer_check.small_cases():
                peer_check.check_single_run(run_until_convergence, kind, a, eta, steps)
        """)


@pytest.mark.parametrize("peer", STUDIES)
def test_study_peer_gives_kestranes_metrics(peer):
    run_child(f"""
        from {STUDIES[peer]} import max_last_metrics
        games = peer_check.perturbed_games(peer_check.SADDLE, 12, 0.7, np.random.default_rng(3))
        for kind in peer_check.KINDS:
            peer_check.check_study(max_last_metrics, kind, games, 0.1, 300)
        """)


@pytest.mark.parametrize("peer", SWEEPS)
def test_sweep_peer_gives_the_labs_summaries(peer):
    run_child(f"""
        from {SWEEPS[peer]} import sweep_summaries
        for kind in peer_check.SWEEP_KINDS:
            for games, etas, steps in peer_check.sweep_cases_of(kind):
                peer_check.check_sweep(sweep_summaries, kind, games, etas, steps)
        """)


def test_sweep_check_catches_a_peer_one_step_late():
    out = run_child("""
        import numba_dynamics
        def late(games, kind, etas, steps):
            taken, *rest = numba_dynamics.sweep_summaries(games, kind, etas, steps)
            return (taken + 1, *rest)
        games, etas, steps = next(peer_check.sweep_cases())
        try:
            peer_check.check_sweep(late, "ogda", games, etas, steps)
        except AssertionError:
            print("refused")
        """)
    assert out.strip() == "refused"


FAULTY_BASELINE_PEERS = {
    # Each player takes the other's step size.
    "swapped step sizes": ("gda", """
        import numba_dynamics
        def peer(games, kind, etas, steps):
            return numba_dynamics.sweep_summaries(games, kind, etas[:, ::-1] if etas.ndim == 2 else etas, steps)
        """),
    # The second stage steps with the pair's own gradients, as plain descent-ascent does.
    "one gradient per step": ("extragradient", """
        import jax_dynamics
        jax_dynamics.SWEEP_STEPS["extragradient"] = jax_dynamics.SWEEP_STEPS["gda"]
        peer = jax_dynamics.sweep_summaries
        """),
}


@pytest.mark.parametrize("fault", FAULTY_BASELINE_PEERS)
def test_sweep_check_catches_a_faulty_baseline_peer(fault):
    kind, peer = FAULTY_BASELINE_PEERS[fault]
    out = run_child(textwrap.dedent(peer) + textwrap.dedent(f"""
        refused = False
        for games, etas, steps in peer_check.sweep_cases_of({kind!r}):
            try:
                peer_check.check_sweep(peer, {kind!r}, games, etas, steps)
            except AssertionError:
                refused = True
        print("refused" if refused else "passed")
        """))
    assert out.strip() == "refused"


def test_check_catches_a_peer_with_a_wrong_epsilon():
    out = run_child("""
        import numpy_batched
        numpy_batched.EPS = 1e-6
        games = peer_check.perturbed_games(peer_check.SADDLE, 12, 0.7, np.random.default_rng(3))
        try:
            peer_check.check_study(numpy_batched.max_last_metrics, "omwuoomd", games, 0.1, 300)
        except AssertionError:
            print("refused")
        """)
    assert out.strip() == "refused"
