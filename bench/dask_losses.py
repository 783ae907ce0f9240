"""Fit time of DaskORVRegressor with a Newton loss (each fold one task on a
worker) against ORVRegressor with the same threads per fit, in one run; checks
that every model equals the local one byte for byte.

Run: python bench/dask_losses.py [--rows 5000] [--features 8] [--threads 2] [--workers 2] [--epochs 20]
"""

import argparse
import time

import numpy as np
from distributed import Client, LocalCluster

from orv_py import ORVRegressor
from orv_py.dask import DaskORVRegressor


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=5000)
    ap.add_argument("--features", type=int, default=8)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--epochs", type=int, default=20)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    x = rng.normal(size=(args.rows, args.features))
    mean = np.exp(0.3 + 0.5 * x[:, 0] - 0.3 * x[:, 1] ** 2 + 0.2 * x[:, 2] * x[:, 3])
    targets = {"poisson": rng.poisson(mean).astype(np.float64), "gamma": rng.gamma(2.0, mean / 2.0)}
    cases = [("poisson", {}, "poisson"), ("gamma", {}, "gamma"), ("quantile", {"quantile": 0.9}, "poisson")]
    print(f"{args.rows} x {args.features}, {args.epochs} epochs, {args.workers} workers x {args.threads} threads, "
          f"n_jobs={args.threads} locally")
    print("| loss | local s | dask s | dask / local | same bytes |")
    print("|---|---|---|---|---|")
    with LocalCluster(n_workers=args.workers, threads_per_worker=args.threads, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        for loss, extra, target in cases:
            kw = dict(loss=loss, epochs=args.epochs, random_state=0, n_jobs=args.threads, **extra)
            y = targets[target]
            t0 = time.perf_counter()
            local = ORVRegressor(**kw).fit(x, y)
            t1 = time.perf_counter()
            dist = DaskORVRegressor(client, **kw).fit(x, y)
            t2 = time.perf_counter()
            same = dist.model_.to_bytes() == local.model_.to_bytes()
            print(f"| {loss} {extra.get('quantile', '')} | {t1 - t0:.2f} | {t2 - t1:.2f} | "
                  f"{(t2 - t1) / (t1 - t0):.2f} | {same} |")


if __name__ == "__main__":
    main()
