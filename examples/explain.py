"""Explain an ORV model fitted on scikit-learn's diabetes data (shipped inside
scikit-learn): save its feature importance, partial dependence, shape functions
and training curve as PNG files, record the fit in a run database and write the
run's interactive HTML report.

Run: python examples/explain.py [OUTPUT_DIR]     (default: a new temporary folder)
Needs: pip install ".[examples,plot,report]" (from the repository's root)
"""

import os
import sys
import tempfile

import matplotlib

matplotlib.use("Agg")  # files only, no window

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.datasets import load_diabetes  # noqa: E402

from orv_py import ORVRegressor  # noqa: E402
from orv_py.plotting import (  # noqa: E402
    plot_importance,
    plot_partial_dependence,
    plot_shape_functions,
    plot_training_curve,
)
from orv_py.report import write_report  # noqa: E402


def main() -> None:
    # Nothing is left in the current folder unless it is asked for.
    out = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="orv-explain-")
    os.makedirs(out, exist_ok=True)
    data = load_diabetes(as_frame=True)
    X: pd.DataFrame = data.data
    y = data.target.to_numpy(dtype=np.float64)
    names = list(X.columns)

    db = os.path.join(out, "diabetes-run.db")
    if os.path.exists(db):
        os.remove(db)  # one run per example run
    # A DataFrame gives the plots their feature names; visualdb records the fit.
    est = ORVRegressor(epochs=6, n_trees=20, n_iter=10, early_stopping=False, random_state=7, visualdb=db)
    est.fit(X, y)
    model = est.model_
    print(f"fitted {len(model.stage_predictors)} stages, training MSE {est.train_score_[-1]:.1f}")

    files = {}
    ax = plot_importance(est, X)
    files["importance"] = ax.figure
    axes = plot_partial_dependence(est, X, features=["bmi", "s5", "bp", "s3"], kind="both", ncols=2)
    files["partial-dependence"] = axes[0].figure
    axes = plot_shape_functions(est, features=["bmi", "s5", "bp", "s3"], X=X, stages=[0, 1, 2])
    files["shape-functions"] = axes[0, 0].figure
    ax = plot_training_curve(est)
    files["training-curve"] = ax.figure
    for name, fig in files.items():
        path = os.path.join(out, f"{name}.png")
        fig.savefig(path, dpi=110)
        print(f"{name:>20}: {path}")

    report = write_report(db, os.path.join(out, "diabetes-report.html"), feature_names=names)
    print(f"{'run database':>20}: {db}")
    print(f"{'report':>20}: {report}")
    print(f"(the same report from the command line: python -m orv_py.report {db} "
          f"--feature-names {','.join(names)} -o report.html)")


if __name__ == "__main__":
    main()
