"""Paired comparison of ORVRegressor variants against its defaults on the
accuracy suite (bench/accuracy.py's 15 sets and 75/25 splits): test RMSE and
fit CPU time per (variant, set, split), each fit cached as one JSON file so
that several processes can fill the cache side by side and a stopped run
resumes.

A variant is a name of VARIANTS below: a function of the training rows that
returns the ORVRegressor parameters (so a variant may scale a parameter with
the data). Every model runs on one thread (n_jobs=1), so process CPU time is
the fit's CPU time.

Fill:  python bench/split_search.py --variants defaults,folds10 --splits 5 [--only steps,fair]
Table: python bench/split_search.py --table --variants defaults,folds10 --splits 5
"""

import argparse
import json
import math
import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _util import rmse  # noqa: E402
from accuracy import datasets, split  # noqa: E402

# The estimator fits each fold model on this share of the training rows (5 folds).
_FOLD_SHARE = 0.8


def _n_iter_sqrt(n_train):
    # 10 splits up to 500 fitted rows, growing with the square root of the rows, at most 30.
    return int(min(30, max(10, round(10 * math.sqrt(_FOLD_SHARE * n_train / 500)))))


# The estimator's defaults before positions_per_try and the small-data folds
# ("defaults" in the cache and the tables): its module constants set back.
_BEFORE = {"MOD:_POSITIONS_PER_TRY": None, "MOD:_SMALL_FOLDS_MAX_ROWS": 0}


def _before(**params):
    return {**_BEFORE, **params}


VARIANTS = {
    "defaults": lambda n: _before(),
    "seed1": lambda n: _before(random_state=1),
    # More draws where a feature has many candidate positions: one per r positions, at least split_try.
    **{f"tries_per_{r}": (lambda r: lambda n: {**_before(), "MOD:_POSITIONS_PER_TRY": r})(r) for r in (50, 100, 200)},
    # More draws in the first epochs only: T in the first E epochs, then split_try. These need the
    # temporary switch of bench/split_search_switch.patch (git apply it and rebuild); it is no option.
    **{f"early_tries_{t}x{e}": (lambda t, e: lambda n: {**_before(), "ENV:ORV_TMP_EARLY_TRIES": f"{t},{e}"})(t, e)
       for t, e in ((20, 10), (20, 5), (10, 20))},
    "n_iter_sqrt": lambda n: _before(n_iter=_n_iter_sqrt(n)),
    "folds10": lambda n: _before(n_folds=10),
    # The defaults of this build (positions_per_try=200, ten folds below 200 rows).
    "new_defaults": lambda n: {},
}

# Row rules between two fitted variants, tabulated from their fits without
# fitting again: the training rows choose the variant whose fits a set takes.
# Ten folds need 40 rows (early stopping needs 4 rows per fold).
RULES = {f"folds10_below_{r}": (lambda r: lambda n: "folds10" if 40 <= n < r else "defaults")(r)
         for r in (200, 500, 1000, 2000, 5000)}


def _key(variant, data, seed):
    return f"{variant}|{data}|{seed}"


def _path(cache, key):
    return os.path.join(cache, key.replace("|", "__") + ".json")


def fit_one(variant, data, x, y, seed, cache):
    from orv_py import ORVRegressor, estimator

    path = _path(cache, _key(variant, data, seed))
    if os.path.exists(path):
        return
    xtr, xte, ytr, yte = split(x, y, seed)
    params = {"random_state": 0, "n_jobs": 1, **VARIANTS[variant](len(ytr))}
    # Switches of the split search that are no estimator parameter travel as environment variables.
    env = {k[4:]: params.pop(k) for k in list(params) if k.startswith("ENV:")}
    # Estimator constants that are no parameter are set on its module for the fit.
    constants = {k[4:]: params.pop(k) for k in list(params) if k.startswith("MOD:")}
    saved = {k: getattr(estimator, k) for k in constants}
    os.environ.update(env)
    for k, v in constants.items():
        setattr(estimator, k, v)
    model = ORVRegressor(**params)
    cpu0, wall0 = time.process_time(), time.perf_counter()
    model.fit(xtr, ytr)
    cpu, wall = time.process_time() - cpu0, time.perf_counter() - wall0
    for k in env:
        del os.environ[k]
    for k, v in saved.items():
        setattr(estimator, k, v)
    entry = {"rmse": rmse(yte, model.predict(xte)), "cpu": cpu, "wall": wall,
             "epochs": float(np.mean(np.asarray(model.best_epoch_) + 1)), "params": repr({**params, **env, **constants})}
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(entry, f)
    os.replace(tmp, path)
    print(f"{variant:<20} {data:<13} split {seed}: rmse {entry['rmse']:.5g} cpu {cpu:.1f}s", flush=True)


def _load(cache, variant, data, splits, n_train=None):
    if variant in RULES:
        variant = RULES[variant](n_train)
    out = []
    for seed in range(splits):
        path = _path(cache, _key(variant, data, seed))
        if not os.path.exists(path):
            return None
        with open(path) as f:
            out.append(json.load(f))
    return out


def _gmean(values):
    return float(np.exp(np.mean(np.log(values))))


def table(args, names, n_train):
    """Per set: mean RMSE of the variant over the splits / the defaults' (the same splits);
    geometric mean, worst set, and the geometric mean over the sets of the CPU ratio."""
    variants = [v for v in args.variants.split(",") if v != "defaults"]
    head = "| variant | " + " | ".join(names) + " | geometric mean | worst set | CPU vs defaults |"
    lines = [head, "|" + "---|" * (head.count("|") - 1)]
    for v in variants:
        cells, ratios, cpus, worst = [], [], [], (0.0, "")
        for name in names:
            base = _load(args.cache, "defaults", name, args.splits)
            var = _load(args.cache, v, name, args.splits, n_train=n_train[name])
            if base is None or var is None:
                cells.append("")
                continue
            r = np.mean([e["rmse"] for e in var]) / np.mean([e["rmse"] for e in base])
            c = sum(e["cpu"] for e in var) / sum(e["cpu"] for e in base)
            cells.append(f"{r:.3f}")
            ratios.append(r)
            cpus.append(c)
            worst = max(worst, (r, name))
        summary = (f"{_gmean(ratios):.4f} ({len(ratios)} sets) | {worst[0]:.3f} ({worst[1]}) | {_gmean(cpus):.2f}"
                   if ratios else " | | ")
        lines.append(f"| {v} | " + " | ".join(cells) + f" | {summary} |")
    return lines


def paired(args, names, n_train):
    """Per set: the geometric mean over the splits of the variant's RMSE / the
    defaults' on the same split, its standard error (as a factor) and on how
    many splits the variant was at least as accurate."""
    lines = ["| variant | data | training rows | paired ratio | standard error (×) | at least as accurate on |",
             "|---|---|---|---|---|---|"]
    for v in [v for v in args.variants.split(",") if v != "defaults"]:
        for name in names:
            base = _load(args.cache, "defaults", name, args.splits)
            var = _load(args.cache, v, name, args.splits, n_train=n_train[name])
            if base is None or var is None:
                continue
            r = np.log([a["rmse"] / b["rmse"] for a, b in zip(var, base)])
            lines.append(f"| {v} | {name} | {n_train[name]} | {np.exp(r.mean()):.3f} | "
                         f"{np.exp(r.std(ddof=1) / np.sqrt(len(r))):.3f} | {int(np.sum(r <= 0))} of {len(r)} |")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--variants", default="defaults")
    parser.add_argument("--splits", type=int, default=2)
    parser.add_argument("--first-split", type=int, default=0)
    parser.add_argument("--only", default="", help="comma-separated data set names, in this order")
    parser.add_argument("--skip", default="", help="comma-separated data set names to leave out")
    parser.add_argument("--cache", default="build/split_cache")
    parser.add_argument("--table", action="store_true", help="fit nothing; print the table of the cache")
    parser.add_argument("--paired", action="store_true", help="with --table: per-set paired ratios instead")
    args = parser.parse_args()
    warnings.filterwarnings("ignore")
    os.makedirs(args.cache, exist_ok=True)
    sets = {name: (x, y) for name, _, x, y in datasets()}
    names = [n for n in (args.only.split(",") if args.only else sets) if n not in args.skip.split(",")]
    if args.table:
        n_train = {name: len(split(*sets[name], 0)[2]) for name in names}
        print("\n".join((paired if args.paired else table)(args, names, n_train)))
        return
    for name in names:
        x, y = sets[name]
        for seed in range(args.first_split, args.splits):
            for v in args.variants.split(","):
                fit_one(v, name, x, y, seed, args.cache)


if __name__ == "__main__":
    main()
