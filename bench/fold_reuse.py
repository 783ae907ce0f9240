"""The default ORVRegressor fit of this checkout against a second venv (the
previous commit), side by side: Friedman #1, wall and CPU time per thread
count, the model bytes' hash (the folds fitted at once must give the same
model) and the test RMSE. Runs alternate between the two venvs so that the
machine's load hits both alike.

Run: python bench/fold_reuse.py OTHER_PYTHON ROWS THREADS[,THREADS...] [REPEATS]
"""
import json
import subprocess
import sys

CHILD = r'''
import hashlib, json, resource, sys, time
import numpy as np
from orv_py import ORVRegressor
n, threads = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(0)
def friedman(m):
    x = rng.uniform(size=(m, 10))
    y = 10*np.sin(np.pi*x[:,0]*x[:,1]) + 20*(x[:,2]-0.5)**2 + 10*x[:,3] + 5*x[:,4] + rng.normal(size=m)
    return x, y
x, y = friedman(n)
xt, yt = friedman(20000)
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
est = ORVRegressor(random_state=0, n_jobs=threads)
c0, t0 = cpu(), time.perf_counter()
est.fit(x, y)
wall, c = time.perf_counter() - t0, cpu() - c0
rmse = float(np.sqrt(np.mean((est.predict(xt) - yt) ** 2)))
print(json.dumps(dict(wall=wall, cpu=c, rmse=rmse, sha=hashlib.sha256(est.model_.to_bytes()).hexdigest()[:12],
                      epochs=np.asarray(est.n_epochs_).tolist())))
'''


def run(python, n, threads):
    out = subprocess.run([python, "-c", CHILD, str(n), str(threads)], capture_output=True, text=True, check=True,
                         env={"OMP_NUM_THREADS": str(threads), "PATH": "/usr/bin:/bin"})
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    other, n = sys.argv[1], int(sys.argv[2])
    thread_counts = [int(t) for t in sys.argv[3].split(",")]
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    print(f"rows {n}; this = {sys.executable}, base = {other}")
    print("| threads | base wall s | this wall s | wall ratio this/base | base CPU/wall | this CPU/wall "
          "| CPU ratio | RMSE base / this | same model |")
    print("|---:|---:|---:|---:|---:|---:|---:|---|---|")
    for t in thread_counts:
        for _ in range(repeats):
            base = run(other, n, t)
            this = run(sys.executable, n, t)
            print(f"| {t} | {base['wall']:.1f} | {this['wall']:.1f} | {this['wall'] / base['wall']:.2f} "
                  f"| {base['cpu'] / base['wall']:.2f} | {this['cpu'] / this['wall']:.2f} "
                  f"| {this['cpu'] / base['cpu']:.2f} | {base['rmse']:.4f} / {this['rmse']:.4f} "
                  f"| {'yes' if base['sha'] == this['sha'] else 'NO ' + base['sha'] + ' ' + this['sha']} |",
                  flush=True)


if __name__ == "__main__":
    main()
