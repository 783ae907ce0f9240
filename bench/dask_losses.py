"""Fit time of DaskORVRegressor with a Newton loss (the folds as concurrent
tasks on the workers) against ORVRegressor in one run, on LocalClusters of
2 and 4 worker processes; checks that every model equals the local one byte
for byte.

The local fit runs at two thread counts: the threads of one worker (what a
fold task had when the folds ran one after the other) and all the cluster's
threads (the same hardware). Wall times and CPU times (the client's process
plus every worker process) are the median of --repeats runs, local and Dask
interleaved. "overlap" is the fold tasks' summed compute seconds over the Dask
fit's wall seconds: how many folds ran at once on average.

Run: python bench/dask_losses.py [--rows 5000] [--features 8] [--threads 2] [--workers 2 4] [--epochs 20]
"""

import argparse
import resource
import statistics
import time

import numpy as np
from distributed import Client, LocalCluster, get_task_stream

from orv_py import ORVRegressor
from orv_py.dask import DaskORVRegressor


def _cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def _timed(fit, client=None):
    """(wall seconds, CPU seconds of this process and the workers, result)."""
    workers_before = client.run(_cpu_seconds) if client is not None else {}
    cpu0, t0 = _cpu_seconds(), time.perf_counter()
    result = fit()
    wall, cpu = time.perf_counter() - t0, _cpu_seconds() - cpu0
    if client is not None:
        after = client.run(_cpu_seconds)
        cpu += sum(after[w] - workers_before[w] for w in after)
    return wall, cpu, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=5000)
    ap.add_argument("--features", type=int, default=8)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--workers", type=int, nargs="+", default=[2, 4])
    ap.add_argument("--epochs", type=int, default=20)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    x = rng.normal(size=(args.rows, args.features))
    mean = np.exp(0.3 + 0.5 * x[:, 0] - 0.3 * x[:, 1] ** 2 + 0.2 * x[:, 2] * x[:, 3])
    targets = {"poisson": rng.poisson(mean).astype(np.float64), "gamma": rng.gamma(2.0, mean / 2.0)}
    cases = [("poisson", {}, "poisson"), ("gamma", {}, "gamma"), ("quantile", {"quantile": 0.9}, "poisson")]
    t = args.threads
    print(f"{args.rows} x {args.features}, {args.epochs} epochs, ORVRegressor's five folds, {t} threads per worker, "
          f"median of {args.repeats}")
    print("| workers | loss | local s (n_jobs=T) | local s (n_jobs=W*T) | dask s | dask / local T | "
          "dask / local W*T | CPU dask / local T | overlap | same bytes |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for n_workers in args.workers:
        with LocalCluster(n_workers=n_workers, threads_per_worker=t, processes=True,
                          dashboard_address=":0") as cluster, Client(cluster) as client:
            client.run(lambda: __import__("orv_py.dask"))  # worker start-up outside the timings
            for loss, extra, target in cases:
                kw = dict(loss=loss, epochs=args.epochs, random_state=0, **extra)
                y = targets[target]
                runs = {"local_t": [], "local_all": [], "dask": []}
                overlap = []
                same = True
                for _ in range(args.repeats):
                    w1, c1, local = _timed(lambda: ORVRegressor(**kw, n_jobs=t).fit(x, y))
                    w2, c2, _ = _timed(lambda: ORVRegressor(**kw, n_jobs=t * n_workers).fit(x, y))
                    with get_task_stream(client=client) as stream:
                        w3, c3, dist = _timed(lambda: DaskORVRegressor(client, **kw).fit(x, y), client)
                    busy = sum(s["stop"] - s["start"] for r in stream.data if "_fit_part" in str(r["key"])
                               for s in r["startstops"] if s["action"] == "compute")
                    overlap.append(busy / w3)
                    runs["local_t"].append((w1, c1))
                    runs["local_all"].append((w2, c2))
                    runs["dask"].append((w3, c3))
                    same = same and dist.model_.to_bytes() == local.model_.to_bytes()
                wall = {k: statistics.median(w for w, _ in v) for k, v in runs.items()}
                cpu = {k: statistics.median(c for _, c in v) for k, v in runs.items()}
                print(f"| {n_workers} | {loss} {extra.get('quantile', '')} | {wall['local_t']:.2f} | "
                      f"{wall['local_all']:.2f} | {wall['dask']:.2f} | {wall['dask'] / wall['local_t']:.2f} | "
                      f"{wall['dask'] / wall['local_all']:.2f} | {cpu['dask'] / cpu['local_t']:.2f} | "
                      f"{statistics.median(overlap):.2f} | {same} |",
                      flush=True)


if __name__ == "__main__":
    main()
