"""Times GridTensor.fit on synthetic data and reports seconds and peak memory.

Run: python bench/grid_tensor_fit.py
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _util import measure  # noqa: E402

from orv_py import GridTensor  # noqa: E402


def make_data(n, p, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, size=(n, p))
    y = 10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
    y += rng.normal(0.0, 1.0, size=n)
    return x, y


def main():
    print(f"{'n':>8} {'p':>4} {'n_iter':>6} {'seconds':>9} {'peak MiB':>9} {'train mse':>10}")
    for n, p in [(10_000, 10), (100_000, 20)]:
        x, y = make_data(n, p)
        (tensor, res), seconds, peak = measure(
            lambda: GridTensor.fit(x, y, n_iter=25, split_try=10, colsample_bytree=1.0, seed=42)
        )
        print(f"{n:>8} {p:>4} {25:>6} {seconds:>9.3f} {peak:>9.1f} {res.err:>10.4f}")


if __name__ == "__main__":
    main()
