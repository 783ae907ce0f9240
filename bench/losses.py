"""ORVRegressor with the Poisson and quantile losses against HistGradientBoosting
and LightGBM with theirs, at every model's defaults otherwise.

Poisson: mean Poisson deviance on count targets. Quantiles 0.1 / 0.5 / 0.9:
mean pinball loss (LightGBM's quantile objective, HGB's quantile loss). Mean
over ``--splits`` 75/25 splits; fit time is CPU time (time.process_time, which
a loaded machine does not inflate as it does wall time), relative to HGB's in
the same run.

Run: python bench/losses.py [--splits 5] [--markdown out.md]
"""

import argparse
import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _util import cpu_count  # noqa: E402

from orv_py import ORVRegressor  # noqa: E402


def count_sets():
    import statsmodels.api as sm

    from accuracy import _drop, randhie

    yield "randhie", "statsmodels: doctor visits (mdvis), 20190 x 9", *randhie()
    frame = sm.datasets.fair.load_pandas().data
    yield "fair", "statsmodels: affairs (non-negative rate), 6366 x 8", _drop(frame, "affairs"), frame[
        "affairs"].to_numpy(float)
    rng = np.random.default_rng(0)
    x = rng.uniform(-1, 1, size=(3000, 6))
    mu = np.exp(0.2 + x[:, 0] - 0.8 * x[:, 1] ** 2 + 0.5 * x[:, 2] * x[:, 3])
    yield "synthetic_poisson", "synthetic, 3000 x 6, log-mean with an interaction", x, rng.poisson(mu).astype(float)


def quantile_sets():
    from sklearn.datasets import load_diabetes, make_friedman1

    yield "diabetes", "scikit-learn, 442 x 10", *load_diabetes(return_X_y=True)
    x, y = make_friedman1(n_samples=2000, noise=1.0, random_state=0)
    rng = np.random.default_rng(1)
    yield "friedman1_skewed", "synthetic, 2000 x 10, exponential noise", x, y + rng.exponential(2.0, size=y.size)


def timed_fit(est, x, y):
    t0 = time.process_time()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est.fit(x, y)
    return time.process_time() - t0


def run(sets, makers, metric, splits):
    from sklearn.model_selection import train_test_split

    rows = []
    for name, desc, x, y in sets:
        got = {m: ([], []) for m in makers}
        for seed in range(splits):
            xtr, xte, ytr, yte = train_test_split(x, y, test_size=0.25, random_state=seed)
            for m, make in makers.items():
                est = make(seed)
                got[m][1].append(timed_fit(est, xtr, ytr))
                got[m][0].append(metric(yte, est.predict(xte)))
        row = {"name": name, "desc": desc, **{m: (float(np.mean(v[0])), float(np.mean(v[1]))) for m, v in got.items()}}
        print(row, flush=True)
        rows.append(row)
    return rows


def table(title, rows, names, metric_name):
    lines = [f"### {title}", "", "| set | " + " | ".join(f"{m} {metric_name}" for m in names) +
             " | ORV / HGB | ORV fit CPU / HGB |", "|---" * (len(names) + 3) + "|"]
    for r in rows:
        lines.append(f"| {r['name']} | " + " | ".join(f"{r[m][0]:.4f}" for m in names) +
                     f" | {r['ORV'][0] / r['HGB'][0]:.3f} | {r['ORV'][1] / r['HGB'][1]:.1f} |")
    return lines + [""]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--splits", type=int, default=5)
    parser.add_argument("--markdown")
    args = parser.parse_args()
    import lightgbm
    from sklearn.ensemble import HistGradientBoostingRegressor
    from sklearn.metrics import mean_pinball_loss, mean_poisson_deviance

    threads = int(os.environ.get("OMP_NUM_THREADS", cpu_count()))
    out = [f"Mean over {args.splits} 75/25 splits; {threads} threads for every model; fit CPU time relative "
           "to HGB's in the same run.", ""]
    poisson = {
        "ORV": lambda s: ORVRegressor(loss="poisson", random_state=s, n_jobs=threads),
        "HGB": lambda s: HistGradientBoostingRegressor(loss="poisson", random_state=s),
        "LightGBM": lambda s: lightgbm.LGBMRegressor(objective="poisson", random_state=s, n_jobs=threads,
                                                     verbose=-1),
    }

    def deviance(y, p):
        return mean_poisson_deviance(y, np.maximum(p, 1e-12))

    rows = run(count_sets(), poisson, deviance, args.splits)
    out += table("Poisson deviance (lower is better)", rows, list(poisson), "deviance")
    descs = {r["name"]: r["desc"] for r in rows}
    for q in (0.1, 0.5, 0.9):
        makers = {
            "ORV": lambda s, q=q: ORVRegressor(loss="quantile", quantile=q, random_state=s, n_jobs=threads),
            "HGB": lambda s, q=q: HistGradientBoostingRegressor(loss="quantile", quantile=q, random_state=s),
            "LightGBM": lambda s, q=q: lightgbm.LGBMRegressor(objective="quantile", alpha=q, random_state=s,
                                                              n_jobs=threads, verbose=-1),
        }
        rows = run(quantile_sets(), makers, lambda y, p, q=q: mean_pinball_loss(y, p, alpha=q), args.splits)
        out += table(f"Pinball loss, quantile {q} (lower is better)", rows, list(makers), "pinball")
        descs.update({r["name"]: r["desc"] for r in rows})
    out += [f"- {k}: {v}" for k, v in descs.items()]
    text = "\n".join(out) + "\n"
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
