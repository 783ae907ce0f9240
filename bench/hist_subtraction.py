"""Histogram subtraction in the binned trees: speed and accuracy, off against on.

    python bench/hist_subtraction.py speed [--repeats 2]
    python bench/hist_subtraction.py accuracy [--seeds 3] [--sets randhie,rounded,grid300,friedman1_20k]
    python bench/hist_subtraction.py losses [--seeds 2]

`speed` runs ORV.fit with the estimator's per-fold settings (16 trees, n_iter
10, split_try 5, alpha 0.01, 255 bins, missing cells) on a fold's share of a
20 000- and a 100 000-row Friedman #1 fit, histogram_subtraction False and
True alternating in child processes of the same build, and prints the fit's
CPU time (all threads) and wall time. `accuracy` fits ORVRegressor() with the
option off and on, paired by seed (the same 75/25 split and random_state), on
the accuracy suite's sets that bin (at least 3 000 rows per fitted model) and
on Friedman #1 with 20 000 and 100 000 training rows. `losses` does the same
for the Newton fits the estimators bin: ORVClassifier on two- and three-class
make_classification data and ORVRegressor(loss="poisson"), 8 000 rows each
(test log-loss and Poisson deviance up to a constant).
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

SPEED_CHILD = r"""
import sys, time, json
from sklearn.datasets import make_friedman1
n, threads, epochs, on = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
x, y = make_friedman1(n_samples=n, noise=1.0, random_state=0)
import orv_py
t0, c0 = time.perf_counter(), time.process_time()
model, fr = orv_py.ORV.fit(x, y, epochs, n_trees=16, n_iter=10, split_try=5, alpha=0.01, max_bins=255,
                           allow_missing=True, finite_x=True, verbosity=0, n_jobs=threads, seed=3,
                           histogram_subtraction=on)
print(json.dumps({"wall": time.perf_counter() - t0, "cpu": time.process_time() - c0, "err": fr.err}))
"""


def speed(args):
    print("| rows | threads | epochs | CPU off s | CPU on s | CPU ratio | wall off s | wall on s | wall ratio "
          "| train MSE off | train MSE on |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for n, epochs in ((16000, 8), (80000, 3)):
        for threads in map(int, args.threads.split(",")):
            acc = {0: [0.0, 0.0], 1: [0.0, 0.0]}
            err = {}
            for _ in range(args.repeats):
                for on in (0, 1):
                    out = subprocess.run([sys.executable, "-c", SPEED_CHILD, str(n), str(threads), str(epochs),
                                          str(on)], check=True, capture_output=True, text=True).stdout
                    r = json.loads(out.strip().splitlines()[-1])
                    acc[on][0] += r["cpu"]
                    acc[on][1] += r["wall"]
                    err[on] = r["err"]
            (c0, w0), (c1, w1) = acc[0], acc[1]
            print(f"| {n} | {threads} | {epochs} | {c0:.2f} | {c1:.2f} | {c1 / c0:.3f} | {w0:.2f} | {w1:.2f} | "
                  f"{w1 / w0:.3f} | {err[0]:.5f} | {err[1]:.5f} |", flush=True)


def sets(names):
    sys.path.insert(0, os.path.dirname(__file__))
    import accuracy
    from sklearn.datasets import make_friedman1

    wanted = set(names)
    for name, _, x, y in accuracy.datasets():
        if name in wanted:
            yield name, np.asarray(x, float), np.asarray(y, float)
    for n in (20000, 100000):
        name = f"friedman1_{n // 1000}k"
        if name in wanted:
            # n training rows after the 75/25 split.
            x, y = make_friedman1(n_samples=n * 4 // 3, noise=1.0, random_state=0)
            yield name, x, y


def _with_option(on):
    """The estimators' native arguments with histogram_subtraction set to `on` where they bin."""
    from orv_py import estimator
    native_args = _NATIVE_ARGS.setdefault("f", estimator._native_args)

    def patched(est, n_rows, seed):
        a = native_args(est, n_rows, seed)
        if a.get("max_bins") is not None:
            a["histogram_subtraction"] = on
        return a
    return patched


_NATIVE_ARGS = {}


def losses_run(args):
    from sklearn.datasets import make_classification
    from sklearn.metrics import log_loss
    from orv_py import ORVClassifier, ORVRegressor, estimator
    import orv_py._multiclass as multiclass
    sys.path.insert(0, os.path.dirname(__file__))
    import accuracy

    def fit(make, on, xtr, ytr):
        estimator._native_args = multiclass._native_args = _with_option(on)
        c0 = time.process_time()
        est = make().fit(xtr, ytr)
        return est, time.process_time() - c0

    print("| set | seed | test loss off | test loss on | ratio | CPU off s | CPU on s |")
    print("|---|---|---|---|---|---|---|")
    cases = []
    for name, k in (("binary 8000", 2), ("3 classes 8000", 3)):
        x, y = make_classification(n_samples=8000, n_features=10, n_informative=6, n_classes=k, random_state=0)
        cases.append((name, x, y, lambda s: ORVClassifier(random_state=s, n_jobs=args.n_jobs),
                      lambda est, xte, yte: log_loss(yte, est.predict_proba(xte))))
    x = np.random.default_rng(0).uniform(size=(8000, 6))
    y = np.random.default_rng(1).poisson(np.exp(x[:, 0] + np.sin(3 * x[:, 1]))).astype(float)

    def deviance(est, xte, yte):
        p = est.predict(xte)
        return float(np.mean(p - yte * np.log(p)))
    cases.append(("poisson 8000", x, y, lambda s: ORVRegressor(loss="poisson", random_state=s, n_jobs=args.n_jobs),
                  deviance))
    original = estimator._native_args
    for name, x, y, make, loss in cases:
        for seed in range(args.seeds):
            xtr, xte, ytr, yte = accuracy.split(x, y, seed)
            res = {}
            for on in (False, True):
                est, cpu = fit(lambda: make(seed), on, xtr, ytr)
                res[on] = (loss(est, xte, yte), cpu)
            (l0, c0), (l1, c1) = res[False], res[True]
            print(f"| {name} | {seed} | {l0:.5f} | {l1:.5f} | {l1 / l0:.4f} | {c0:.1f} | {c1:.1f} |", flush=True)
    estimator._native_args = multiclass._native_args = original


def accuracy_run(args):
    sys.path.insert(0, os.path.dirname(__file__))
    import accuracy
    from orv_py import ORVRegressor
    from orv_py import estimator

    native_args = estimator._native_args
    with_option = _with_option

    print("| set | seed | train rows | RMSE off | RMSE on | ratio on/off | CPU off s | CPU on s | CPU ratio |")
    print("|---|---|---|---|---|---|---|---|---|")
    ratios = {}
    for name, x, y in sets(args.sets.split(",")):
        for seed in range(args.seeds):
            xtr, xte, ytr, yte = accuracy.split(x, y, seed)
            res = {}
            for on in (False, True):
                estimator._native_args = with_option(on)
                c0 = time.process_time()
                est = ORVRegressor(random_state=seed, n_jobs=args.n_jobs).fit(xtr, ytr)
                cpu = time.process_time() - c0
                res[on] = (float(np.sqrt(np.mean((yte - est.predict(xte)) ** 2))), cpu)
            estimator._native_args = native_args
            (r0, c0), (r1, c1) = res[False], res[True]
            ratios.setdefault(name, []).append(r1 / r0)
            print(f"| {name} | {seed} | {len(ytr)} | {r0:.5f} | {r1:.5f} | {r1 / r0:.4f} | {c0:.1f} | {c1:.1f} | "
                  f"{c1 / c0:.3f} |", flush=True)
    print()
    print("| set | mean RMSE ratio on/off | min | max |")
    print("|---|---|---|---|")
    for name, r in ratios.items():
        print(f"| {name} | {np.mean(r):.4f} | {min(r):.4f} | {max(r):.4f} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("part", choices=["speed", "accuracy", "losses"])
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument("--threads", default="1,4")
    ap.add_argument("--seeds", type=int, default=3)  # losses: 2 were run
    ap.add_argument("--n-jobs", type=int, default=4)
    ap.add_argument("--sets", default="randhie,rounded,grid300,friedman1_20k")
    args = ap.parse_args()
    {"speed": speed, "accuracy": accuracy_run, "losses": losses_run}[args.part](args)


if __name__ == "__main__":
    sys.exit(main())
