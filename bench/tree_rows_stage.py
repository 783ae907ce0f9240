"""One binned stage at the estimator's per-fold settings, for profilers.

    valgrind --tool=callgrind --dump-instr=yes python bench/tree_rows_stage.py 16000 1
    perf record -g python bench/tree_rows_stage.py 80000 2

Arguments: rows (a fold's share), epochs, threads (default 1), and --json
for the fit's CPU and wall time with the error (bench/tree_rows.py). The settings
are what ORVRegressor passes to ORV.fit when it bins: 16 trees, n_iter 10,
split_try 5, alpha 0.01, 255 bins by value, missing cells, histogram
subtraction. Prints the training error, so two builds can be compared.
"""
import json
import sys
import time

from sklearn.datasets import make_friedman1

import orv_py

n, epochs = int(sys.argv[1]), int(sys.argv[2])
threads = int(sys.argv[3]) if len(sys.argv) > 3 else 1
x, y = make_friedman1(n_samples=n, noise=1.0, random_state=0)
t0, c0 = time.perf_counter(), time.process_time()
model, fr = orv_py.ORV.fit(x, y, epochs, n_trees=16, n_iter=10, split_try=5, alpha=0.01, max_bins=255,
                           bins_by_value=True, allow_missing=True, finite_x=True, histogram_subtraction=True,
                           verbosity=0, n_jobs=threads, seed=3)
if "--json" in sys.argv:
    print(json.dumps({"cpu": time.process_time() - c0, "wall": time.perf_counter() - t0, "err": fr.err}))
else:
    print(repr(fr.err))
