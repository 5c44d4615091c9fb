"""Runs every benchmark of bench/ in turn and prints their tables."""

import os
import runpy
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

for script in ("step_speed.py", "study_speed.py", "dask_scaling.py", "lab_speed.py", "lab_memory.py"):
    print(f"== {script}")
    runpy.run_path(os.path.join(HERE, script), run_name="__main__")
    print()
