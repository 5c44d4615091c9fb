"""Runs every example of the gallery in turn (what `make demo` does)."""

import os
import runpy
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

SCRIPTS = ("convergence.py", "scattered_sensitivity.py", "concentric_rings.py", "neighborhood_map.py",
           "dask_scattered.py", "lab_sweep_heatmap.py", "lab_dynamics.py")

# Guarded: the Dask example starts worker processes, which may import this
# script again as their main module.
if __name__ == "__main__":
    for script in SCRIPTS:
        print(f"== examples/{script}")
        runpy.run_path(os.path.join(HERE, script), run_name="__main__")
        print()
