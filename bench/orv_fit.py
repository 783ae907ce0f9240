"""Times ORV.fit at (n, p) = (100 000, 20), 5 epochs of 10 trees with n_iter 10,
with one OpenMP thread and with all of them, and with and without a run
database; reports seconds, peak memory and the ratios, all from one process.

Run: python bench/orv_fit.py
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from _util import cpu_count, measure  # noqa: E402
from grid_tensor_fit import make_data  # noqa: E402

from orv_py import ORV  # noqa: E402

try:
    from threadpoolctl import threadpool_limits
except ImportError:  # pragma: no cover
    threadpool_limits = None


def fit(x, y, visualdb=None):
    return ORV.fit(x, y, epochs=5, n_trees=10, n_iter=10, seed=42, verbosity=0, visualdb=visualdb)


def main():
    n, p = 100_000, 20
    x, y = make_data(n, p)
    if threadpool_limits is None:
        sys.exit("threadpoolctl is needed to set the thread count in one process: pip install threadpoolctl")
    all_threads = cpu_count()
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for threads, db in [(1, False), (all_threads, False), (all_threads, True)]:
            path = os.path.join(tmp, f"runs_{threads}_{int(db)}.db") if db else None
            with threadpool_limits(limits=threads, user_api="openmp"):
                (model, res), seconds, peak = measure(lambda: fit(x, y, path))
            size = os.path.getsize(path) / 2**20 if path else 0.0
            rows.append((threads, db, seconds, peak, res.err, size))
    print(f"ORV.fit n={n} p={p} epochs=5 n_trees=10 n_iter=10")
    print(f"{'threads':>7} {'visualdb':>8} {'seconds':>9} {'peak MiB':>9} {'train mse':>10} {'db MiB':>7}")
    for threads, db, seconds, peak, err, size in rows:
        print(f"{threads:>7} {str(db):>8} {seconds:>9.3f} {peak:>9.1f} {err:>10.4f} {size:>7.1f}")
    print(f"speed-up all threads vs 1: {rows[0][2] / rows[1][2]:.2f}x")
    print(f"visualdb cost (time with / without, all threads): {rows[2][2] / rows[1][2]:.2f}x")


if __name__ == "__main__":
    main()
