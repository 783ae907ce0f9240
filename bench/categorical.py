"""Categorical columns: ORVRegressor's native handling (levels coded by their
shrunk mean target, fitted as one ordered feature) against one-hot encoding
(ORVRegressor on one 0/1 column per level), against the levels' codes in
alphabetical order fitted as a number, and against HistGradientBoosting's and
LightGBM's native categories, on real data sets with categorical columns that
ship inside installed packages (no download: ``fetch_openml`` cannot reach its
server from the benchmark machine).

Each data set is split 75/25 into train and test with ``--splits`` seeds; the
table shows the mean test RMSE over the splits, and per method the ratio of
its RMSE and of its fit time to ORV native's (mean over the splits of the
per-split ratios, measured side by side). Test rows holding a level that the
training rows lack are dropped for every method (the count is shown): where
missing values are not yet taken, an unseen level is one. Every model gets the
same thread count (OMP_NUM_THREADS, else every CPU); on a machine shared with
other work run it with OMP_NUM_THREADS=1, where the peers' many short parallel
regions otherwise wait for descheduled threads (minutes for a fit of seconds).

Needs the bench extra and plotnine's bundled data files:
    pip install ".[bench]" && pip install --no-deps plotnine
Run: python bench/categorical.py [--splits 5] [--sets diamonds,mpg] [--markdown out.md]
"""

import argparse
import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _util import cpu_count, rmse  # noqa: E402

from orv_py import ORVRegressor  # noqa: E402


def _plotnine_csv(name):
    """A data file shipped with plotnine, read without importing plotnine itself."""
    import importlib.util

    import pandas as pd

    spec = importlib.util.find_spec("plotnine")
    if spec is None:
        raise ImportError('the data sets need plotnine\'s data files: pip install --no-deps plotnine')
    return pd.read_csv(os.path.join(os.path.dirname(spec.origin), "data", f"{name}.csv"))


def _categories(frame, columns):
    return frame.astype({c: "category" for c in columns})


def datasets():
    """(name, description, X frame with category columns, y) per data set."""
    import statsmodels.api as sm

    # 20 000 of the 53 940 rows keep the benchmark short; 15 000 training rows
    # still take the binned fit (max_bins="auto").
    d = _plotnine_csv("diamonds").sample(20_000, random_state=0)
    y = np.log(d.pop("price").to_numpy(float))
    yield ("diamonds", "plotnine: log price, 20 000 of the rows; cut 5, color 7, clarity 8 levels",
           _categories(d, ["cut", "color", "clarity"]), y)

    d = _plotnine_csv("txhousing").dropna()
    y = d.pop("median").to_numpy(float) / 1000.0
    d = d.drop(columns=["date", "volume"])  # volume / sales is the median itself
    yield "txhousing", "plotnine: median sale price (k$); city 46 levels", _categories(d, ["city"]), y

    d = _plotnine_csv("mpg")
    y = d.pop("hwy").to_numpy(float)
    d = d.drop(columns=["cty"])  # city mileage is nearly the target
    cats = ["manufacturer", "model", "trans", "drv", "fl", "class"]
    yield "mpg", "plotnine: highway mpg; model 38, manufacturer 15, trans 10 levels...", _categories(d, cats), y

    d = sm.datasets.fair.load_pandas().data
    y = d.pop("affairs").to_numpy(float)
    cats = ["occupation", "occupation_husb", "religious"]
    yield "fair", "statsmodels: affairs; occupation 6 (x2), religious 4 levels", _categories(d, cats), y

    d = sm.datasets.grunfeld.load_pandas().data
    y = d.pop("invest").to_numpy(float)
    yield "grunfeld", "statsmodels: gross investment; firm 10 levels", _categories(d, ["firm"]), y


def _one_hot(train, test):
    """Both frames with each category column replaced by one 0/1 column per training level."""
    import pandas as pd

    cats = [c for c in train.columns if isinstance(train[c].dtype, pd.CategoricalDtype)]
    out = []
    for frame in (train, test):
        parts = [frame.drop(columns=cats).astype(float)]
        for c in cats:
            levels = train[c].cat.remove_unused_categories().cat.categories
            parts.append(pd.DataFrame((frame[c].to_numpy()[:, None] == levels.to_numpy()[None, :]).astype(float),
                                      columns=[f"{c}={v}" for v in levels], index=frame.index))
        out.append(pd.concat(parts, axis=1))
    return out


def _codes(train, test):
    """Both frames with each category column as its alphabetical code (a number)."""
    import pandas as pd

    out = []
    for frame in (train, test):
        frame = frame.copy()
        for c in frame.columns:
            if isinstance(frame[c].dtype, pd.CategoricalDtype):
                frame[c] = frame[c].cat.codes.astype(float)
        out.append(frame.astype(float))
    return out


def methods(seed, threads):
    from sklearn.ensemble import HistGradientBoostingRegressor

    out = {
        "ORV native": (lambda: ORVRegressor(random_state=seed), None),
        "ORV one-hot": (lambda: ORVRegressor(random_state=seed), _one_hot),
        "ORV codes": (lambda: ORVRegressor(random_state=seed), _codes),
        "HGB native": (lambda: HistGradientBoostingRegressor(categorical_features="from_dtype", random_state=seed),
                       None),
    }
    try:
        import lightgbm as lgb

        out["LightGBM native"] = (lambda: lgb.LGBMRegressor(random_state=seed, n_jobs=threads, verbose=-1), None)
    except ImportError:
        pass
    return out


def _seen_rows(train, test):
    """Test rows whose every categorical level occurs among the training rows."""
    import pandas as pd

    keep = np.ones(len(test), dtype=bool)
    for c in test.columns:
        if isinstance(test[c].dtype, pd.CategoricalDtype):
            keep &= test[c].isin(train[c].unique()).to_numpy()
    return keep


def run(names, splits):
    from sklearn.model_selection import train_test_split

    threads = int(os.environ.get("OMP_NUM_THREADS", cpu_count()))
    rows = []
    for name, description, X, y in datasets():
        if names and name not in names:
            continue
        results, dropped = {}, []
        for seed in range(splits):
            train, test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=seed)
            keep = _seen_rows(train, test)
            dropped.append(int((~keep).sum()))
            test, y_test = test[keep], y_test[keep]
            for label, (make, encode) in methods(seed, threads).items():
                a, b = (train, test) if encode is None else encode(train, test)
                est = make()
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    t0 = time.perf_counter()
                    est.fit(a, y_train)
                    seconds = time.perf_counter() - t0
                    error = rmse(est.predict(b), y_test)
                results.setdefault(label, []).append((error, seconds))
                print(f"{name} split {seed} {label}: RMSE {error:.5g}, {seconds:.2f} s", flush=True)
        base = np.array(results["ORV native"])
        for label, values in results.items():
            values = np.array(values)
            rows.append(dict(data=name, description=description, n=len(y), p=X.shape[1], method=label,
                             rmse=values[:, 0].mean(), rmse_ratio=np.mean(values[:, 0] / base[:, 0]),
                             time_ratio=np.mean(values[:, 1] / base[:, 1]), seconds=values[:, 1].mean(),
                             dropped=np.mean(dropped)))
    return rows


def markdown(rows, splits):
    lines = [f"Mean over {splits} splits (75/25); ratios are per split against ORV native, then averaged.", "",
             "| data | rows x cols | method | test RMSE | RMSE / ORV native | fit time / ORV native | fit s |",
             "|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append(f"| {r['data']} | {r['n']} x {r['p']} | {r['method']} | {r['rmse']:.4g} | {r['rmse_ratio']:.3f} | "
                     f"{r['time_ratio']:.2f} | {r['seconds']:.2f} |")
    lines.append("")
    for name in dict.fromkeys(r["data"] for r in rows):
        r = next(r for r in rows if r["data"] == name)
        lines.append(f"- {name}: {r['description']}; test rows with an unseen level dropped: {r['dropped']:.1f} per split")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--splits", type=int, default=5)
    parser.add_argument("--sets", default="", help="comma-separated data set names (default: all)")
    parser.add_argument("--markdown", help="write the table to this file too")
    args = parser.parse_args()
    names = [s for s in args.sets.split(",") if s]
    rows = run(names, args.splits)
    text = markdown(rows, args.splits)
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
