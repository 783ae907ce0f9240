"""Fit seconds of ORVRegressor with the previous defaults against the current ones,
interleaved on the data sets of accuracy.py (so both see the same machine load).

Run: OMP_NUM_THREADS=4 python bench/accuracy_fit_time.py [--splits 3]
"""

import argparse
import os
import sys
import time
import warnings

sys.path.insert(0, os.path.dirname(__file__))
from accuracy import datasets, split  # noqa: E402

from orv_py import ORVRegressor  # noqa: E402

# One validation split, 80 trees, no ridge penalty, patience 10.
PREVIOUS = dict(n_folds=None, n_trees=80, alpha=0.0, n_iter_no_change=10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--splits", type=int, default=3)
    parser.add_argument("--threads", type=int, default=int(os.environ.get("OMP_NUM_THREADS", 4)))
    args = parser.parse_args()
    warnings.filterwarnings("ignore")

    total = {"previous": 0.0, "current": 0.0}
    print("| data | previous defaults | current defaults | current / previous |")
    print("|---|---|---|---|")
    for name, _, x, y in datasets():
        seconds = {"previous": 0.0, "current": 0.0}
        for seed in range(args.splits):
            xtr, _, ytr, _ = split(x, y, seed)
            order = [("previous", PREVIOUS), ("current", {})]
            for key, params in order if seed % 2 == 0 else order[::-1]:
                t0 = time.perf_counter()
                ORVRegressor(random_state=0, n_jobs=args.threads, **params).fit(xtr, ytr)
                seconds[key] += time.perf_counter() - t0
        for key in total:
            total[key] += seconds[key]
        print(f"| {name} | {seconds['previous']:.1f} s | {seconds['current']:.1f} s | "
              f"{seconds['current'] / seconds['previous']:.2f} |", flush=True)
    print(f"| total | {total['previous']:.1f} s | {total['current']:.1f} s | "
          f"{total['current'] / total['previous']:.2f} |")


if __name__ == "__main__":
    main()
