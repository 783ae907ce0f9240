"""Fit time and memory of two builds of the package side by side, on data with
no missing value, no categorical column and no weight: the cost that missing
values, categories and weights add to a fit that uses none of them.

Cases (each in a fresh process, the two interpreters interleaved, repeated):
  orv_fit   ORV.fit as bench/orv_fit.py times it (5 epochs of 10 trees,
            n_iter 10) on its data, at one thread
  large     bench/large.py's small fixed fit: ORV.fit with 10 epochs of 10
            trees, max_bins=255, on Friedman #1 with 20 features
Per case the median wall seconds, CPU seconds (user + system of the process:
less disturbed by other processes on a loaded machine than wall time) and
the fit's memory (peak resident memory during the fit less the process's
before it), and the ratios new / base.

Run:
    python bench/speed_vs_base.py BASE_PYTHON NEW_PYTHON --repeat 5
    python bench/speed_vs_base.py ... --orv-fit-rows 30000 --large-rows 200000 --threads 2
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))


def _data(case, n):
    import numpy as np

    if case == "orv_fit":
        from grid_tensor_fit import make_data

        return make_data(n, 20)
    from sklearn.datasets import make_friedman1

    x, y = make_friedman1(n_samples=n, n_features=20, noise=1.0, random_state=0)
    return np.ascontiguousarray(x), y


def run_case(case, n, threads):
    from threadpoolctl import threadpool_limits

    from _util import measure
    from orv_py import ORV

    x, y = _data(case, n)
    if case == "orv_fit":
        args = dict(epochs=5, n_trees=10, n_iter=10, seed=42, verbosity=0)
    else:
        args = dict(epochs=10, n_trees=10, n_iter=10, seed=42, verbosity=0, max_bins=255)
    # The process's own memory before the fit differs between environments
    # (the other packages a virtual environment holds): the fit's is the rise.
    _, _, before = measure(lambda: None)
    with threadpool_limits(limits=threads, user_api="openmp"):
        t0 = resource.getrusage(resource.RUSAGE_SELF)
        (model, res), seconds, peak = measure(lambda: ORV.fit(x, y, **args))
        t1 = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (t1.ru_utime - t0.ru_utime) + (t1.ru_stime - t0.ru_stime)
    print(json.dumps({"seconds": seconds, "cpu": cpu, "peak_mib": peak, "fit_mib": peak - before, "err": float(res.err),
                      "pred": float(model.predict(x[:100]).sum())}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pythons", nargs="*")
    ap.add_argument("--case", help=argparse.SUPPRESS)
    ap.add_argument("--rows", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--orv-fit-rows", type=int, default=100_000)
    ap.add_argument("--large-rows", type=int, default=200_000)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--cases", nargs="*", default=["orv_fit", "large"])
    args = ap.parse_args()
    if args.case:
        return run_case(args.case, args.rows, args.threads)
    base, new = args.pythons
    rows = {"orv_fit": args.orv_fit_rows, "large": args.large_rows}
    results = {(py, c): [] for py in (base, new) for c in args.cases}
    started = time.time()
    for r in range(args.repeat):
        for c in args.cases:
            for py in (base, new) if r % 2 == 0 else (new, base):
                env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
                out = subprocess.run([py, __file__, "--case", c, "--rows", str(rows[c]), "--threads",
                                      str(args.threads)], env=env, check=True, capture_output=True, text=True).stdout
                row = json.loads(out.strip().splitlines()[-1])
                results[(py, c)].append(row)
                print(f"  run {r + 1} {c:8s} {'base' if py == base else 'new ':4s} wall {row['seconds']:8.3f} s "
                      f"cpu {row['cpu']:8.3f} s fit memory {row['fit_mib']:7.1f} MiB err {row['err']:.9g}", flush=True)
    print(f"\nmedian of {args.repeat}, threads={args.threads}, {time.time() - started:.0f} s in all")
    print(f"{'case':10s} {'rows':>8s} {'wall new/base':>14s} {'cpu new/base':>13s} {'fit memory new/base':>20s} same fit")
    for c in args.cases:
        med = {py: {k: statistics.median(q[k] for q in results[(py, c)]) for k in ("seconds", "cpu", "fit_mib")}
               for py in (base, new)}
        same = all(a["err"] == b["err"] and a["pred"] == b["pred"]
                   for a, b in zip(results[(base, c)], results[(new, c)]))
        print(f"{c:10s} {rows[c]:>8d} {med[new]['seconds'] / med[base]['seconds']:>14.3f} "
              f"{med[new]['cpu'] / med[base]['cpu']:>13.3f} {med[new]['fit_mib'] / med[base]['fit_mib']:>20.3f} "
              f"{same}")


if __name__ == "__main__":
    main()
