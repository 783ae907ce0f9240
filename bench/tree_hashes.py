"""Hashes of the models of a few fits, for comparing two builds bit for bit.

Run it under each build's python and compare the output lines:

    python bench/tree_hashes.py > a.txt; other/python bench/tree_hashes.py > b.txt; diff a.txt b.txt

Native fits (ORV.fit) run at 1, 4 and 15 threads, binned and not, with
missing values, sample weights, row samples (trees, projection), Huber
refinement and the eager strategies, and with histogram subtraction (also with
16-bit codes and on rows enough for chunked updates); estimator fits use
ORVRegressor's defaults (binned from 10 000 rows), one of them at 1, 4 and 15
threads.
"""
import hashlib
import sys

import numpy as np
from sklearn.datasets import make_friedman1

import orv_py
from orv_py import ORVRegressor


def data(n, seed=0, missing=False):
    x, y = make_friedman1(n_samples=n, noise=1.0, random_state=seed)
    y = y - y.mean()  # negative residuals: two components
    if missing:
        rng = np.random.default_rng(seed)
        x[rng.random(x.shape) < 0.1 * (np.arange(10) < 3)] = np.nan
    w = np.random.default_rng(seed + 1).integers(0, 4, n).astype(np.float64) * 0.5
    return x, y, w


def digest(model, fit_result=None):
    h = hashlib.sha256(model.to_bytes())
    if fit_result is not None:  # the training rows' predictions and error too
        h.update(np.ascontiguousarray(fit_result.y_hat, dtype=np.float64).tobytes())
        h.update(np.float64(fit_result.err).tobytes())
    return h.hexdigest()[:16]


def native_cases():
    x, y, w = data(30000)
    xm, ym, wm = data(30000, seed=2, missing=True)
    base = dict(epochs=3, n_trees=16, n_iter=12, seed=7)
    cases = {
        "binned": dict(x=x, y=y, max_bins=255),
        "binned_weights": dict(x=x, y=y, max_bins=255, sample_weight=w),
        "binned_missing_weights": dict(x=xm, y=ym, max_bins=63, allow_missing=True, sample_weight=wm),
        "binned_sampled": dict(x=x, y=y, max_bins=255, max_samples=4096, projection_rows=8192,
                               allow_missing=True, histogram_subtraction=True),
        "binned_huber_refine": dict(x=x, y=y, max_bins=255, refinement_strategy="huber", refine_split=True),
        "binned_best": dict(x=x[:8000], y=y[:8000], max_bins=31, split_strategy="best_split"),
        "binned_top_k": dict(x=x[:8000], y=y[:8000], max_bins=31, split_strategy="top_k", top_k=3),
        "unbinned_weights": dict(x=x[:6000], y=y[:6000], sample_weight=w[:6000]),
        "subtract": dict(x=x, y=y, max_bins=255, histogram_subtraction=True),
        "subtract_weights": dict(x=x, y=y, max_bins=255, sample_weight=w, histogram_subtraction=True),
        "subtract_missing_weights": dict(x=xm, y=ym, max_bins=63, allow_missing=True, sample_weight=wm,
                                         histogram_subtraction=True),
        "subtract_missing": dict(x=xm, y=ym, max_bins=255, allow_missing=True, bins_by_value=True,
                                 histogram_subtraction=True),
        "subtract_1000_bins": dict(x=x, y=y, max_bins=1000, histogram_subtraction=True),
        "subtract_best": dict(x=x[:8000], y=y[:8000], max_bins=31, split_strategy="best_split",
                              histogram_subtraction=True),
    }
    for name, kw in cases.items():
        kw = {**base, **kw}
        xx, yy = kw.pop("x"), kw.pop("y")
        for threads in (1, 4, 15):
            model, fr = orv_py.ORV.fit(xx, yy, n_jobs=threads, verbosity=0, **kw)
            yield f"native {name} threads={threads}", digest(model, fr)
    # Enough rows for the chunked updates of the other paths.
    xb, yb, wb = data(140000, seed=4)
    for name, kw in {"subtract_140k": {}, "subtract_140k_weights": dict(sample_weight=wb)}.items():
        for threads in (1, 4, 15):
            model, fr = orv_py.ORV.fit(xb, yb, 1, n_trees=2, n_iter=12, seed=7, max_bins=255,
                                       histogram_subtraction=True, n_jobs=threads, verbosity=0, **kw)
            yield f"native {name} threads={threads}", digest(model, fr)


def estimator_cases():
    x, y, w = data(12000)
    xm, ym, wm = data(12000, seed=3, missing=True)
    cases = {
        "default_binned": (x, y, None),
        "default_binned_missing_weights": (xm, ym, wm),
        "default_unbinned_weights": (x[:3000], y[:3000], w[:3000]),
        "default_unbinned_missing": (xm[:3000], ym[:3000], None),
    }
    for name, (xx, yy, ww) in cases.items():
        est = ORVRegressor(n_jobs=4, random_state=0).fit(xx, yy, sample_weight=ww)
        yield f"estimator {name}", digest(est.model_)
    # Folds fitted one by one (1 thread) or at once with 1 to 3 threads each.
    for threads in (1, 4, 15):
        est = ORVRegressor(n_jobs=threads, random_state=0).fit(x, y)
        yield f"estimator default_binned n_jobs={threads}", digest(est.model_)


if __name__ == "__main__":
    parts = sys.argv[1:] or ["native", "estimator"]
    for part in parts:
        for name, h in {"native": native_cases, "estimator": estimator_cases}[part]():
            print(name, h, flush=True)
