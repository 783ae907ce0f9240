"""How the default fit's time grows with rows and features: ORVRegressor() against
LightGBM at its defaults, on Friedman #1 (noise 1), at one thread and at four.

Rows: 10k, 30k, 100k, 300k and 1M training rows of 10 features; features: 10,
40 and 160 (the 5 beyond Friedman's first five are noise) at 30k rows. Test
RMSE on 50 000 further rows. Each fit's CPU seconds (process time, every
thread), wall seconds, epochs, RMSE and peak memory go to a JSON file, so cases
can run in separate processes; ``--report`` fits the log-log exponents and
writes the table and a log-log plot.

Run:
    python bench/growth.py --cases rows --threads 1 4 --out growth.json
    python bench/growth.py --cases 1000000x10 --threads 4 --out growth_1m.json
    python bench/growth.py --report growth.json,growth_1m.json --markdown bench/growth.md --png bench/growth.png
"""

import argparse
import json
import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _util import peak_rss_mib, reset_peak_rss, rmse  # noqa: E402

ROWS = [10_000, 30_000, 100_000, 300_000, 1_000_000]
FEATURES = [10, 40, 160]
FEATURE_ROWS = 30_000
TEST_ROWS = 50_000


def cases(series):
    """(rows, features) of a --cases word: rows, features, or RxP."""
    if series == "rows":
        return [(n, 10) for n in ROWS]
    if series == "features":
        return [(FEATURE_ROWS, p) for p in FEATURES]
    n, p = series.split("x")
    return [(int(n), int(p))]


def data(rows, features):
    from sklearn.datasets import make_friedman1

    x, y = make_friedman1(n_samples=rows + TEST_ROWS, n_features=features, noise=1.0, random_state=0)
    return np.ascontiguousarray(x[:rows]), np.ascontiguousarray(x[rows:]), y[:rows].copy(), y[rows:].copy()


def make(model, threads, params):
    if model == "ORV":
        from orv_py import ORVRegressor

        return ORVRegressor(random_state=0, n_jobs=threads, **params)
    import lightgbm

    return lightgbm.LGBMRegressor(random_state=0, n_jobs=threads, verbose=-1)


def run(args):
    from threadpoolctl import threadpool_limits

    params = json.loads(args.params)
    results = {}
    if os.path.exists(args.out):
        with open(args.out) as f:
            results = json.load(f)
    for series in args.cases:
        for rows, p in cases(series):
            xtr, xte, ytr, yte = data(rows, p)
            for threads in args.threads:
                for model in args.models.split(","):
                    key = f"{model}|{rows}|{p}|{threads}"
                    if key in results:
                        continue
                    est = make(model, threads, params)
                    with threadpool_limits(limits=threads):
                        reset_peak_rss()
                        c0, t0 = time.process_time(), time.perf_counter()
                        est.fit(xtr, ytr)
                        cpu, wall = time.process_time() - c0, time.perf_counter() - t0
                        peak = peak_rss_mib()
                        err = rmse(yte, est.predict(xte))
                    entry = {"cpu": cpu, "wall": wall, "rmse": err, "peak_mib": peak, "params": params}
                    if model == "ORV":
                        entry["epochs_kept"] = float(np.mean(np.asarray(est.best_epoch_) + 1))
                        entry["epochs_run"] = float(np.mean(est.n_epochs_))
                        entry["folds"] = int(np.size(est.best_epoch_))
                    results[key] = entry
                    print(key, entry, flush=True)
                    with open(args.out, "w") as f:
                        json.dump(results, f, indent=0)


def slope(xs, ys):
    """The least-squares exponent of ys ~ xs**k."""
    return float(np.polyfit(np.log(xs), np.log(ys), 1)[0])


def report(args):
    results = {}
    for file in args.report.split(","):
        with open(file) as f:
            results.update(json.load(f))
    threads = sorted({int(k.split("|")[3]) for k in results})

    def get(model, n, p, t):
        return results.get(f"{model}|{n}|{p}|{t}")

    lines = ["Friedman #1, noise 1, test RMSE on 50 000 further rows; ORVRegressor(random_state=0, "
             f"n_jobs=threads) at its defaults, LightGBM at its defaults. CPU s: process time of every thread.", ""]
    head = ("| rows × features | threads | ORV wall s | ORV CPU s | ORV cores | epochs run / kept (folds) | "
            "ORV RMSE | LightGBM wall s | LightGBM CPU s | LightGBM RMSE | wall ORV / LightGBM | ORV peak MiB |")
    lines += [head, "|" + "---|" * (head.count("|") - 1)]
    order = [(n, 10) for n in ROWS] + [(FEATURE_ROWS, p) for p in FEATURES if p != 10]
    for n, p in order:
        for t in threads:
            o, lg = get("ORV", n, p, t), get("LightGBM", n, p, t)
            if not o and not lg:
                continue
            cell = lambda r, f, fmt: format(r[f], fmt) if r else "–"  # noqa: E731
            ratio = f"{o['wall'] / lg['wall']:.1f}×" if o and lg else "–"
            ep = f"{o['epochs_run']:.0f} / {o['epochs_kept']:.1f} ({o['folds']})" if o else "–"
            cores = f"{o['cpu'] / o['wall']:.1f}" if o else "–"
            lines.append(f"| {n} × {p} | {t} | {cell(o, 'wall', '.2f')} | {cell(o, 'cpu', '.2f')} | {cores} | {ep} | "
                         f"{cell(o, 'rmse', '.4f')} | {cell(lg, 'wall', '.2f')} | {cell(lg, 'cpu', '.2f')} | "
                         f"{cell(lg, 'rmse', '.4f')} | {ratio} | {cell(o, 'peak_mib', '.0f')} |")
    lines += ["", "Fitted exponents k of time ~ size^k (least squares on log-log, CPU s; wall s in brackets):", "",
              "| series | threads | ORV | LightGBM | ORV epochs run |", "|---|---|---:|---:|---:|"]
    segments = [("rows 10k–100k", ROWS[:3], "rows"), ("rows 100k–1M", ROWS[2:], "rows"),
                ("rows 10k–1M", ROWS, "rows"), ("features 10–160 at 30k rows", FEATURES, "features")]
    for label, sizes, kind in segments:
        for t in threads:
            pts = [(s, 10) if kind == "rows" else (FEATURE_ROWS, s) for s in sizes]
            cells = []
            for model in ("ORV", "LightGBM"):
                have = [(s, get(model, *pt, t)) for s, pt in zip(sizes, pts) if get(model, *pt, t)]
                if len(have) < 2:
                    cells.append("–")
                    continue
                xs = [s for s, _ in have]
                cells.append(f"{slope(xs, [r['cpu'] for _, r in have]):.2f} "
                             f"({slope(xs, [r['wall'] for _, r in have]):.2f})"
                             + ("" if len(have) == len(sizes) else f" [{len(have)} of {len(sizes)}]"))
            have = [(s, get("ORV", *pt, t)) for s, pt in zip(sizes, pts) if get("ORV", *pt, t)]
            ep = f"{slope([s for s, _ in have], [r['epochs_run'] for _, r in have]):.2f}" if len(have) > 1 else "–"
            lines.append(f"| {label} | {t} | {cells[0]} | {cells[1]} | {ep} |")
    text = "\n".join(lines) + "\n"
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)
    if args.png:
        plot(get, threads, args.png)


def plot(get, threads, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 2, figsize=(11, 4.5))
    for ax, kind, sizes in ((axes[0], "rows", ROWS), (axes[1], "features", FEATURES)):
        for model, color in (("ORV", "tab:blue"), ("LightGBM", "tab:orange")):
            for t, style in zip(threads, ("-o", "--s", ":^")):
                pts = [(s, get(model, *((s, 10) if kind == "rows" else (FEATURE_ROWS, s)), t)) for s in sizes]
                pts = [(s, r["cpu"]) for s, r in pts if r]
                if pts:
                    ax.loglog(*zip(*pts), style, color=color, label=f"{model}, {t} thread(s)")
        ax.set_xlabel("training rows (10 features)" if kind == "rows" else f"features ({FEATURE_ROWS} rows)")
        ax.set_ylabel("fit CPU seconds (every thread)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig.suptitle("Fit time of the defaults, Friedman #1")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", nargs="*", default=["rows", "features"], help="rows, features or RxP")
    parser.add_argument("--threads", type=int, nargs="*", default=[1, 4])
    parser.add_argument("--models", default="ORV,LightGBM")
    parser.add_argument("--params", default="{}", help="JSON of ORVRegressor parameters over its defaults")
    parser.add_argument("--out", default="growth.json")
    parser.add_argument("--report", default="")
    parser.add_argument("--markdown", default="")
    parser.add_argument("--png", default="")
    args = parser.parse_args()
    warnings.filterwarnings("ignore")
    report(args) if args.report else run(args)


if __name__ == "__main__":
    main()
