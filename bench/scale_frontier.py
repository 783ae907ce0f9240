"""The accuracy-time frontier of ORVRegressor's size rules (folds, rows per
tree, trees per stage) from 20 000 to 200 000 training rows.

Every candidate is a set of ORVRegressor parameters over the defaults, fitted
at one thread (n_jobs=1, OMP_NUM_THREADS=1) so that CPU time is clean on a
loaded machine, on the same data per seed (paired): Friedman #1 (10 features,
noise 1, the data of bench/fit_speed.py for the same seed) and two sets no
default was tuned on, "steps20" (steps and interactions of 20 features, 12 of
them noise) and "hetero" (a smooth target whose noise grows with a feature,
8 of 12 features noise). HistGradientBoosting and LightGBM at their defaults,
at one thread, are the references. Each fit runs in a fresh process; its
result is appended to a JSON-lines file (``--out``) and a rerun skips the
cases already there, so runs can be stopped, resumed and split.

Run:
    python bench/scale_frontier.py --out bench/data/scale_frontier.jsonl --jobs 5
    python bench/scale_frontier.py --report bench/data/scale_frontier.jsonl --markdown out.md --png out.png
"""

import argparse
import json
import multiprocessing as mp
import os
import sys
import time

import numpy as np

# name -> ORVRegressor parameters over its defaults ("today": the defaults of
# the installed build).
CANDIDATES = {
    "today": {},
    "folds=3": {"n_folds": 3},
    "folds=2": {"n_folds": 2},
    "holdout": {"n_folds": None},
    "holdout, ms=16k": {"n_folds": None, "max_samples": 16_384},
    "holdout, ms=32k": {"n_folds": None, "max_samples": 32_768},
    "folds=2, ms=16k": {"n_folds": 2, "max_samples": 16_384},
    "folds=3, ms=16k": {"n_folds": 3, "max_samples": 16_384},
    "holdout, ms=16k, trees=8, epochs=200": {"n_folds": None, "max_samples": 16_384, "n_trees": 8, "epochs": 200},
    "holdout, ms=8k": {"n_folds": None, "max_samples": 8_192},
}
PEERS = ("HGB", "LightGBM")

# (data, rows) -> candidates run there
PLAN = {
    ("friedman1", 20_000): ["today", "folds=3", "folds=2", "holdout", "holdout, ms=16k", "folds=2, ms=16k",
                            "holdout, ms=16k, trees=8, epochs=200"],
    ("friedman1", 200_000): ["today", "holdout, ms=16k", "folds=2, ms=16k", "holdout, ms=8k",
                             "holdout, ms=16k, trees=8, epochs=200"],
}
for _data in ("friedman1", "steps20", "hetero"):
    for _rows in (50_000, 100_000):
        PLAN[(_data, _rows)] = list(CANDIDATES)

N_TEST = 50_000


def make_data(name, n, seed):
    """(x, y, x_test, y_test) of data set ``name`` with n training rows."""
    rng = np.random.default_rng(seed)
    m = n + N_TEST
    if name == "friedman1":  # bench/fit_speed.py's data for the same seed
        x = rng.uniform(size=(m, 10))
        y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
             + rng.normal(size=m))
    elif name == "steps20":
        x = rng.uniform(size=(m, 20))
        y = (np.floor(4 * x[:, 0]) + 2 * (x[:, 1] > 0.3) - 1.5 * np.floor(3 * x[:, 2]) + np.round(5 * x[:, 3]) / 2
             + 3 * (x[:, 4] > 0.5) * (x[:, 5] > 0.5) + 2 * (x[:, 6] < 0.4) * np.floor(3 * x[:, 7])
             + rng.normal(scale=0.5, size=m))
    elif name == "hetero":
        x = rng.normal(size=(m, 12))
        mean = 3 * np.tanh(x[:, 0]) + 2 * np.sin(2 * x[:, 1]) + x[:, 2] * x[:, 3]
        y = mean + (0.3 + np.abs(x[:, 0]) + 0.5 * (x[:, 2] > 0)) * rng.normal(size=m)
    else:
        raise ValueError(name)
    return x[:n], y[:n], x[n:], y[n:]


def fit_case(case):
    """One fit in this (fresh) process at one thread; the case's result."""
    name, n, seed, cand = case
    from threadpoolctl import threadpool_limits

    x, y, xt, yt = make_data(name, n, seed)
    if cand == "HGB":
        from sklearn.ensemble import HistGradientBoostingRegressor

        est = HistGradientBoostingRegressor(random_state=seed)
    elif cand == "LightGBM":
        import lightgbm

        est = lightgbm.LGBMRegressor(random_state=seed, verbose=-1, n_jobs=1)
    else:
        from orv_py import ORVRegressor

        est = ORVRegressor(random_state=seed, n_jobs=1, **CANDIDATES[cand])
    with threadpool_limits(limits=1):
        c0, t0 = time.process_time(), time.perf_counter()
        est.fit(x, y)
        cpu, wall = time.process_time() - c0, time.perf_counter() - t0
        pred = est.predict(xt)
    out = {"data": name, "rows": n, "seed": seed, "cand": cand, "cpu": cpu, "wall": wall,
           "rmse": float(np.sqrt(np.mean((pred - yt) ** 2)))}
    if hasattr(est, "n_epochs_"):
        out["epochs_run"] = np.asarray(est.n_epochs_).tolist()
        out["best_epoch"] = np.asarray(est.best_epoch_).tolist()
    return out


def _key(r):
    return (r["data"], r["rows"], r["seed"], r["cand"])


def _cost(case):
    """A rough CPU-second guess, to start the longest fits first."""
    name, n, _, cand = case
    if cand in PEERS:
        return n * 1e-5
    kw = CANDIDATES[cand]
    folds = kw.get("n_folds", 5 if n < 200_000 else 1) or 1
    rows = min(n, kw.get("max_samples", n))
    return folds * rows * n ** 0.5 * kw.get("n_trees", 16) * 1e-6


def run(args):
    done = set()
    if os.path.exists(args.out):
        with open(args.out) as f:
            done = {_key(json.loads(line)) for line in f if line.strip()}
    cases = [(d, n, s, c) for (d, n), cands in PLAN.items() if args.data is None or d in args.data
             for s in range(args.seeds) for c in [*cands, *PEERS]]
    cases = sorted((c for c in cases if c not in done), key=_cost, reverse=True)
    print(f"{len(cases)} fits to run", flush=True)
    os.environ["OMP_NUM_THREADS"] = "1"
    with mp.get_context("spawn").Pool(args.jobs, maxtasksperchild=1) as pool, open(args.out, "a") as f:
        for r in pool.imap_unordered(fit_case, cases):
            f.write(json.dumps(r) + "\n")
            f.flush()
            print(json.dumps(r), flush=True)


def report(args):
    rows = [json.loads(line) for path in args.report.split(",") for line in open(path) if line.strip()]
    res = {_key(r): r for r in rows}
    lines = []
    points = {}
    for (d, n), cands in PLAN.items():
        seeds = sorted({r["seed"] for r in rows if r["data"] == d and r["rows"] == n})
        ok = [s for s in seeds if all((d, n, s, c) in res for c in ["today", *PEERS])]
        if not ok:
            continue
        lines.append(f"\n### {d}, {n} training rows ({len(ok)} seeds: {', '.join(map(str, ok))})\n")
        lines.append("| candidate | test RMSE | / today (paired) | / HGB | / LightGBM | CPU s | CPU / today "
                     "| CPU / HGB | CPU / LightGBM | epochs run (kept) per model | ORV frontier |")
        lines.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---|")

        def mean(c, field, rel=None):
            return float(np.mean([res[(d, n, s, c)][field] / (res[(d, n, s, rel)][field] if rel else 1) for s in ok]))

        entries = []
        for c in [*cands, *PEERS]:
            if not all((d, n, s, c) in res for s in ok):
                continue
            entries.append((c, mean(c, "rmse"), mean(c, "cpu")))
        # ORV's own frontier: the peers are references, not candidates.
        front = {c for c, e, t in entries if c not in PEERS
                 and not any(e2 < e and t2 < t for c2, e2, t2 in entries if c2 != c and c2 not in PEERS)}
        for c, err, cpu in entries:
            ep = ""
            if c not in PEERS:
                run_ = np.mean([np.mean(res[(d, n, s, c)]["epochs_run"]) for s in ok])
                kept = np.mean([np.mean(np.asarray(res[(d, n, s, c)]["best_epoch"]) + 1) for s in ok])
                ep = f"{run_:.0f} ({kept:.0f})"
            lines.append(f"| {c} | {err:.4f} | {mean(c, 'rmse', 'today'):.4f} | {mean(c, 'rmse', 'HGB'):.3f} | "
                         f"{mean(c, 'rmse', 'LightGBM'):.3f} | {cpu:.1f} | {mean(c, 'cpu', 'today'):.3f} | "
                         f"{mean(c, 'cpu', 'HGB'):.1f} | {mean(c, 'cpu', 'LightGBM'):.1f} | {ep} | "
                         f"{'yes' if c in front else ''} |")
            points.setdefault((d, n), []).append((c, err, cpu))
    text = "\n".join(lines)
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")
    if args.png:
        _plot(points, args.png)


def _plot(points, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    keys = list(points)
    cols = 3
    fig, axes = plt.subplots((len(keys) + cols - 1) // cols, cols, figsize=(5 * cols, 4 * ((len(keys) + 2) // cols)))
    for ax, key in zip(np.ravel(axes), keys):
        for c, err, cpu in points[key]:
            ax.scatter(cpu, err, marker="s" if c in PEERS else "o", color="k" if c in PEERS else None)
            ax.annotate(c, (cpu, err), fontsize=6)
        ax.set_xscale("log")
        ax.set_xlabel("CPU s (one thread)")
        ax.set_ylabel("test RMSE")
        ax.set_title(f"{key[0]}, {key[1]} rows", fontsize=9)
    for ax in np.ravel(axes)[len(keys):]:
        ax.axis("off")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default="bench/data/scale_frontier.jsonl")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--seeds", type=int, default=2)
    ap.add_argument("--data", type=lambda s: s.split(","), default=None)
    ap.add_argument("--report")
    ap.add_argument("--markdown")
    ap.add_argument("--png")
    args = ap.parse_args()
    report(args) if args.report else run(args)


if __name__ == "__main__":
    sys.exit(main())
