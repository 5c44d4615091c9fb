"""Peak memory of kestrane_lab runs and sweeps that record nothing, against their step budget.

With record="none" a run keeps only its last step, so its peak memory must not grow
with max_steps: a budget of 10**12 steps costs what a budget of 10**3 costs. Each
measurement runs in a fresh child process, which first makes one small call (so the
worker pool and its stacks exist), reads its peak resident memory (VmHWM), makes the
measured call and reads it again; the growth is what the call needed. For contrast,
record="gaps" keeps a gap per step (8 bytes x max_steps per run).

    python bench/lab_memory.py
"""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent(
    """
    import json, time
    import numpy as np
    import kestrane, kestrane_lab as lab

    def peak_bytes():
        with open("/proc/self/status") as status:
            return 1024 * next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

    which, max_steps, record = {which!r}, {max_steps}, {record!r}
    rps = np.array([[0.0, 1.0, -1.0], [-1.0, 0.0, 1.0], [1.0, -1.0, 0.0]])
    start = dict(x0=np.array([0.5, 0.3, 0.2]), y0=np.array([0.2, 0.2, 0.6]))   # 1,025 steps with OGDA 0.1
    # Every pair converges within 3,000 steps: a pair that never did would run
    # the whole of a 10**12 budget, so this is checked before such a budget.
    games = np.stack([rps * scale for scale in np.linspace(0.75, 1.5, 64)])
    optimizers = [kestrane.Optimizer.ogda(eta, 3) for eta in np.linspace(0.08, 0.16, 8)]
    if max_steps > 10**4:
        assert lab.sweep(games, optimizers, max_steps=10**4, **start).converged.all(), "a pair does not converge"
    lab.sweep(games[:2], optimizers[:2], max_steps=10, **start)
    before = peak_bytes()
    began = time.perf_counter()
    if which == "run":
        out = lab.run(rps, optimizers[3], max_steps=max_steps, record=record, **start)
        steps = out.steps
    else:
        out = lab.sweep(games, optimizers, max_steps=max_steps, record=record, **start)
        steps = int(out.steps.max())
    print(json.dumps({{"seconds": time.perf_counter() - began, "growth": peak_bytes() - before, "steps": steps}}))
    """
)


def measure(which: str, max_steps: int, record: str) -> dict:
    code = CHILD.format(which=which, max_steps=max_steps, record=record)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main() -> None:
    mib = 1024 * 1024
    print("peak memory growth of one call, rock-paper-scissors, OGDA (runs converge within 3,000 steps)")
    print(f"{'call':>34} {'max_steps':>15} {'growth':>10} {'longest run':>12} {'seconds':>8}")
    cases = [("run", 10**3, "none"), ("run", 10**12, "none"),
             ("sweep, 64 games x 8 etas", 10**4, "none"), ("sweep, 64 games x 8 etas", 10**12, "none"),
             ("sweep, 64 games x 8 etas", 10**4, "gaps"), ("sweep, 64 games x 8 etas", 10**5, "gaps")]
    for label, max_steps, record in cases:
        m = measure(label.split(",")[0], max_steps, record)
        print(f"{label + ', ' + record:>34} {max_steps:>15,} {m['growth'] / mib:>8.1f}Mi {m['steps']:>12,} "
              f"{m['seconds']:>8.2f}")


if __name__ == "__main__":
    main()
