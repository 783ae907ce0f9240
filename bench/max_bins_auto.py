"""Binned (max_bins=255) against unbinned (max_bins=None) ORVRegressor fits on the
accuracy suite's data sets of at least --min-rows rows: test RMSE and fit CPU
time, paired by split seed (both fits of a seed run back to back, so a load
change hits both), to choose where max_bins="auto" starts binning.

CPU time (time.process_time of the whole process) rather than wall time: the
machine these numbers come from is shared. Every model runs with n_jobs=1.

Run: python bench/max_bins_auto.py [--splits 3] [--only steps,fair] [--min-rows 3000]
"""

import argparse
import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _util import rmse  # noqa: E402
from accuracy import datasets, split  # noqa: E402

from orv_py import ORVRegressor  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--splits", type=int, default=3)
    parser.add_argument("--only", default="", help="comma-separated data set names")
    parser.add_argument("--min-rows", type=int, default=3000)
    parser.add_argument("--max-rows", type=int, default=0, help="also fit on the first N training rows only "
                        "(0: all); lets one set show several sizes")
    parser.add_argument("--friedman-rows", default="", help="comma-separated sizes of extra Friedman #1 sets "
                        "(noise 1): continuous columns at sizes the suite lacks")
    args = parser.parse_args()
    warnings.filterwarnings("ignore")
    print("| data | training rows | RMSE binned / unbinned (mean, range) | CPU binned / unbinned (mean) |")
    print("|---|---|---|---|")
    for name, _, x, y in _with_friedman(datasets(), args.friedman_rows):
        if len(y) < args.min_rows or (args.only and name not in args.only.split(",")):
            continue
        ratios, cpu = [], []
        for seed in range(args.splits):
            xtr, xte, ytr, yte = split(x, y, seed)
            if args.max_rows:
                xtr, ytr = xtr[: args.max_rows], ytr[: args.max_rows]
            score, took = {}, {}
            for bins in (255, None):
                model = ORVRegressor(random_state=0, n_jobs=1, max_bins=bins)
                t0 = time.process_time()
                model.fit(xtr, ytr)
                took[bins] = time.process_time() - t0
                score[bins] = rmse(yte, model.predict(xte))
            ratios.append(score[255] / score[None])
            cpu.append(took[255] / took[None])
        r = np.asarray(ratios)
        print(f"| {name} | {len(ytr)} | {r.mean():.4f} ({r.min():.3f}–{r.max():.3f}) | {np.mean(cpu):.2f} |",
              flush=True)


def _with_friedman(sets, sizes):
    from sklearn.datasets import make_friedman1

    yield from sets
    for n in [int(s) for s in sizes.split(",") if s]:
        x, y = make_friedman1(n_samples=n, noise=1.0, random_state=0)
        yield f"friedman1_{n}", "", x, y


if __name__ == "__main__":
    main()
