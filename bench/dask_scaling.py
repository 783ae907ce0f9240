"""Times the distributed fit on a LocalCluster of 1, 2 and 4 worker processes
with the same total thread count, against the local fit with that many
threads, all in one run; checks that every model equals the local one byte for
byte; reports the bytes sent per epoch and where an epoch's time goes (sending
the residuals, the workers' tree fits, the client's aggregation and
projection), and from those figures a paper estimate for a cluster of 10
machines.

Run: python bench/dask_scaling.py [--rows 1000000] [--features 20] [--threads 4]
     [--epochs 3] [--trees 8] [--max-bins 64]
Under a memory limit, e.g.: prlimit --as=12000000000 python bench/dask_scaling.py
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from grid_tensor_fit import make_data  # noqa: E402

from orv_py import ORV  # noqa: E402


def fit_params(args):
    return dict(
        decay=1.0, n_trees=args.trees, n_iter=args.n_iter, split_try=10, colsample_bytree=0.8, alpha=0.0,
        complexity_penalty=0.0, min_split_loss=0.0, min_interval_samples=1, refinement_strategy="l2",
        prior_sample_size=0.0, update_clamp=float("inf"), tilt_tau=0.01, tilt_rho=0.0, split_strategy="random",
        top_k=10, must_fill_all_k=True, similarity_threshold=0.0, bagged=False, seed=42, verbosity=0,
        visualdb=None,
    )


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--threads", type=int, default=4, help="total threads, split evenly over the workers")
    ap.add_argument("--epochs", type=int, default=3)
    ap.add_argument("--trees", type=int, default=8)
    ap.add_argument("--n-iter", type=int, default=10)
    ap.add_argument("--max-bins", type=int, default=64, help="0 = exact (unbinned) split search")
    args = ap.parse_args()

    from distributed import Client, LocalCluster

    from orv_py.dask import DistributedFit

    n, p, total = args.rows, args.features, args.threads
    max_bins = args.max_bins or None
    x, y = make_data(n, p)
    params = fit_params(args)
    print(f"data {n} x {p} ({x.nbytes / 2**20:.0f} MiB), {args.epochs} epochs of {args.trees} trees, "
          f"n_iter {args.n_iter}, max_bins {max_bins}, {total} threads in total")

    t0 = time.perf_counter()
    local, _ = ORV.fit(x, y, args.epochs, **params, n_jobs=total, max_bins=max_bins)
    local_s = time.perf_counter() - t0
    want = local.to_bytes()
    rows = [("local", 1, total, local_s, None, None)]
    setup = {}

    for workers in (1, 2, 4):
        if total % workers:
            continue
        per = total // workers
        with LocalCluster(n_workers=workers, threads_per_worker=per, processes=True, dashboard_address=None,
                          memory_limit=0) as cluster, Client(cluster) as client:
            fitter = DistributedFit(client)
            t0 = time.perf_counter()
            model, _ = fitter.fit(x, y, args.epochs, {**params, "max_bins": max_bins})
            seconds = time.perf_counter() - t0
            if model.to_bytes() != want:
                sys.exit(f"{workers} workers: the model differs from the local fit")
            rows.append((f"dask {workers}x{per}", workers, per, seconds, fitter.bytes_per_epoch, fitter.timings))
            setup[workers] = fitter.setup_seconds

    print()
    # The first epoch's trees include each worker's one-off preparation
    # (sorted orders, bin codes), so it is shown apart from the later ones.
    print("| fit | workers x threads | seconds | vs local | data to workers s | bytes sent per epoch | send s "
          "| trees s, epoch 0 | trees s, later epochs | aggregate s |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, workers, per, seconds, sent, timings in rows:
        if timings is None:
            print(f"| {name} | 1 x {per} | {seconds:.2f} | 1.00 | - | - | - | - | - | - |")
            continue
        mean = {k: np.mean([t[k] for t in timings]) for k in ("send", "aggregate")}
        later = np.mean([t["trees"] for t in timings[1:]]) if len(timings) > 1 else float("nan")
        print(f"| {name} | {workers} x {per} | {seconds:.2f} | {seconds / local_s:.2f} | {setup[workers]:.2f} | "
              f"{int(np.mean(sent)):,} | {mean['send']:.2f} | {timings[0]['trees']:.2f} | {later:.2f} | "
              f"{mean['aggregate']:.2f} |")

    # Paper estimate for 10 machines of `total` threads each, from the
    # one-worker run's later epochs: a tree costs t_tree thread-seconds; with every thread
    # fitting its own tree an epoch's trees take t_tree * ceil(trees / (10 *
    # total)); the client sends the residuals to each machine in turn over its
    # own link; its aggregation and projection do not shrink.
    one = next(r for r in rows if r[0].startswith("dask 1x"))
    t_tree = np.mean([t["trees"] for t in one[5][1:] or one[5]]) * total / args.trees
    aggregate = np.mean([t["aggregate"] for t in one[5]])
    print()
    print(f"one tree: {t_tree:.2f} thread-seconds; client aggregation and projection: {aggregate:.2f} s per epoch")
    print("| trees per epoch | link | tree fits s | sending residuals s | aggregation s | epoch s (10 machines) "
          "| epoch s (local) |")
    print("|---|---|---|---|---|---|---|")
    sent_10 = 10 * 8 * n
    for trees in sorted({args.trees, 10 * total}):
        local_epoch = t_tree * np.ceil(trees / total) + aggregate
        tree_s = t_tree * np.ceil(trees / (10 * total))
        for label, bandwidth in (("1 Gbit/s", 125e6), ("10 Gbit/s", 1.25e9)):
            send_s = sent_10 / bandwidth
            print(f"| {trees} | {label} | {tree_s:.2f} | {send_s:.2f} | {aggregate:.2f} | "
                  f"{tree_s + send_s + aggregate:.2f} | {local_epoch:.2f} |")


if __name__ == "__main__":
    main()
