"""What the report's overview costs: the estimator's record at the end of a fit
and the overview's share of producing the report and of its size.

Cases: the diabetes data (442 x 10) and a synthetic (20 000, 20) fit, both
ORVRegressor(visualdb=...) with its defaults (five folds) and 30 epochs at
most. Times are CPU-bound and taken in one process, side by side; quote them as
ratios. Results in bench/report_overview.md.

Run: python bench/report_overview.py
"""

import json
import os
import sys
import tempfile
import time

import numpy as np
import pandas as pd

from orv_py import ORVRegressor, _fit_record
from orv_py import report as report_module
from orv_py.report import _overview


def case(name, X, y, folder):
    db = os.path.join(folder, f"{name}.db")
    spent = {}
    write = _fit_record.write

    def timed_write(*args):
        t = time.perf_counter()
        write(*args)
        spent["record"] = time.perf_counter() - t

    _fit_record.write = timed_write
    t = time.perf_counter()
    ORVRegressor(epochs=30, random_state=0, visualdb=db).fit(X, y)
    fit = time.perf_counter() - t
    _fit_record.write = write

    overview = _overview.overview

    def timed_overview(*args):
        t = time.perf_counter()
        out = overview(*args)
        spent["overview"] = time.perf_counter() - t
        spent["overview_bytes"] = len(json.dumps(out, separators=(",", ":")))
        return out

    report_module._overview.overview = timed_overview
    t = time.perf_counter()
    text = report_module.build_report(db)
    build = time.perf_counter() - t
    report_module._overview.overview = overview
    return (f"| {name} | {X.shape[0]} x {X.shape[1]} | {fit:.1f} s | {spent['record'] / fit:.4f} | "
            f"{build:.2f} s | {spent['overview'] / build:.2f} | {len(text) / 1e6:.1f} MB | "
            f"{spent['overview_bytes'] / 1e3:.0f} kB |")


def main():
    from sklearn.datasets import load_diabetes

    rows = []
    with tempfile.TemporaryDirectory() as folder:
        d = load_diabetes(as_frame=True)
        rows.append(case("diabetes", d.data, d.target, folder))
        rng = np.random.default_rng(0)
        X = pd.DataFrame(rng.normal(size=(20_000, 20)), columns=[f"f{j}" for j in range(20)])
        y = np.sin(X["f0"]) + X["f1"] * X["f2"] + 0.1 * rng.normal(size=len(X))
        rows.append(case("synthetic", X, y, folder))
    print("| case | rows x features | fit with visualdb | record / fit | report | overview / report | "
          "report size | overview embedded |")
    print("|---|---|---|---|---|---|---|---|")
    print("\n".join(rows))


if __name__ == "__main__":
    sys.exit(main())
