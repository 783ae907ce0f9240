"""How many cores a fit keeps busy, phase by phase and in all.

  python bench/cores.py phases MODE THREADS [EPOCHS]
      One fit in a child process at verbose level 2; the parent stamps every
      console line as it arrives with the wall clock and the child's CPU time
      (/proc/<pid>/stat) and charges both to the phase the line opens. A
      phase's CPU / wall is its busy threads. MODE:
        million  ORVRegressor(max_bins=255) on 1 000 000 x 20 Friedman #1 rows
                 (one model: a held-out tenth, 32 768 rows per tree, the
                 projection on 65 536 rows); EPOCHS caps its epochs
        fold     one fold model of the 100 000-row default fit: ORV.fit on
                 80 000 x 10 rows with the estimator's settings, the other
                 20 000 rows as its evaluation set and an EpochMonitor as its
                 after-epoch callback, as the estimator fits each fold

  python bench/cores.py total ROWS THREADS [EPOCHS]
      CPU time / wall time of a whole ORVRegressor() fit (Friedman #1, 10
      features below 1 000 000 rows, 20 at a million) in this process.

Run each under the venv of the build to measure; `uptime` is printed with
every result, since a loaded machine lowers the busy threads it can show.
"""
import collections
import json
import os
import subprocess
import sys
import time

import numpy as np

CHILD = r'''
import json, sys
import numpy as np
from threadpoolctl import threadpool_limits
mode, threads, epochs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sys.path.insert(0, sys.argv[4])
from cores import friedman
if mode == "million":
    from orv_py import ORVRegressor
    x, y = friedman(1_000_000, 20, 0)
    kw = {} if epochs == 0 else {"epochs": epochs}
    est = ORVRegressor(max_bins=255, random_state=42, verbose=2, n_jobs=threads, **kw)
    print("PHASE start", flush=True)
    est.fit(x, y)
else:
    from orv_py import ORV
    from orv_py._early_stopping import EpochMonitor
    x, y = friedman(100_000, 10, 0)
    monitor = EpochMonitor(epochs or 100, 10, 1e-4, True, prefix="Fold 1/5: ")
    print("PHASE start", flush=True)
    ORV.fit(x[:80_000], y[:80_000], epochs=epochs or 100, n_trees=16, seed=42, max_bins=255,
            projection_rows=65_536, histogram_subtraction=True, n_jobs=threads, verbosity=1,
            eval_set=(x[80_000:], y[80_000:]), after_epoch=monitor)
print("PHASE end", flush=True)
'''

# The console line that opens each phase (first match wins).
PHASES = [
    ("eval error", "after_epoch callback (snapshot, Python) + next epoch's plan"),
    ("Fitting epoch", "trees"),
    ("Using bagged", "bag aggregation + stage prediction"),
    ("Combined tree grid error", "stage energy"),
    ("Energy of epoch", "design columns + projection"),
    ("New projected weights", "residual update"),
    ("OLS solve failed", "residual update"),
    (", error:", "evaluation rows"),
    ("Fitting boosted model", "preparation (orders, bins)"),
]


def friedman(n, p, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, p))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
         + rng.normal(size=n))
    return x, y


def load():
    return os.getloadavg()[0]


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def phase_of(text):
    for key, name in PHASES:
        if key in text:
            return name
    if text.startswith("Fold ") or text.startswith("Epoch "):  # the monitor's line, inside the callback
        return "after_epoch callback (snapshot, Python) + next epoch's plan"
    return None


def phases(mode, threads, epochs):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONUNBUFFERED="1")
    load_before = load()
    proc = subprocess.Popen([sys.executable, "-c", CHILD, mode, str(threads), str(epochs), here],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env, bufsize=1)
    wall, cpu = collections.Counter(), collections.Counter()
    current = since = since_cpu = start = start_cpu = None
    n_epochs = 0
    for line in proc.stdout:
        now, now_cpu = time.perf_counter(), cpu_of(proc.pid)
        text = line.rstrip("\n")
        text = text.split("] ", 1)[1] if text.startswith("[") and "] " in text else text
        if text.startswith("PHASE start"):
            start, start_cpu = now, now_cpu
            current, since, since_cpu = "before the fit", now, now_cpu
            continue
        if current is None:
            continue
        if text.startswith("PHASE end"):
            wall["after the fit"] += now - since
            cpu["after the fit"] += now_cpu - since_cpu
            break
        ph = phase_of(text)
        if ph is None:
            continue
        n_epochs += ph == "trees"
        wall[current] += now - since
        cpu[current] += now_cpu - since_cpu
        current, since, since_cpu = ph, now, now_cpu
    proc.wait()
    total, total_cpu = now - start, now_cpu - start_cpu
    print(f"{mode}, {threads} threads, {n_epochs} epochs: wall {total:.2f} s, CPU {total_cpu:.2f} s "
          f"({total_cpu / total:.2f} cores busy); load average {load_before:.1f} before, {load():.1f} after")
    print("| phase | wall s | share | CPU s | busy threads |")
    print("|---|---:|---:|---:|---:|")
    for name, s in wall.most_common():
        print(f"| {name} | {s:.2f} | {100 * s / total:.1f}% | {cpu[name]:.2f} | {cpu[name] / max(s, 1e-9):.2f} |")
    print("JSON", json.dumps({"mode": mode, "threads": threads, "wall": dict(wall), "cpu": dict(cpu)}))


def total(rows, threads, epochs):
    from orv_py import ORVRegressor

    x, y = friedman(rows, 20 if rows >= 1_000_000 else 10, 0)
    kw = {} if epochs == 0 else {"epochs": epochs}
    if rows >= 1_000_000:
        kw["max_bins"] = 255
    est = ORVRegressor(random_state=42, n_jobs=threads, **kw)
    load_before = load()
    t0, c0 = time.perf_counter(), time.process_time()
    est.fit(x, y)
    wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    print(f"total rows={rows} threads={threads}: wall {wall:.2f} s, CPU {cpu:.2f} s, {cpu / wall:.2f} cores busy, "
          f"epochs {np.asarray(est.n_epochs_).tolist()}; load average {load_before:.1f} before, {load():.1f} after")
    print("JSON", json.dumps({"rows": rows, "threads": threads, "wall": wall, "cpu": cpu}))


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "phases":
        phases(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 0)
    elif what == "total":
        total(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 0)
    else:
        sys.exit(__doc__)
