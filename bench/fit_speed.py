"""Side by side: the default ORVRegressor fit on Friedman #1 under several builds,
with HistGradientBoosting and LightGBM, each fit in a fresh process, the
interpreters interleaved case by case so that they share the machine's state.

Every row gives the wall time, the CPU time over wall time (cores busy), the
test RMSE and, for ORV, a hash of the test predictions (equal hashes = the same
model's predictions bit for bit).

Run: python bench/fit_speed.py --python base=/path/bin/python --python new=build/venv/bin/python \
        --rows 20000,100000 --threads 1,15 [--features 10] [--repeats 1] [--peers] \
        [--orv-args '{"projection": "..."}'] [--out table.md]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = r'''
import hashlib, json, os, resource, sys, time
import numpy as np
from threadpoolctl import threadpool_limits
kind, n, p, threads, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
kwargs = json.loads(sys.argv[6])
rng = np.random.default_rng(seed)
m = n + 50_000
x = rng.uniform(size=(m, p))
y = 10*np.sin(np.pi*x[:,0]*x[:,1]) + 20*(x[:,2]-0.5)**2 + 10*x[:,3] + 5*x[:,4] + rng.normal(size=m)
xt, yt, x, y = x[n:], y[n:], x[:n], y[:n]
if kind == "orv":
    from orv_py import ORVRegressor
    est = ORVRegressor(random_state=0, **kwargs)
elif kind == "hgb":
    from sklearn.ensemble import HistGradientBoostingRegressor
    est = HistGradientBoostingRegressor(random_state=0, **kwargs)
elif kind == "lgbm":
    import lightgbm
    est = lightgbm.LGBMRegressor(random_state=0, verbose=-1, n_jobs=threads, **kwargs)
with threadpool_limits(limits=threads, user_api="openmp"):
    c0 = time.process_time(); t0 = time.perf_counter()
    est.fit(x, y)
    wall = time.perf_counter() - t0; cpu = time.process_time() - c0
    pred = est.predict(xt)
rmse = float(np.sqrt(np.mean((pred - yt) ** 2)))
extra = {}
if kind == "orv":
    extra["epochs"] = int(np.sum(np.asarray(est.n_epochs_)))
print(json.dumps({"wall": wall, "cpu": cpu, "rmse": rmse, "hash": hashlib.sha1(pred.tobytes()).hexdigest()[:10],
                  "rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, **extra}))
'''


def run(py, kind, n, p, threads, seed, kwargs):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([py, "-c", CHILD, kind, str(n), str(p), str(threads), str(seed), json.dumps(kwargs)],
                         capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--python", action="append", required=True, help="label=interpreter")
    ap.add_argument("--rows", default="20000")
    ap.add_argument("--features", default="10")
    ap.add_argument("--threads", default="1,15")
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--peers", action="store_true")
    ap.add_argument("--orv-args", action="append", default=None,
                    help="JSON kwargs for ORVRegressor, label:json applies to that build only")
    ap.add_argument("--out")
    a = ap.parse_args()
    pys = [tuple(s.split("=", 1)) for s in a.python]
    per_build = {}
    common = {}
    for s in a.orv_args or []:
        if ":" in s and not s.lstrip().startswith("{"):
            label, js = s.split(":", 1)
            per_build[label] = json.loads(js)
        else:
            common.update(json.loads(s))
    cases = []
    for n in map(int, a.rows.split(",")):
        for p in map(int, a.features.split(",")):
            for t in map(int, a.threads.split(",")):
                cases.append((n, p, t))
    rows = []
    for n, p, t in cases:
        res = {}
        for _ in range(a.repeats):
            for label, py in pys:
                kw = dict(common, **per_build.get(label, {}))
                res.setdefault(label, []).append(run(py, "orv", n, p, t, a.seed, kw))
            if a.peers:
                res.setdefault("HGB", []).append(run(pys[0][1], "hgb", n, p, t, a.seed, {}))
                res.setdefault("LightGBM", []).append(run(pys[0][1], "lgbm", n, p, t, a.seed, {}))
        first = statistics.median(r["wall"] for r in res[pys[0][0]])
        ref = {k: statistics.median(r["wall"] for r in res[k]) for k in ("HGB", "LightGBM") if k in res}
        for label, rs in res.items():
            wall = statistics.median(r["wall"] for r in rs)
            cpu = statistics.median(r["cpu"] for r in rs)
            cpu_first = statistics.median(r["cpu"] for r in res[pys[0][0]])
            line = dict(n=n, p=p, threads=t, build=label, wall=wall, cpu=cpu, cpu_vs_first=cpu / cpu_first,
                        busy=cpu / wall, rmse=rs[0]["rmse"],
                        hash=rs[0]["hash"], epochs=rs[0].get("epochs", ""), vs_first=wall / first,
                        rss=max(r["rss"] for r in rs), **{f"vs_{k}": wall / v for k, v in ref.items()})
            rows.append(line)
            print(json.dumps(line), flush=True)
    head = ("| rows | p | threads | build | fit s | / first build | / HGB | / LightGBM | CPU s | CPU / first build "
            "| CPU/wall | test RMSE | epochs | pred hash | peak MiB |")
    lines = [head, "|" + "---:|" * 15]
    for r in rows:
        lines.append(f"| {r['n']} | {r['p']} | {r['threads']} | {r['build']} | {r['wall']:.2f} | {r['vs_first']:.3f} | "
                     f"{r.get('vs_HGB', float('nan')):.2f} | {r.get('vs_LightGBM', float('nan')):.2f} | "
                     f"{r['cpu']:.2f} | {r['cpu_vs_first']:.3f} | "
                     f"{r['busy']:.2f} | {r['rmse']:.4f} | {r['epochs']} | {r['hash']} | {r['rss']:.0f} |")
    text = "\n".join(lines)
    print(text)
    if a.out:
        with open(a.out, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    sys.exit(main())
