"""The benchmark peers compute what kestrane computes (skipped without the bench extra)."""

import os
import sys

import numpy as np
import pytest

pytest.importorskip("jax")
pytest.importorskip("numba")
sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "bench"))

import jax_dynamics  # noqa: E402
import numba_dynamics  # noqa: E402
import numpy_batched  # noqa: E402
import numpy_dynamics  # noqa: E402
import peer_check  # noqa: E402

SINGLE_RUNS = {
    "numpy": numpy_dynamics.run_until_convergence,
    "numba": numba_dynamics.run_until_convergence,
    "jax": jax_dynamics.run_until_convergence,
}
STUDIES = {"jax": jax_dynamics.max_last_metrics, "numpy": numpy_batched.max_last_metrics}


@pytest.mark.parametrize("peer", SINGLE_RUNS)
@pytest.mark.parametrize("kind", peer_check.KINDS)
def test_single_run_peer_records_kestranes_histories(peer, kind):
    for a, eta, steps in peer_check.small_cases():
        peer_check.check_single_run(SINGLE_RUNS[peer], kind, a, eta, steps)


@pytest.mark.parametrize("peer", STUDIES)
@pytest.mark.parametrize("kind", peer_check.KINDS)
def test_study_peer_gives_kestranes_metrics(peer, kind):
    rng = np.random.default_rng(3)
    games = peer_check.perturbed_games(peer_check.SADDLE, 12, 0.7, rng)
    peer_check.check_study(STUDIES[peer], kind, games, 0.1, 300)


def test_check_catches_a_peer_with_a_wrong_epsilon(monkeypatch):
    monkeypatch.setattr(numpy_batched, "EPS", 1e-6)
    games = peer_check.perturbed_games(peer_check.SADDLE, 12, 0.7, np.random.default_rng(3))
    with pytest.raises(AssertionError):
        peer_check.check_study(numpy_batched.max_last_metrics, "omwuoomd", games, 0.1, 300)
