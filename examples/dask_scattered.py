"""The scattered study of matching pennies, run on a Dask cluster.

kestrane_dask.scattered_exploration takes the same arguments as
kestrane.scattered_exploration, after a Dask client: the samples are split into
chunks that run on the cluster's workers, and the results come back in sample
order. Here the cluster is a LocalCluster of two worker processes with one
thread each; against a remote cluster only the Client line changes, e.g.
Client("tcp://scheduler:8786"). Each worker's kestrane pool takes that worker's
thread count.
"""

from __future__ import annotations

import time

import numpy as np
from dask.distributed import Client, LocalCluster

import kestrane
import kestrane_dask
from _figures import plt, save

MATCHING_PENNIES = np.array([[1.0, -1.0], [-1.0, 1.0]])


def main() -> None:
    optimizer = kestrane.Optimizer.omwuoomd(0.1, 2)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with Client(cluster) as client:
            print(f"cluster: {len(client.nthreads())} workers; dashboard at {client.dashboard_link}")
            started = time.perf_counter()
            out = kestrane_dask.scattered_exploration(
                client, MATCHING_PENNIES, optimizer,
                num_exploration=20_000, num_steps=1_000,
                inner_radius=0.0, outer_radius=1.0,
                norm_str="max", metric_method="var_last",
            )
            elapsed = time.perf_counter() - started
    print(f"{out.norms.size} samples in {elapsed:.1f} s ({out.norms.size / elapsed:,.0f} samples/s)")

    figure, ax = plt.subplots(figsize=(6, 4))
    # Runs that settled exactly have a variance of 0: a floor keeps them on the log axis.
    floor = 1e-20
    ax.scatter(out.norms, np.maximum(out.metrics, floor), s=2, alpha=0.4)
    ax.set_yscale("log")
    ax.set_xlabel("largest entry magnitude of the perturbation")
    ax.set_ylabel("variance of the gap over the last 10% of the run")
    ax.set_title("OMWU around matching pennies, on two Dask workers")
    save(figure, "dask_scattered")


if __name__ == "__main__":
    main()
