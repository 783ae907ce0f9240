"""The accuracy-time frontier of ORVRegressor's defaults on the whole accuracy suite.

Every candidate (a set of ORVRegressor parameters over the defaults) is fitted
on every data set of bench/accuracy.py, on the same 75/25 splits (paired by
seed), at one thread (n_jobs=1, OMP_NUM_THREADS=1), so that CPU time is clean
when the machine is loaded; HistGradientBoostingRegressor at its defaults, at
one thread, is the reference of every RMSE. Each fit's test RMSE, CPU seconds
and wall seconds go to a JSON file (``--out``), so candidates can run in
parallel processes; ``--report`` reads every file given and writes the table.

Run:
    OMP_NUM_THREADS=1 python bench/defaults_frontier.py --splits 2 --candidates defaults,n_trees=8 --out a.json
    python bench/defaults_frontier.py --report a.json,b.json --splits 2 --markdown out.md
"""

import argparse
import json
import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _util import rmse  # noqa: E402
from accuracy import datasets, split  # noqa: E402

# name -> ORVRegressor parameters over its defaults
CANDIDATES = {
    "defaults": {},
    "n_trees=8": {"n_trees": 8},
    "n_trees=12": {"n_trees": 12},
    "n_folds=3": {"n_folds": 3},
    "n_folds=3, n_trees=8": {"n_folds": 3, "n_trees": 8},
    "n_folds=3, n_trees=12": {"n_folds": 3, "n_trees": 12},
    "n_iter_no_change=3": {"n_iter_no_change": 3},
    "n_folds=3, n_iter_no_change=3": {"n_folds": 3, "n_iter_no_change": 3},
    "split_try=3": {"split_try": 3},
    "n_iter=8": {"n_iter": 8},
    "n_folds=None": {"n_folds": None},
    "n_trees=8, n_iter_no_change=3": {"n_trees": 8, "n_iter_no_change": 3},
    "n_trees=12, n_iter_no_change=3": {"n_trees": 12, "n_iter_no_change": 3},
}


def fit_one(make, xtr, ytr, xte, yte):
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=1):
        model = make()
        c0, t0 = time.process_time(), time.perf_counter()
        model.fit(xtr, ytr)
        cpu, wall = time.process_time() - c0, time.perf_counter() - t0
        err = rmse(yte, model.predict(xte))
    epochs = float(np.mean(np.asarray(model.best_epoch_) + 1)) if hasattr(model, "best_epoch_") else 0.0
    return {"rmse": err, "cpu": cpu, "wall": wall, "epochs": epochs}


def run(args):
    from sklearn.ensemble import HistGradientBoostingRegressor

    from orv_py import ORVRegressor

    results = {}
    if os.path.exists(args.out):
        with open(args.out) as f:
            results = json.load(f)
    names = [c for c in args.candidates.split(";") if c]
    for data, _, x, y in datasets():
        if args.only and data not in args.only.split(","):
            continue
        for seed in range(args.first_split, args.splits):
            xtr, xte, ytr, yte = split(x, y, seed)
            makers = [(n, lambda n=n: ORVRegressor(random_state=0, n_jobs=1, **CANDIDATES[n])) for n in names]
            if args.hgb:
                makers.append(("HGB", lambda: HistGradientBoostingRegressor(random_state=0)))
            for name, make in makers:
                key = f"{name}|{data}|{seed}"
                if key in results:
                    continue
                results[key] = fit_one(make, xtr, ytr, xte, yte)
                print(key, results[key], flush=True)
                with open(args.out, "w") as f:
                    json.dump(results, f, indent=0)


def report(args):
    results = {}
    for file in args.report.split(","):
        with open(file) as f:
            results.update(json.load(f))
    sets = [d for d, *_ in datasets()]
    # per set, the splits that the defaults and HGB have (a run cut short has fewer)
    seeds_of = {d: [s for s in range(args.splits) if all(f"{c}|{d}|{s}" in results for c in ("defaults", "HGB"))]
                for d in sets}
    cands = [c for c in CANDIDATES if all(f"{c}|{d}|{s}" in results for d in sets for s in seeds_of[d])]

    def mean(c, d, field):
        return float(np.mean([results[f"{c}|{d}|{s}"][field] for s in seeds_of[d]]))

    rows = []
    for c in cands:
        vs_hgb = np.array([mean(c, d, "rmse") / mean("HGB", d, "rmse") for d in sets])
        # paired by seed: the ratio to the defaults on each split, averaged over the splits
        vs_def = np.array([np.mean([results[f"{c}|{d}|{s}"]["rmse"] / results[f"defaults|{d}|{s}"]["rmse"]
                                    for s in seeds_of[d]]) for d in sets])
        cpu = sum(mean(c, d, "cpu") for d in sets)
        cpu_sets = np.array([mean(c, d, "cpu") / mean("defaults", d, "cpu") for d in sets])
        worst = int(np.argmax(vs_def))
        rows.append((c, float(np.exp(np.mean(np.log(vs_hgb)))), float(np.exp(np.mean(np.log(vs_def)))),
                     float(vs_def[worst]), sets[worst], cpu, cpu / sum(mean("defaults", d, "cpu") for d in sets),
                     cpu / sum(mean("HGB", d, "cpu") for d in sets), float(np.exp(np.mean(np.log(cpu_sets)))),
                     int(np.sum(vs_hgb <= 1.0))))
    rows.sort(key=lambda r: r[5])
    lines = [
        f"{len(sets)} data sets of bench/accuracy.py, up to {args.splits} splits each (seeds 0 to {args.splits - 1}), "
        "every model at one thread; CPU seconds summed over the sets (mean over the splits).",
        "",
        "| candidate | geo-mean RMSE / HGB | geo-mean RMSE / defaults (paired) | worst set / defaults | "
        "total CPU s | CPU / defaults | CPU / HGB | geo-mean per-set CPU / defaults | sets ≤ HGB | frontier |",
        "|---|---:|---:|---|---:|---:|---:|---:|---:|---|",
    ]
    best = float("inf")
    for r in rows:
        on = r[1] < best - 1e-12
        best = min(best, r[1])
        lines.append(f"| {r[0]} | {r[1]:.4f} | {r[2]:.4f} | {r[3]:.4f} ({r[4]}) | {r[5]:.1f} | {r[6]:.2f} | "
                     f"{r[7]:.1f} | {r[8]:.2f} | {r[9]} of {len(sets)} | {'yes' if on else ''} |")
    lines += ["", "Per set (splits in brackets), RMSE / defaults (paired, mean over the splits) and CPU / defaults:", "",
              "| data | " + " | ".join(cands) + " |", "|---|" + "---:|" * len(cands)]
    for d in sets:
        cells = []
        for c in cands:
            rr = np.mean([results[f"{c}|{d}|{s}"]["rmse"] / results[f"defaults|{d}|{s}"]["rmse"]
                          for s in seeds_of[d]])
            cells.append(f"{rr:.3f} / {mean(c, d, 'cpu') / mean('defaults', d, 'cpu'):.2f}")
        lines.append(f"| {d} ({len(seeds_of[d])}) | " + " | ".join(cells) + " |")
    text = "\n".join(lines) + "\n"
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--splits", type=int, default=2)
    parser.add_argument("--first-split", type=int, default=0)
    parser.add_argument("--candidates", default="defaults", help="';'-separated names of CANDIDATES")
    parser.add_argument("--hgb", action="store_true", help="fit HGB too")
    parser.add_argument("--only", default="", help="comma-separated data set names")
    parser.add_argument("--out", default="frontier.json")
    parser.add_argument("--report", default="", help="comma-separated JSON files: write the table only")
    parser.add_argument("--markdown", default="")
    args = parser.parse_args()
    warnings.filterwarnings("ignore")
    report(args) if args.report else run(args)


if __name__ == "__main__":
    main()
