"""kestrane_lab's functions and results in use, on small games.

tests/test_lab.py type-checks this file with ``mypy --strict`` against the stub, so
each ``assert_type`` pins a type that the stub declares and every keyword is passed by
name at least once; run as a script it checks the shapes and dtypes it pins.
"""

from pathlib import Path
from tempfile import TemporaryDirectory
from typing import Any, assert_type

import numpy
from numpy.typing import NDArray

import kestrane
import kestrane_lab as lab

FloatArray = NDArray[numpy.float64]
PENNIES = numpy.array([[1.0, -1.0], [-1.0, 1.0]])


def runs() -> None:
    optimizer = kestrane.Optimizer.ogda(0.1, 2)
    r = lab.run(PENNIES, optimizer, x0=[0.9, 0.1], y0=numpy.array([0.5, 0.5]), max_steps=50, tol=0.0, record="gaps")
    assert_type(r, lab.Run)
    assert_type(r.steps, int)
    assert_type(r.converged, bool)
    assert_type(r.gap, float)
    assert_type(r.x, FloatArray)
    assert_type(r.gaps, FloatArray | None)
    assert r.steps == 50 and r.gaps is not None and r.gaps.shape == (50,) and r.x_history is None
    assert_type(r.params, dict[str, Any])
    assert_type(r.version, str)


def sweeps() -> None:
    s = lab.sweep(numpy.stack([PENNIES, 2 * PENNIES]), [kestrane.Optimizer.omwuoomd(eta, 2) for eta in (0.1, 0.2, 0.3)],
                  max_steps=30, tol=1e-6, record="none", x0=None, y0=None, progress=False, client=None, chunk_size=None)
    assert_type(s, lab.Sweep)
    assert_type(s.steps, NDArray[numpy.int64])
    assert_type(s.converged, NDArray[numpy.bool_])
    assert_type(s.x, FloatArray)
    assert s.steps.shape == (2, 3) and s.x.shape == (2, 3, 2) and s.gaps is None


def studies() -> None:
    optimizer = kestrane.Optimizer.omwuoftrl(0.1, 2)
    st = lab.scattered(PENNIES, optimizer, 6, 40, 0.0, 0.5, norm="frobenius", seed=3, metrics=("steps", "total_var"),
                       cutoff=0.2, tol=1e-8, x0=None, y0=None, progress=False, client=None, chunk_size=None)
    assert_type(st, lab.Study)
    assert_type(st.seed, int)
    assert_type(st.norms, FloatArray | None)
    assert_type(st.metrics, dict[str, NDArray[Any]])
    assert st.metrics["steps"].dtype == numpy.int64 and st.metrics["total_var"].shape == (6,)
    ct = lab.concentric(a=PENNIES, optimizer=optimizer, num_samples=7, max_steps=40, inner_radius=0.0,
                        outer_radius=1.0, num_slices=3, norm=None, seed=None, metrics="gap")
    assert_type(ct.slice_boundaries, FloatArray)
    assert ct.norms is None and ct.metrics["gap"].shape == (3, 2)
    p = lab.perturbation(shape=(2, 2), inner_radius=0.0, outer_radius=0.5, seed=st.seed, index=4)
    assert_type(p, FloatArray)
    assert p.shape == (2, 2)
    with TemporaryDirectory() as directory:
        path = Path(directory) / "study.npz"
        st.save(path)
        back = lab.load(path)
        assert_type(back, lab.Run | lab.Sweep | lab.Study)
        assert back == st


def dynamics() -> None:
    one = lab.mirror_prox(0.1)
    pair = lab.gda((0.1, 0.2))
    assert_type(one, lab.Dynamic)
    assert_type(pair.eta, float | tuple[float, float])
    assert_type(pair.eta_y, float)
    assert_type(one.kind, str)
    mixed: list[kestrane.Optimizer | lab.Dynamic] = [one, pair, kestrane.Optimizer.ogda(0.1, 1)]
    s = lab.sweep(numpy.stack([PENNIES]), mixed, max_steps=20)
    assert s.steps.shape == (1, 3)
    st = lab.scattered(PENNIES, lab.omwuoftrl((0.1, 0.3)), 4, 20, 0.0, 0.5, norm="max", design="radial", seed=1)
    p = lab.perturbation((2, 2), 0.0, 0.5, st.seed, 2, design="radial", norm="max")
    assert_type(p, FloatArray)
    assert st.norms is not None and st.norms[2] == numpy.abs(p).max()


def main() -> None:
    runs()
    sweeps()
    studies()
    dynamics()
    print("lab typing example ran")


if __name__ == "__main__":
    main()
