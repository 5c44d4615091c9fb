"""CPU time of calls that run many small units in lanes, against other builds of the module.

Sweeps of 64 random 2 x 2 games with 8 optimizers (two kinds, four step sizes each), with and
without gap histories, and scattered_exploration of a 2 x 2 game with a history metric: calls
whose workers run unit after unit, each of which once built lanes (and their gap buffers) of its
own. Each figure is the least CPU time (all threads) and the least wall time over `--repeats`
calls in one child process, after one warm-up call. With `--builds`, every row is measured in
every build in turn, round after round, and the median over rounds is printed; a build is a
PYTHONPATH entry that holds kestrane (and kestrane_lab, or a source tree's `src` beside it).

    python bench/lane_workspaces.py [--builds DIR ...] [--rounds N] [--repeats N] [--call sweep|scattered]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent(
    """
    import json, time
    import numpy as np
    import kestrane, kestrane_lab as lab

    case, max_steps, record, repeats = {case!r}, {max_steps}, {record!r}, {repeats}
    rng = np.random.default_rng(2024)
    if case == "sweep":
        games = rng.uniform(-1.0, 1.0, size=(64, 2, 2))
        optimizers = [kestrane.Optimizer.ogda(eta, 2) for eta in (0.05, 0.1, 0.2, 0.4)]
        optimizers += [kestrane.Optimizer.omwuoomd(eta, 1) for eta in (0.05, 0.1, 0.2, 0.4)]
        call = lambda: lab.sweep(games, optimizers, max_steps=max_steps, record=record)
    else:
        base = rng.uniform(-1.0, 1.0, size=(2, 2))
        optimizer = kestrane.Optimizer.omwuoomd(0.2, 2)
        call = lambda: kestrane.scattered_exploration(base, optimizer, 4096, max_steps, 0.0, 0.1, "max",
                                                      "max_last")
    call()
    cpu, wall = [], []
    for _ in range(repeats):
        c0, w0 = time.process_time(), time.perf_counter()
        call()
        cpu.append(time.process_time() - c0)
        wall.append(time.perf_counter() - w0)
    print(json.dumps({{"cpu": min(cpu), "wall": min(wall)}}))
    """
)

CASES = [("sweep", 10**4, "none"), ("sweep", 10**4, "gaps"), ("sweep", 10**5, "none"),
         ("sweep", 10**5, "gaps"), ("scattered", 10**4, "-"), ("scattered", 10**5, "-")]


def measure(build: str | None, case: str, max_steps: int, record: str, repeats: int) -> dict:
    env = dict(os.environ)
    if build is not None:
        # The build, then the source tree's Python modules from the nearest tree above it.
        paths, tree = [build], os.path.abspath(build)
        while os.path.dirname(tree) != tree:
            tree = os.path.dirname(tree)
            if os.path.isfile(os.path.join(tree, "src", "kestrane_lab.py")):
                paths.append(os.path.join(tree, "src"))
                break
        env["PYTHONPATH"] = os.pathsep.join(paths)
    code = CHILD.format(case=case, max_steps=max_steps, record=record, repeats=repeats)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True, env=env)
    return json.loads(out.stdout)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--builds", nargs="*", default=[None])
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--call", choices=["sweep", "scattered"], help="only the rows of this call")
    args = parser.parse_args()
    names = [b or "installed" for b in args.builds]
    print(f"{'call':>10} {'max_steps':>9} {'record':>6}  " + "  ".join(f"{n[-24:]:>24}" for n in names))
    print(f"{'':>28}  " + "  ".join(f"{'cpu s / wall s':>24}" for _ in names))
    for case, max_steps, record in CASES:
        if args.call is not None and case != args.call:
            continue
        figures: dict[str | None, list[dict]] = {b: [] for b in args.builds}
        for _ in range(args.rounds):
            for build in args.builds:
                figures[build].append(measure(build, case, max_steps, record, args.repeats))
        cells = []
        for build in args.builds:
            cpu = statistics.median(f["cpu"] for f in figures[build])
            wall = statistics.median(f["wall"] for f in figures[build])
            cells.append(f"{cpu:>13.4f} / {wall:>8.4f}")
        print(f"{case:>10} {max_steps:>9,} {record:>6}  " + "  ".join(f"{c:>24}" for c in cells))


if __name__ == "__main__":
    main()
