"""Missing values: the native missing cell against mean imputation and against
scikit-learn's HistGradientBoostingRegressor (which learns NaN as its own
branch), and the cost of the feature on data without NaN.

Accuracy (test RMSE, mean and spread over seeds), two synthetic sets with
y = sin(2 x0) + x1 x2 + 0.5 x3 + noise 0.3 on standard normal features:
  informative  x0 is missing in 30% of the rows and the target is 2 higher
               there: the missingness itself carries signal;
  at random    x0, x1 and x2 are each missing in 15% of the rows, independently
               of everything: nothing to learn from the gaps themselves.
Models: ORVRegressor on X with NaN (native), ORVRegressor on X with each NaN
replaced by its column's training mean, HistGradientBoostingRegressor on X
with NaN and on the imputed X, all with their defaults.

Speed on NaN-free data, side by side against another build of the package:
the instruction count of ORV.fit at one thread under callgrind (the count of
the script with the fit minus the same script without it), per engine, for
each of two interpreters:

    python bench/missing.py                                   # accuracy
    python bench/missing.py --callgrind /base/python /new/python

Needs scikit-learn (the bench extra) for the accuracy part.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))


def make_set(kind, n, rng):
    x = rng.normal(size=(n, 6))
    y = np.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * x[:, 3] + 0.3 * rng.normal(size=n)
    x = x.copy()
    if kind == "informative":
        gone = rng.random(n) < 0.3
        x[gone, 0] = np.nan
        y = y + 2.0 * gone
    else:
        for j in range(3):
            x[rng.random(n) < 0.15, j] = np.nan
    return x, y


def impute(x_train, x_test):
    means = np.nanmean(x_train, axis=0)
    fill = lambda x: np.where(np.isnan(x), means, x)  # noqa: E731
    return fill(x_train), fill(x_test)


def accuracy(seeds, n_train, n_test):
    from sklearn.ensemble import HistGradientBoostingRegressor

    from orv_py import ORVRegressor

    models = {
        "ORV native": lambda s: ORVRegressor(random_state=s),
        "ORV mean-imputed": lambda s: ORVRegressor(random_state=s),
        "HGB native": lambda s: HistGradientBoostingRegressor(random_state=s),
        "HGB mean-imputed": lambda s: HistGradientBoostingRegressor(random_state=s),
    }
    rows = []
    for kind in ("informative", "at random"):
        scores = {name: [] for name in models}
        seconds = {name: [] for name in models}
        for seed in range(seeds):
            rng = np.random.default_rng(seed)
            x, y = make_set(kind, n_train + n_test, rng)
            xa, xb, ya, yb = x[:n_train], x[n_train:], y[:n_train], y[n_train:]
            ia, ib = impute(xa, xb)
            for name, make in models.items():
                fa, fb = (ia, ib) if "imputed" in name else (xa, xb)
                start = time.perf_counter()
                model = make(seed).fit(fa, ya)
                seconds[name].append(time.perf_counter() - start)
                scores[name].append(float(np.sqrt(np.mean((model.predict(fb) - yb) ** 2))))
        for name in models:
            rows.append((kind, name, np.mean(scores[name]), np.std(scores[name]), np.mean(seconds[name])))
    print(f"n_train={n_train}, n_test={n_test}, {seeds} seeds, test RMSE")
    print("| set | model | RMSE mean | RMSE sd | fit s |")
    print("|---|---|---|---|---|")
    for kind, name, mean, sd, sec in rows:
        print(f"| {kind} | {name} | {mean:.4f} | {sd:.4f} | {sec:.2f} |")


# One fit at one thread on NaN-free data. Counted without and with the fit
# (same imports and data): the difference is the fit's instruction count.
_FIT = """
import numpy as np
from orv_py import ORV
rng = np.random.default_rng(0)
x = rng.normal(size=({n}, {p}))
y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.1 * rng.normal(size={n})
if {run}:
    ORV.fit(x, y, {epochs}, n_trees={trees}, n_iter={n_iter}, verbosity=0, n_jobs=1{extra})
"""

_CASES = {
    "per-position": dict(n=20000, p=10, epochs=3, trees=5, n_iter=10, extra=""),
    "binned (max_bins=255)": dict(n=20000, p=10, epochs=3, trees=5, n_iter=10, extra=", max_bins=255"),
}


def _total(python, code):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        env = dict(os.environ, OMP_NUM_THREADS="1")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", python, "-c", code],
                       check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as f:
            return int(re.search(r"^(?:summary|totals):\s+(\d+)", f.read(), re.MULTILINE).group(1))


def instructions(python, case):
    return _total(python, _FIT.format(run=True, **case)) - _total(python, _FIT.format(run=False, **case))


def callgrind(base, new):
    print("| case | base Ir | new Ir | new / base |")
    print("|---|---|---|---|")
    for name, case in _CASES.items():
        a, b = instructions(base, case), instructions(new, case)
        print(f"| {name} | {a} | {b} | {b / a:.4f} |", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", type=int, default=3)
    ap.add_argument("--train", type=int, default=4000)
    ap.add_argument("--test", type=int, default=4000)
    ap.add_argument("--callgrind", nargs=2, metavar=("BASE_PYTHON", "NEW_PYTHON"))
    args = ap.parse_args()
    if args.callgrind:
        callgrind(*args.callgrind)
    else:
        accuracy(args.seeds, args.train, args.test)


if __name__ == "__main__":
    main()
