"""Test RMSE of ORVRegressor() at its defaults against HistGradientBoostingRegressor,
LightGBM and InterpretML's EBM at theirs, and against predicting the training mean,
on data sets that ship inside installed packages (no download).

Every data set is split 75/25 into train and test with several seeds
(``--splits``); the table shows the mean test RMSE over the splits and, for
ORV, the mean number of epochs kept (early stopping; per fold model), the
ratio of its RMSE to HistGradientBoosting's, the spread of that ratio over the
splits and how far ORV's predictions leave the training target's range. EBM is slow: it runs only on the first ``--ebm-splits``
split(s) and on at most ``--ebm-rows`` training rows (a random subsample), which
the table marks. Every model gets the same thread count (OMP_NUM_THREADS, else
every CPU).

Needs the bench extra: pip install ".[bench]"
Run: python bench/accuracy.py [--splits 10] [--params '{"n_iter": 5}'] [--markdown out.md]
"""

import argparse
import json
import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _util import cpu_count, rmse  # noqa: E402

from orv_py import ORVRegressor  # noqa: E402


def datasets():
    """(name, description, X, y) of every data set; all real ones are bundled with
    scikit-learn or statsmodels, the Friedman sets are generated."""
    import statsmodels.api as sm
    from sklearn.datasets import load_diabetes, make_friedman1, make_friedman2, make_friedman3

    x, y = load_diabetes(return_X_y=True)
    yield "diabetes", "scikit-learn: disease progression", x, y

    yield "randhie", "statsmodels: doctor visits (mdvis)", *randhie()

    frame = sm.datasets.fair.load_pandas().data
    yield "fair", "statsmodels: affairs", _drop(frame, "affairs"), frame["affairs"].to_numpy(float)

    data = sm.datasets.star98.load_pandas()
    above, below = data.endog.iloc[:, 0], data.endog.iloc[:, 1]
    yield "star98", "statsmodels: share above the national median", data.exog.to_numpy(float), (
        above / (above + below)
    ).to_numpy(float)

    frame = sm.datasets.grunfeld.load_pandas().data
    firm = frame["firm"].astype("category").cat.codes.to_numpy(float)
    x = np.column_stack([frame[["value", "capital", "year"]].to_numpy(float), firm])
    yield "grunfeld", "statsmodels: gross investment", x, frame["invest"].to_numpy(float)

    frame = sm.datasets.engel.load_pandas().data
    yield "engel", "statsmodels: food expenditure from income", frame[["income"]].to_numpy(float), frame[
        "foodexp"
    ].to_numpy(float)

    frame = sm.datasets.anes96.load_pandas().data
    yield "anes96", "statsmodels: left-right self placement", _drop(frame, "selfLR"), frame["selfLR"].to_numpy(float)

    x, y = make_friedman1(n_samples=2000, noise=1.0, random_state=0)
    yield "friedman1", "synthetic, 2000 rows, noise 1", x, y
    x, y = make_friedman2(n_samples=2000, noise=30.0, random_state=0)
    yield "friedman2", "synthetic, 2000 rows, noise 30", x, y
    x, y = make_friedman3(n_samples=2000, noise=0.1, random_state=0)
    yield "friedman3", "synthetic, 2000 rows, noise 0.1", x, y
    yield "rounded", "synthetic, 20000 rows recorded to a fixed precision", *rounded()
    yield "grid300", "synthetic, 20000 rows, 300 distinct values per column", *grid300()
    yield "steps", "synthetic step functions, 3000 rows, noise 0.5", *steps()
    x, y = make_friedman1(n_samples=80, noise=1.0, random_state=1)
    yield "friedman1_80", "synthetic, 80 rows, noise 1", x, y
    frame = sm.datasets.ccard.load_pandas().data
    yield "ccard", "statsmodels: credit card spending, 72 rows", _drop(frame, "AVGEXP"), frame["AVGEXP"].to_numpy(float)


def rounded(n=20_000, seed=0):
    """Columns recorded to a fixed precision (a measurement to 0.01, an age in
    years, a price to the cent, a score on a coarse grid): most rows share
    their value with many others, and the target is smooth in the unrounded
    values."""
    rng = np.random.default_rng(seed)
    raw = np.column_stack([
        rng.uniform(0, 1, n),
        rng.normal(0, 1, n),
        rng.uniform(18, 90, n),
        rng.lognormal(1.0, 0.5, n),
        rng.beta(2, 5, n),
        rng.uniform(-1, 1, n),
    ])
    y = (np.sin(3 * raw[:, 0]) + 0.5 * raw[:, 1] ** 2 + 0.02 * raw[:, 2] + np.log(raw[:, 3]) * raw[:, 4] * 4
         + np.abs(raw[:, 5]) + rng.normal(0, 0.3, n))
    x = np.column_stack([
        np.round(raw[:, 0], 2),          # 101 values
        np.round(raw[:, 1] / 0.05) * 0.05,
        np.floor(raw[:, 2]),             # 72 ages
        np.round(raw[:, 3], 1),
        np.round(raw[:, 4], 2),
        np.round(raw[:, 5] * 100) / 100,
    ])
    return x, y


def grid300(n=20_000, seed=0):
    """Friedman's first function on columns with 300 equally spaced values:
    more distinct values than 255 bins, each shared by about 67 rows."""
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 300, size=(n, 5)) / 299.0
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
         + rng.normal(0, 1, n))
    return x, y


def steps(n=3000, seed=0):
    """Sharp thresholds: 3 [x0 > 0.5] + 2 [x1 > 0.3 and x2 > 0.6] - 1.5 [x3 > 0.8] + noise (sd 0.5),
    five uniform columns (the last one unused)."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 1, size=(n, 5))
    y = 3.0 * (x[:, 0] > 0.5) + 2.0 * ((x[:, 1] > 0.3) & (x[:, 2] > 0.6)) - 1.5 * (x[:, 3] > 0.8)
    return x, y + rng.normal(0, 0.5, n)


def randhie():
    """statsmodels' randhie: X and y (mdvis, the number of doctor visits)."""
    import statsmodels.api as sm

    frame = sm.datasets.randhie.load_pandas().data
    return _drop(frame, "mdvis"), frame["mdvis"].to_numpy(float)


def split(x, y, seed):
    """The benchmarks' 75/25 train/test split: (x_train, x_test, y_train, y_test)."""
    from sklearn.model_selection import train_test_split

    return train_test_split(x, y, test_size=0.25, random_state=seed)


def _drop(frame, target):
    return frame.drop(columns=[target]).to_numpy(float)


def models(orv_params, with_ebm):
    from sklearn.ensemble import HistGradientBoostingRegressor

    yield "ORV", lambda: ORVRegressor(**{"random_state": 0, **orv_params})
    yield "HGB", lambda: HistGradientBoostingRegressor(random_state=0)
    import lightgbm

    # Its default thread count spins badly on a loaded machine: give it the same count as the others.
    yield "LightGBM", lambda: lightgbm.LGBMRegressor(random_state=0, verbose=-1, n_jobs=_threads())
    if with_ebm:
        from interpret.glassbox import ExplainableBoostingRegressor

        yield "EBM", lambda: ExplainableBoostingRegressor(random_state=0, n_jobs=_threads())


def _threads():
    return int(os.environ.get("OMP_NUM_THREADS", cpu_count()))


def _overshoot(pred, y_train):
    """How far the predictions leave the training target's range, as a fraction of that range."""
    low, high = float(np.min(y_train)), float(np.max(y_train))
    return max(low - float(np.min(pred)), float(np.max(pred)) - high, 0.0) / (high - low)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--splits", type=int, default=10)
    parser.add_argument("--params", default="{}", help="JSON of ORVRegressor parameters to override")
    parser.add_argument("--ebm-splits", type=int, default=1, help="0 leaves EBM out")
    parser.add_argument("--ebm-rows", type=int, default=1000)
    parser.add_argument("--only", default="", help="comma-separated data set names")
    parser.add_argument("--markdown", default="", help="write the table to this file too")
    parser.add_argument("--models", default="", help="comma-separated models to fit (default all); "
                        "without ORV only --cache is filled")
    parser.add_argument("--cache", default="", help="comma-separated JSON files of scores: every one is read, "
                        "new scores are added to the first; ORV's scores are cached only with --orv-tag")
    parser.add_argument("--cached-only", action="store_true", help="fit nothing: a score not in the cache is "
                        "left out (a data set without every ORV and HGB score, entirely)")
    parser.add_argument("--orv-tag", default="", help="names the ORV build in the cache keys (e.g. a commit)")
    args = parser.parse_args()
    orv_params = json.loads(args.params)
    warnings.filterwarnings("ignore")
    cache, own = {}, {}  # every file's scores; the first file's, which new scores extend
    cache_files = [c for c in args.cache.split(",") if c]
    for i, file in enumerate(cache_files):
        if os.path.exists(file):
            with open(file) as f:
                scores_of_file = json.load(f)
            cache.update(scores_of_file)
            if i == 0:
                own = scores_of_file

    rows = []
    for name, desc, x, y in datasets():
        if args.only and name not in args.only.split(","):
            continue
        scores = {}
        epochs = []
        overshoot = []
        overshoot_raw = []
        seconds = {}
        for seed in range(args.splits):
            xtr, xte, ytr, yte = split(x, y, seed)
            scores.setdefault("mean", []).append(rmse(yte, np.full(len(yte), ytr.mean())))
            for model_name, make in models(orv_params, with_ebm=seed < args.ebm_splits):
                if args.models and model_name not in args.models.split(","):
                    continue
                xf, yf = xtr, ytr
                if model_name == "EBM" and len(yf) > args.ebm_rows:
                    keep = np.random.default_rng(seed).choice(len(yf), args.ebm_rows, replace=False)
                    xf, yf = xf[keep], yf[keep]
                key = f"{model_name}|{name}|{seed}|{len(yf)}|{_threads()}"
                if model_name == "ORV":
                    key = f"ORV {args.orv_tag} {json.dumps(orv_params, sort_keys=True)}|{name}|{seed}|{_threads()}"
                use_cache = bool(cache_files) and (model_name != "ORV" or bool(args.orv_tag))
                if use_cache and key in cache:
                    score, took, *orv = cache[key]
                    scores.setdefault(model_name, []).append(score)
                    seconds[model_name] = seconds.get(model_name, 0.0) + took
                    if orv:
                        epochs.append(orv[0])
                        overshoot.append(orv[1])
                        overshoot_raw.append(orv[2])
                    continue
                if args.cached_only:
                    continue
                model = make()
                t0 = time.perf_counter()
                model.fit(xf, yf)
                took = time.perf_counter() - t0
                seconds[model_name] = seconds.get(model_name, 0.0) + took
                pred = model.predict(xte)
                scores.setdefault(model_name, []).append(rmse(yte, pred))
                entry = [scores[model_name][-1], took]
                if model_name == "ORV":
                    epochs.append(float(np.mean(np.asarray(model.best_epoch_) + 1)))
                    overshoot.append(_overshoot(pred, ytr))
                    overshoot_raw.append(_overshoot(model.model_.predict(np.asarray(xte, dtype=np.float64)), ytr))
                    entry += [epochs[-1], overshoot[-1], overshoot_raw[-1]]
                if use_cache:
                    own[key] = cache[key] = entry
                    with open(cache_files[0], "w") as f:
                        json.dump(own, f, indent=0)
        # A run that only fills the cache, or a cached-only run that lacks some split.
        if len(scores.get("ORV", [])) < args.splits or len(scores.get("HGB", [])) < args.splits:
            if args.cached_only:
                print(f"{name}: not every split is cached, left out", flush=True)
            continue
        row = {
            "data": name,
            "desc": desc,
            "n": len(y),
            "p": x.shape[1],
            "epochs": float(np.mean(epochs)),
            "overshoot": float(np.max(overshoot)),
            "overshoot_raw": float(np.max(overshoot_raw)),
            "split_ratios": np.asarray(scores["ORV"]) / np.asarray(scores["HGB"]),
            "ebm_note": "" if len(y) * 0.75 <= args.ebm_rows else f"{args.ebm_rows} rows",
        }
        row.update({k: float(np.mean(v)) for k, v in scores.items()})
        if "EBM" in scores:  # ORV on the same splits as EBM
            row["ORV_ebm_splits"] = float(np.mean(scores["ORV"][: len(scores["EBM"])]))
        row["seconds"] = seconds
        rows.append(row)
        print(_line(row), flush=True)
    if not rows:
        return
    text = _table(rows, args, orv_params)
    print()
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)


def _line(r):
    return f"{r['data']:<10} " + " ".join(
        f"{k}={r[k]:.4g}" for k in ("ORV", "HGB", "LightGBM", "EBM", "mean") if k in r
    ) + f" epochs={r['epochs']:.1f}"


def _table(rows, args, orv_params):
    ratios = np.array([r["ORV"] / r["HGB"] for r in rows])
    has_ebm = any("EBM" in r for r in rows)
    head = (
        "| data | rows × features | ORV | HGB | LightGBM |"
        + (" EBM* | ORV / EBM* |" if has_ebm else "")
        + " mean | ORV / HGB | per split: ORV ≤ HGB, ratio range | ORV epochs kept |"
        + " ORV beyond the training range | model_ beyond it (unclipped) |"
    )
    lines = [
        f"Test RMSE, mean over {args.splits} random 75/25 splits; ORVRegressor({_params_text(orv_params)}) and the "
        f"peers at their defaults (random_state=0); {_threads()} threads for every model.",
        "",
        head,
        "|" + "---|" * (head.count("|") - 1),
    ]
    for r in rows:
        ebm = ""
        if has_ebm:
            note = f" ({r['ebm_note']})" if r["ebm_note"] else ""
            ebm = f" {r['EBM']:.4g}{note} | {r['ORV_ebm_splits'] / r['EBM']:.3f} |" if "EBM" in r else " – | – |"
        lines.append(
            f"| {r['data']} ({r['desc']}) | {r['n']} × {r['p']} | {r['ORV']:.4g} | {r['HGB']:.4g} | "
            f"{r.get('LightGBM', float('nan')):.4g} |{ebm} {r['mean']:.4g} | {r['ORV'] / r['HGB']:.3f} | "
            f"{int(np.sum(r['split_ratios'] <= 1.0))} of {len(r['split_ratios'])}, "
            f"{r['split_ratios'].min():.3f}–{r['split_ratios'].max():.3f} | {r['epochs']:.1f} | "
            f"{100 * r['overshoot']:.1f}% | {100 * r['overshoot_raw']:.1f}% |"
        )
    lines += [
        "",
        "ORV beyond the training range: the largest distance of a test prediction (`predict`) outside [min, max] "
        "of the training target, over the splits, in % of that range; model_ beyond it: the same for the "
        "unclipped native model (`model_.predict`). ORV epochs kept: the mean over the splits (and over the fold "
        "models) of the epochs the model kept. Per split: on how many splits ORV's test RMSE was at most "
        "HGB's, and the smallest and largest ratio.",
        f"ORV at least as accurate as HGB on {int(np.sum(ratios <= 1.0))} of {len(rows)}; geometric mean of "
        f"ORV / HGB {float(np.exp(np.mean(np.log(ratios)))):.3f}; worse than the mean on "
        f"{sum(r['ORV'] > r['mean'] for r in rows)}.",
    ]
    if has_ebm:
        lines.append(
            f"*EBM on the first {args.ebm_splits} split(s) only, on at most {args.ebm_rows} training rows "
            "(a random subsample), to bound its run time; ORV / EBM compares them on the same split(s)."
        )
    total = {}
    for r in rows:
        for k, v in r["seconds"].items():
            total[k] = total.get(k, 0.0) + v
    lines.append("Total fit seconds (same run): " + ", ".join(f"{k} {v:.1f}" for k, v in total.items()) + ".")
    return "\n".join(lines) + "\n"


def _params_text(params):
    return ", ".join(f"{k}={v!r}" for k, v in params.items())


if __name__ == "__main__":
    main()
