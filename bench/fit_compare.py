"""Side by side: the fixed 10 x 10 binned fit of bench/large.py on Friedman #1 (n rows,
20 features) in fresh processes, the two interpreters interleaved; prints the median
time, the peak memory and whether the training errors are equal, with ratios.

Run: python bench/fit_compare.py BASELINE_PYTHON NEW_PYTHON ROWS THREADS[,THREADS] REPEATS
     e.g. python bench/fit_compare.py old/bin/python new/bin/python 1000000 1,15 3
"""
import json, os, statistics, subprocess, sys
CHILD = r'''
import json, sys, time, resource
import numpy as np
from threadpoolctl import threadpool_limits
from orv_py import ORV
n, threads = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(0)
x = rng.uniform(size=(n, 20))
y = 10*np.sin(np.pi*x[:,0]*x[:,1]) + 20*(x[:,2]-0.5)**2 + 10*x[:,3] + 5*x[:,4] + rng.normal(size=n)
fit = getattr(ORV, "_fit", None)  # a build from before ORV.fit took max_bins
kw = dict(epochs=10, n_trees=10, n_iter=10, seed=42, verbosity=0, max_bins=255)
with threadpool_limits(limits=threads, user_api="openmp"):
    t = time.perf_counter()
    try:
        model, res = ORV.fit(x, y, **kw)
    except TypeError:
        model, res = fit(x, y, **kw)
    s = time.perf_counter() - t
print(json.dumps({"s": s, "err": res.err if hasattr(res, "err") else res.error, "rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss/1024}))
'''
pys = sys.argv[1:3]; n = int(sys.argv[3]); threads = [int(t) for t in sys.argv[4].split(",")]; rep = int(sys.argv[5])
res = {}
for t in threads:
    for r in range(rep):
        for py in pys:
            out = subprocess.run([py, "-c", CHILD, str(n), str(t)], capture_output=True, text=True, check=True).stdout
            res.setdefault((py, t), []).append(json.loads(out.strip().splitlines()[-1]))
for t in threads:
    a, b = (statistics.median(d["s"] for d in res[(py, t)]) for py in pys)
    ma, mb = (max(d["rss"] for d in res[(py, t)]) for py in pys)
    ea, eb = (res[(py, t)][0]["err"] for py in pys)
    print(f"threads {t}: base {a:.2f}s new {b:.2f}s ratio {b/a:.3f}; peak MiB {ma:.0f} vs {mb:.0f} ({mb/ma:.3f}); err equal {ea == eb}")
