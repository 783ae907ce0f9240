"""Tuning runs behind the settings table of accuracy.md: the ratio of ORV's test RMSE
to HistGradientBoosting's on the splits of accuracy.py, for one ORVRegressor
setting and one early-stopping scheme, clipped and unclipped.

Schemes (--scheme):
  plain   ORVRegressor(**params) as it is (with n_folds or a single split)
  refit   a single-split early-stopped fit, then a refit on all rows for its best epoch count
  refitN  the same, refit for best epochs / (1 - validation_fraction)
  cvK     K-fold cross-validation picks the epoch count (mean validation curve), one refit

HGB's scores are computed once per split count and cached in --out. Fits run in
--workers processes of --threads threads each.

Run: python bench/accuracy_tune.py NAME '{"alpha": 0.01}' [--scheme plain] [--splits 10]
     python bench/accuracy_tune.py --table   (prints the table of every result in --out)
"""

import argparse
import json
import os
import sys
import time
import warnings
from concurrent.futures import ProcessPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _util import rmse  # noqa: E402
from accuracy import datasets, split  # noqa: E402

_THREADS = 2


def _hgb_job(job):
    from sklearn.ensemble import HistGradientBoostingRegressor

    name, x, y, seed = job
    xtr, xte, ytr, yte = split(x, y, seed)
    return name, seed, rmse(yte, HistGradientBoostingRegressor(random_state=0).fit(xtr, ytr).predict(xte))


def _use_native(native):
    """Adds ``native`` (ORV.fit keyword options) to every native fit the estimator makes."""
    from orv_py import estimator

    if native and not getattr(estimator._native_args, "tuned", False):
        plain = estimator._native_args

        def tuned(est, n_rows, seed):
            args = plain(est, n_rows, seed)
            args.update(native)
            return args

        tuned.tuned = True
        estimator._native_args = tuned


def _fit(xtr, ytr, params, scheme):
    """The fitted estimator and the mean number of epochs its model(s) kept."""
    from orv_py import ORVRegressor

    params = dict(params, n_jobs=_THREADS)
    if scheme == "plain":
        est = ORVRegressor(random_state=0, **params).fit(xtr, ytr)
        return est, float(np.mean(np.asarray(est.best_epoch_) + 1))
    if scheme.startswith("refit"):
        est = ORVRegressor(random_state=0, **dict(params, n_folds=None)).fit(xtr, ytr)
        epochs = est.best_epoch_ + 1
        if not est.do_early_stopping_:
            return est, epochs
        if scheme == "refitN":
            epochs = max(1, round(epochs / (1 - est.validation_fraction)))
    elif scheme.startswith("cv"):
        from sklearn.model_selection import KFold

        curves = []
        for a, b in KFold(int(scheme[2:]), shuffle=True, random_state=0).split(xtr):
            # Each fold's validation curve, from a fit on the other folds stopped on it.
            est = ORVRegressor(random_state=0, **dict(params, n_folds=None))
            curves.append(est.fit(xtr[a], ytr[a], X_val=xtr[b], y_val=ytr[b]).validation_score_)
        longest = max(len(c) for c in curves)
        padded = np.array([np.concatenate([c, np.full(longest - len(c), c[-1])]) for c in curves])
        epochs = int(np.argmin(padded.mean(axis=0))) + 1
    else:
        raise ValueError(f"unknown scheme {scheme!r}")
    refit = dict(params, early_stopping=False, epochs=epochs)
    return ORVRegressor(random_state=0, **refit).fit(xtr, ytr), epochs


def _orv_job(job):
    name, x, y, seed, params, scheme, native = job
    _use_native(native)
    xtr, xte, ytr, yte = split(x, y, seed)
    t0 = time.perf_counter()
    est, epochs = _fit(xtr, ytr, params, scheme)
    seconds = time.perf_counter() - t0
    raw = est.model_.predict(np.ascontiguousarray(xte, dtype=np.float64))
    clipped = np.clip(raw, ytr.min(), ytr.max())
    return name, seed, {"raw": rmse(yte, raw), "clipped": rmse(yte, clipped), "epochs": epochs, "seconds": seconds}


def _summary(result, hgb, key="clipped"):
    cells, logs, wins, seconds = [], [], 0, 0.0
    for name, runs in result["runs"].items():
        seeds = sorted(runs, key=int)
        ratio = np.mean([runs[s][key] for s in seeds]) / np.mean([hgb[name][s] for s in seeds])
        cells.append(ratio)
        logs.append(np.log(ratio))
        wins += ratio <= 1.0
        seconds += sum(runs[s]["seconds"] for s in seeds)
    return list(result["runs"]), cells, float(np.exp(np.mean(logs))), int(wins), seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("name", nargs="?")
    parser.add_argument("params", nargs="?", default="{}")
    parser.add_argument("--scheme", default="plain")
    parser.add_argument("--splits", type=int, default=10)
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--out", default="accuracy_tune_results")
    parser.add_argument("--table", action="store_true")
    parser.add_argument("--native", default="{}", help="JSON of ORV.fit options added to every native fit")
    parser.add_argument("--only", default="", help="comma-separated data set names")
    args = parser.parse_args()
    warnings.filterwarnings("ignore")
    global _THREADS
    _THREADS = args.threads
    os.makedirs(args.out, exist_ok=True)
    data = [(name, x, y) for name, _, x, y in datasets() if not args.only or name in args.only.split(",")]

    hgb_file = os.path.join(args.out, f"hgb_{args.splits}.json")
    hgb = {}
    if os.path.exists(hgb_file):
        with open(hgb_file) as f:
            hgb = json.load(f)
    missing = [(n, x, y, s) for n, x, y in data for s in range(args.splits) if str(s) not in hgb.get(n, {})]
    if missing:
        with ProcessPoolExecutor(args.workers) as pool:
            for name, seed, score in pool.map(_hgb_job, missing):
                hgb.setdefault(name, {})[str(seed)] = score
        with open(hgb_file, "w") as f:
            json.dump(hgb, f)

    if args.table:
        files = sorted(f for f in os.listdir(args.out) if f.endswith(".json") and not f.startswith("hgb_"))
        for i, file in enumerate(files):
            with open(os.path.join(args.out, file)) as f:
                result = json.load(f)
            names, cells, geo, wins, seconds = _summary(result, hgb)
            if i == 0:
                print("| setting | scheme | " + " | ".join(names) + " | geometric mean | ≤ HGB | ORV fit seconds |")
                print("|" + "---|" * (len(names) + 5))
            setting = json.dumps(result["params"]) + (f" native {json.dumps(result['native'])}" if result.get("native") else "")
            print(f"| `{setting}` | {result['scheme']} | "
                  + " | ".join(f"{c:.3f}" for c in cells) + f" | {geo:.3f} | {wins} | {seconds:.0f} |")
        return

    params = json.loads(args.params)
    native = json.loads(args.native)
    jobs = [(n, x, y, s, params, args.scheme, native) for n, x, y in data for s in range(args.splits)]
    jobs.sort(key=lambda job: -len(job[2]))  # the largest first
    runs = {n: {} for n, _, _ in data}
    with ProcessPoolExecutor(args.workers) as pool:
        for name, seed, scores in pool.map(_orv_job, jobs):
            runs[name][str(seed)] = scores
    result = {"params": params, "native": native, "scheme": args.scheme, "runs": runs}
    with open(os.path.join(args.out, f"{args.name}.json"), "w") as f:
        json.dump(result, f)
    for key in ("clipped", "raw"):
        names, cells, geo, wins, seconds = _summary(result, hgb, key)
        print(f"{key:<8} " + " ".join(f"{n}={c:.3f}" for n, c in zip(names, cells))
              + f" geomean={geo:.3f} wins={wins} seconds={seconds:.0f}")


if __name__ == "__main__":
    main()
