"""Why integer weights match repeated rows to about 1e-3, not to rounding.

Fits 200 rows with integer weights (1, 2, 3 cycling) against the same rows
repeated by their weights, best-split strategy, and prints:
  - the largest prediction difference per epoch count, beside the difference
    that merely reordering the repeated rows makes;
  - per epoch, the singular values of the least-squares projection's design
    (the stages' f+ and -f- on the training rows, from the run database; rows
    scaled by sqrt(w) for the weighted fit) in units of its rank cut-off
    max(rows, k) * sigma_max * eps;
  - the relative difference of the epoch's stage components between the fits.

Run: python bench/weights_repeated.py
"""

import os
import tempfile

import numpy as np

from orv_py import ORV
from orv_py.rundb import RunDatabase

EPS = np.finfo(np.float64).eps


def data():
    rng = np.random.default_rng(0)
    x = rng.uniform(-1, 1, size=(200, 3))
    y = np.sin(3 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.1 * rng.standard_normal(200)
    w = (1 + (np.arange(200) * 7) % 3).astype(float)
    return x, y, w


def args(epochs):
    return dict(epochs=epochs, n_trees=3, n_iter=6, verbosity=0, seed=1, split_strategy="best_split")


def main():
    x, y, w = data()
    rep = np.repeat(np.arange(len(y)), w.astype(int))
    perm = np.random.default_rng(1).permutation(len(rep))
    print("| epochs | max |weighted - repeated| | max |repeated, reordered - repeated| |")
    print("|---|---|---|")
    for epochs in (1, 2, 4):
        weighted, _ = ORV.fit(x, y, **args(epochs), sample_weight=w)
        repeated, _ = ORV.fit(x[rep], y[rep], **args(epochs))
        reordered, _ = ORV.fit(x[rep[perm]], y[rep[perm]], **args(epochs))
        ref = repeated.predict(x)
        print(f"| {epochs} | {np.max(np.abs(weighted.predict(x) - ref)):.2g} | "
              f"{np.max(np.abs(reordered.predict(x) - ref)):.2g} |")

    first = np.r_[0, np.cumsum(w.astype(int))[:-1]]  # each row's first copy
    grids = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name, xx, yy, ww in (("weighted", x, y, w), ("repeated", x[rep], y[rep], None)):
            path = os.path.join(tmp, name + ".db")
            ORV.fit(xx, yy, **args(4), **({} if ww is None else {"sample_weight": ww}), visualdb=path)
            with RunDatabase(path) as db:
                grids[name] = db.combined_grids(components=True)
            columns = []
            for e in range(len(grids[name])):
                columns += [np.asarray(grids[name]["f_plus"][e]), -np.asarray(grids[name]["f_minus"][e])]
                design = np.column_stack(columns) * (1.0 if ww is None else np.sqrt(ww)[:, None])
                sigma = np.linalg.svd(design, compute_uv=False)
                cut = max(len(rep), design.shape[1]) * sigma.max() * EPS
                print(f"{name} epoch {e}: singular values / cut-off", " ".join(f"{s / cut:.3g}" for s in sigma))
    for e in range(2):
        for c in ("f_plus", "f_minus"):
            a = np.asarray(grids["weighted"][c][e])
            b = np.asarray(grids["repeated"][c][e])[first]
            print(f"epoch {e} {c}: max relative difference weighted vs repeated {np.max(np.abs(a - b) / np.abs(b)):.2g}")


if __name__ == "__main__":
    main()
