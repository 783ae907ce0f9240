"""Where the default ORVRegressor fit spends its time, from the fit's own console
lines: the fit runs in a child process at verbose=2 (the native fit's info
lines), the parent stamps every line as it arrives and charges the time
between two lines to the phase the first one opens.

  "Fitting epoch e"        -> the epoch's trees and the stage's aggregation
  "Energy of epoch e"      -> the projection of all weights
  "New projected weights"  -> the residuals from the weights
  "Epoch e, error"         -> the evaluation rows
  "Epoch e, eval error"    -> the Python per-epoch callback (monitor) and the next epoch's start
  estimator lines "Fold k/K: Epoch ..." are part of the callback
  "Fitting boosted model"  -> the fit's preparation (checks, sorted orders, bins)
The time after the last native line of the last fold to the end of fit()
(averaging, importances, background) is "after the folds".

Run: python bench/profile_fit.py ROWS [THREADS] [FEATURES] ['{"kw": ...}']
"""
import collections
import json
import os
import re
import subprocess
import sys
import time

CHILD = r'''
import json, sys, time
import numpy as np
from orv_py import ORVRegressor
from threadpoolctl import threadpool_limits
n, threads, p = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
kw = json.loads(sys.argv[4])
rng = np.random.default_rng(0)
x = rng.uniform(size=(n, p))
y = 10*np.sin(np.pi*x[:,0]*x[:,1]) + 20*(x[:,2]-0.5)**2 + 10*x[:,3] + 5*x[:,4] + rng.normal(size=n)
est = ORVRegressor(random_state=0, verbose=2, **kw)
print("PHASE start", flush=True)
with threadpool_limits(limits=threads, user_api="openmp"):
    t0 = time.process_time()
    est.fit(x, y)
    cpu = time.process_time() - t0
print("PHASE end", json.dumps({"cpu": cpu, "epochs": np.asarray(est.n_epochs_).tolist()}), flush=True)
'''

PHASES = [
    ("Fitting boosted model", "preparation"),
    ("Fitting epoch", "trees + aggregation"),
    ("Energy of epoch", "projection"),
    ("New projected weights", "residuals"),
    ("OLS solve failed", "residuals"),
]


def phase_of(line):
    if "eval error" in line:
        return "callback + epoch start"
    if re.match(r"(Fold \d+/\d+: )?Epoch \d+/\d+:", line):
        return "callback + epoch start"
    if ", error:" in line:
        return "evaluation rows"
    for key, name in PHASES:
        if key in line:
            return name
    return None


def main():
    n = int(sys.argv[1])
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    p = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    kw = sys.argv[4] if len(sys.argv) > 4 else "{}"
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONUNBUFFERED="1")
    proc = subprocess.Popen([sys.executable, "-c", CHILD, str(n), str(threads), str(p), kw], stdout=subprocess.PIPE,
                            text=True, env=env, bufsize=1)
    totals = collections.Counter()
    current, since, start, info = None, None, None, {}
    for line in proc.stdout:
        now = time.perf_counter()
        line = line.rstrip("\n")
        if line.startswith("PHASE start"):
            start = since = now
            current = "estimator before the first fit"
            continue
        if line.startswith("PHASE end"):
            totals["after the folds (average, importances, background)" if current else "?"] += now - since
            info = json.loads(line.split(" ", 2)[2])
            end = now
            break
        # Strip a logger prefix ("[INFO orv::...] ") if any.
        text = line.split("] ", 1)[1] if line.startswith("[") and "] " in line else line
        ph = phase_of(text)
        if ph is None:
            continue
        totals[current] += now - since
        current, since = ph, now
    proc.wait()
    wall = end - start
    print(f"rows {n}, features {p}, threads {threads}, kwargs {kw}: wall {wall:.2f} s, CPU {info['cpu']:.2f} s "
          f"({info['cpu'] / wall:.2f} cores), epochs per model {info['epochs']}")
    print("| phase | s | share |")
    print("|---|---:|---:|")
    for name, s in totals.most_common():
        print(f"| {name} | {s:.2f} | {100 * s / wall:.1f}% |")


if __name__ == "__main__":
    main()
