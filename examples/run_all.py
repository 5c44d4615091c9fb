"""Runs every example of the gallery in turn (what `make demo` does)."""

import os
import runpy
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

for script in ("convergence.py", "scattered_sensitivity.py", "concentric_rings.py", "neighborhood_map.py"):
    print(f"== examples/{script}")
    runpy.run_path(os.path.join(HERE, script), run_name="__main__")
    print()
