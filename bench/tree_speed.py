"""Side-by-side CPU and wall time of the default fit's trees on two builds.

    python bench/tree_speed.py BASE_PYTHON BRANCH_PYTHON [--repeats 2]

Each measurement is one child process (so CPU time is the child's own, all
threads); the two builds alternate run by run, so both see the same load.
`stage` rows are ORV.fit with the estimator's per-fold settings (16 trees per
epoch, n_iter 10, split_try 5, alpha 0.01, 255 bins, missing cells on) on a
fold's share of the rows (4/5); `estimator` rows are ORVRegressor() at its
defaults. The machine is shared, so read the ratios, not the seconds.
"""
import argparse
import json
import subprocess
import sys

CHILD = r"""
import sys, time, json
import numpy as np
from sklearn.datasets import make_friedman1
kind, n, threads, epochs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
x, y = make_friedman1(n_samples=n, noise=1.0, random_state=0)
import orv_py
t0, c0 = time.perf_counter(), time.process_time()
if kind == "stage":
    orv_py.ORV.fit(x, y, epochs, n_trees=16, n_iter=10, split_try=5, alpha=0.01, max_bins=255,
                   allow_missing=True, finite_x=True, verbosity=0, n_jobs=threads, seed=3)
else:
    orv_py.ORVRegressor(n_jobs=threads, random_state=0).fit(x, y)
print(json.dumps({"wall": time.perf_counter() - t0, "cpu": time.process_time() - c0}))
"""


def run(python, kind, n, threads, epochs):
    out = subprocess.run([python, "-c", CHILD, kind, str(n), str(threads), str(epochs)], check=True,
                         capture_output=True, text=True).stdout
    fit = json.loads(out.strip().splitlines()[-1])
    # The fit's own CPU time (all its threads) and wall time.
    return fit["cpu"], fit["wall"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("base")
    ap.add_argument("branch")
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--cases", default="stage:16000:8,stage:80000:3,estimator:20000:0")
    ap.add_argument("--threads", default="1,4,15")
    args = ap.parse_args()
    print("| fit | rows | threads | CPU base s | CPU branch s | CPU ratio | wall base s | wall branch s "
          "| wall ratio | cores busy base | cores busy branch |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for case in args.cases.split(","):
        kind, n, epochs = case.split(":")
        for threads in map(int, args.threads.split(",")):
            acc = {"base": [0.0, 0.0], "branch": [0.0, 0.0]}
            for _ in range(args.repeats):
                for label, py in (("base", args.base), ("branch", args.branch)):
                    r = run(py, kind, int(n), threads, int(epochs))
                    acc[label] = [a + b for a, b in zip(acc[label], r)]
            (cb, wb), (cr, wr) = acc["base"], acc["branch"]
            print(f"| {kind} | {n} | {threads} | {cb:.1f} | {cr:.1f} | {cr / cb:.3f} | {wb:.1f} | {wr:.1f} | "
                  f"{wr / wb:.3f} | {cb / wb:.1f} | {cr / wr:.1f} |", flush=True)


if __name__ == "__main__":
    sys.exit(main())
