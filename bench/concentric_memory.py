"""Peak memory and speed of concentric_exploration beside scattered_exploration.

Each measurement runs in a fresh child process. The child first runs a tiny
study (so the worker pool and its stacks exist), reads its peak resident memory
(VmHWM), runs the measured study, and reads it again: the growth is what the
study itself needed, to be set against the size of its result arrays.

    python bench/concentric_memory.py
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
    import kestrane

    def peak_bytes():
        with open("/proc/self/status") as status:
            return 1024 * next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

    samples, steps, rings, which = {samples}, {steps}, {rings}, {which!r}
    base = np.zeros((1, 1))
    optimizer = kestrane.Optimizer.omwuoftrl(0.1, 1)
    kestrane.scattered_exploration(base, optimizer, 64, 1, 0.0, 1.0, "max", "total_var")
    before = peak_bytes()
    start = time.perf_counter()
    if which == "concentric":
        out = kestrane.concentric_exploration(base, optimizer, samples, steps, 0.0, 1.0, rings, "total_var")
        result = out.metrics.nbytes + out.slice_boundaries.nbytes
    else:
        out = kestrane.scattered_exploration(base, optimizer, samples, steps, 0.0, 1.0, "max", "total_var")
        result = out.metrics.nbytes + out.norms.nbytes
    elapsed = time.perf_counter() - start
    print(json.dumps({{"seconds": elapsed, "growth": peak_bytes() - before, "result": result}}))
    """
)


def measure(which: str, samples: int, steps: int, rings: int = 1) -> dict:
    code = CHILD.format(samples=samples, steps=steps, rings=rings, which=which)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main() -> None:
    mib = 1024 * 1024
    print("peak memory growth of one study against its result (1 x 1 base, OMWU FTRL, total_var)")
    print(f"{'study':>40} {'result':>10} {'growth':>10} {'ratio':>6} {'seconds':>8}")
    cases = (
        ("concentric, 20,000,000 samples, 4 rings", "concentric", 20_000_000, 1, 4),
        ("scattered, 20,000,000 samples", "scattered", 20_000_000, 1, 1),
        ("concentric, 100,000 rings of 1", "concentric", 100_000, 1000, 100_000),
        ("scattered, 100,000 samples", "scattered", 100_000, 1000, 1),
    )
    for label, which, samples, steps, rings in cases:
        m = measure(which, samples, steps, rings)
        print(f"{label:>40} {m['result'] / mib:>8.1f}Mi {m['growth'] / mib:>8.1f}Mi "
              f"{m['growth'] / m['result']:>6.2f} {m['seconds']:>8.2f}")


if __name__ == "__main__":
    main()
