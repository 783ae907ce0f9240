"""Times ORV.fit at (n, p) = (100 000, 20), 5 epochs of 10 trees with n_iter 10.

Per thread count (one and all) it reports seconds, peak resident memory and the
wall time per (position, feature) per action: seconds / (n * p * actions), with
actions = epochs * n_trees * n_iter, the split actions a fit applies at least.

Run: python bench/orv_fit.py
     (also times a fit that records a run database)

Side by side against another build of the package, each case in a fresh
process and the two interpreters interleaved, repeated:

     python bench/orv_fit.py --compare /path/to/baseline/python /path/to/new/python --repeat 3

prints the median of every case per interpreter and the ratios new / baseline.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from _util import cpu_count, measure  # noqa: E402

N, P, EPOCHS, N_TREES, N_ITER = 100_000, 20, 5, 10, 10


def fit(x, y, visualdb=None):
    from orv_py import ORV

    return ORV.fit(x, y, epochs=EPOCHS, n_trees=N_TREES, n_iter=N_ITER, seed=42, verbosity=0, visualdb=visualdb)


def ns_per_position_feature_action(seconds, n, p):
    return seconds * 1e9 / (n * p * EPOCHS * N_TREES * N_ITER)


def run_case(threads, n, p):
    """One fit in this process with `threads` OpenMP threads; one JSON line."""
    from grid_tensor_fit import make_data

    x, y = make_data(n, p)
    try:
        from threadpoolctl import threadpool_limits

        limit = threadpool_limits(limits=threads, user_api="openmp")
    except ImportError:  # the caller also sets OMP_NUM_THREADS
        limit = None
    (model, res), seconds, peak = measure(lambda: fit(x, y))
    if limit is not None:
        limit.restore_original_limits()
    print(json.dumps({"threads": threads, "seconds": seconds, "peak_mib": peak, "err": res.err}))


def compare(pythons, repeat, n, p):
    all_threads = cpu_count()
    cases = [1, all_threads]
    results = {(py, t): [] for py in pythons for t in cases}
    for r in range(repeat):
        for t in cases:
            # Interleaved: the machine's load affects both builds alike.
            for py in pythons if r % 2 == 0 else list(reversed(pythons)):
                env = dict(os.environ, OMP_NUM_THREADS=str(t))
                out = subprocess.run(
                    [py, __file__, "--case", str(t), "--n", str(n), "--p", str(p)],
                    env=env, check=True, capture_output=True, text=True,
                ).stdout
                row = json.loads(out.strip().splitlines()[-1])
                results[(py, t)].append(row)
                print(f"  run {r + 1}: {py} threads={t} {row['seconds']:.3f} s {row['peak_mib']:.0f} MiB "
                      f"err={row['err']:.6f}", flush=True)
    print(f"\nORV.fit n={n} p={p} epochs={EPOCHS} n_trees={N_TREES} n_iter={N_ITER}, median of {repeat}")
    print(f"{'build':>8} {'threads':>7} {'seconds':>9} {'peak MiB':>9} {'ns/(pos*feat)/action':>21} {'train mse':>10}")
    med = {}
    for i, py in enumerate(pythons):
        for t in cases:
            rows = results[(py, t)]
            s = statistics.median(r["seconds"] for r in rows)
            m = statistics.median(r["peak_mib"] for r in rows)
            med[(py, t)] = (s, m)
            print(f"{('base', 'new')[i] if len(pythons) == 2 else i:>8} {t:>7} {s:>9.3f} {m:>9.1f} "
                  f"{ns_per_position_feature_action(s, n, p):>21.3f} {rows[0]['err']:>10.6f}")
    if len(pythons) == 2:
        base, new = pythons
        for t in cases:
            (sb, mb), (sn, mn) = med[(base, t)], med[(new, t)]
            print(f"threads={t}: time new/base {sn / sb:.3f}x, peak memory new/base {mn / mb:.3f}x")
        same = all(results[(base, t)][0]["err"] == results[(new, t)][0]["err"] for t in cases)
        print(f"training error identical in both builds: {same}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--compare", nargs="+", metavar="PYTHON")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--n", type=int, default=N)
    ap.add_argument("--p", type=int, default=P)
    args = ap.parse_args()
    if args.case is not None:
        return run_case(args.case, args.n, args.p)
    if args.compare:
        return compare(args.compare, args.repeat, args.n, args.p)

    from grid_tensor_fit import make_data

    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        sys.exit("threadpoolctl is needed to set the thread count in one process: pip install threadpoolctl")
    n, p = args.n, args.p
    x, y = make_data(n, p)
    all_threads = cpu_count()
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for threads, db in [(1, False), (all_threads, False), (all_threads, True)]:
            path = os.path.join(tmp, f"runs_{threads}_{int(db)}.db") if db else None
            with threadpool_limits(limits=threads, user_api="openmp"):
                (model, res), seconds, peak = measure(lambda: fit(x, y, path))
            size = os.path.getsize(path) / 2**20 if path else 0.0
            rows.append((threads, db, seconds, peak, res.err, size))
    print(f"ORV.fit n={n} p={p} epochs={EPOCHS} n_trees={N_TREES} n_iter={N_ITER}")
    print(f"{'threads':>7} {'visualdb':>8} {'seconds':>9} {'peak MiB':>9} {'ns/(pos*feat)/action':>21} "
          f"{'train mse':>10} {'db MiB':>7}")
    for threads, db, seconds, peak, err, size in rows:
        print(f"{threads:>7} {str(db):>8} {seconds:>9.3f} {peak:>9.1f} "
              f"{ns_per_position_feature_action(seconds, n, p):>21.3f} {err:>10.4f} {size:>7.1f}")
    print(f"speed-up all threads vs 1: {rows[0][2] / rows[1][2]:.2f}x")
    print(f"visualdb cost (time with / without, all threads): {rows[2][2] / rows[1][2]:.2f}x")


if __name__ == "__main__":
    main()
