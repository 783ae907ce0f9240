"""Compares ORV with scikit-learn's HistGradientBoostingRegressor, LightGBM and
InterpretML's ExplainableBoostingRegressor on three data sets that ship inside
packages (Friedman #1 with 20 000 training rows, the diabetes data, and the
randhie data with mdvis as the target), with a fixed train/test split.
Prints one table: fit seconds, predict seconds, test RMSE, peak memory.

Needs the bench extra: pip install ".[bench]"
Run: python bench/compare.py
"""

import os
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _util import measure  # noqa: E402

from orv_py import ORV  # noqa: E402


def datasets():
    from sklearn.datasets import load_diabetes, make_friedman1
    from sklearn.model_selection import train_test_split

    x, y = make_friedman1(n_samples=25_000, n_features=10, noise=1.0, random_state=0)
    yield "friedman1", x[:20_000], x[20_000:], y[:20_000], y[20_000:]

    d = load_diabetes()
    xtr, xte, ytr, yte = train_test_split(d.data, d.target, test_size=0.25, random_state=0)
    yield "diabetes", xtr, xte, ytr, yte

    import statsmodels.api as sm

    frame = sm.datasets.randhie.load_pandas().data
    y = frame["mdvis"].to_numpy(dtype=np.float64)
    x = frame.drop(columns=["mdvis"]).to_numpy(dtype=np.float64)
    xtr, xte, ytr, yte = train_test_split(x, y, test_size=0.25, random_state=0)
    yield "randhie", xtr, xte, ytr, yte


class OrvModel:
    name = "ORV"

    def fit(self, x, y):
        self.model, _ = ORV.fit(np.ascontiguousarray(x), np.ascontiguousarray(y), epochs=10, n_trees=10,
                                n_iter=10, seed=42, verbosity=0)
        return self

    def predict(self, x):
        return self.model.predict(np.ascontiguousarray(x))


def peers():
    from sklearn.ensemble import HistGradientBoostingRegressor

    yield "HistGradientBoosting", lambda: HistGradientBoostingRegressor(random_state=0)
    try:
        import lightgbm

        yield "LightGBM", lambda: lightgbm.LGBMRegressor(random_state=0, verbose=-1)
    except ImportError:
        print("LightGBM not installed; skipped", file=sys.stderr)
    try:
        from interpret.glassbox import ExplainableBoostingRegressor

        yield "EBM", lambda: ExplainableBoostingRegressor(random_state=0)
    except ImportError:
        print("interpret-core not installed; skipped", file=sys.stderr)


def main():
    warnings.filterwarnings("ignore")
    rows = []
    for name, xtr, xte, ytr, yte in datasets():
        models = [("ORV", OrvModel)] + list(peers())
        for model_name, make in models:
            model = make()
            _, fit_s, peak = measure(lambda: model.fit(xtr, ytr))
            pred, pred_s, peak2 = measure(lambda: model.predict(xte))
            rmse = float(np.sqrt(np.mean((np.asarray(pred) - yte) ** 2)))
            rows.append((name, model_name, fit_s, pred_s, rmse, max(peak, peak2)))
    print(f"{'data':<10} {'model':<22} {'fit s':>8} {'predict s':>10} {'test RMSE':>10} {'peak MiB':>9}")
    for r in rows:
        print(f"{r[0]:<10} {r[1]:<22} {r[2]:>8.3f} {r[3]:>10.4f} {r[4]:>10.4f} {r[5]:>9.1f}")


if __name__ == "__main__":
    main()
