"""Continuing a softmax fit: what going on from the class models as they
stand costs a fresh fit, and what a warm start saves.

Each epoch of the joint softmax fit now goes on from the class models' own
weights (as a continued fit must, to give the longer fit bit for bit), which
costs one pass over the design per class and epoch and moves the models by
rounding only. This script measures, per set and seed:

- ``--compare OTHER_PYTHON``: ORVClassifier (early_stopping=False, one thread)
  fitted in this environment and in OTHER_PYTHON's (the previous build),
  alternately, each in its own process: the CPU time of the fit and the test
  log-loss.
- in this environment: a warm start from half the epochs against the fresh
  fit of all of them (CPU time of the second fit only; the models must be
  equal).

Run:
  OMP_NUM_THREADS=1 build/venv/bin/python bench/softmax_continue.py --compare /work/venv-main/bin/python
"""

import argparse
import json
import pickle
import subprocess
import sys
import time

import numpy as np

EPOCHS = 20


def dataset(name):
    from sklearn.datasets import load_wine, make_classification

    if name == "wine":
        return load_wine(return_X_y=True)
    if name == "make_classification_3":
        return make_classification(n_samples=1500, n_features=10, n_informative=6, n_classes=3,
                                   n_clusters_per_class=1, random_state=1)
    return make_classification(n_samples=2000, n_features=20, n_informative=10, n_classes=5, n_clusters_per_class=2,
                               random_state=2)


def split(name, seed):
    from sklearn.model_selection import train_test_split

    x, y = dataset(name)
    return train_test_split(x, y, test_size=0.25, stratify=y, random_state=seed)


def one_fit(name, seed):
    """CPU seconds and test log-loss of one fresh fit (run in a child process)."""
    from sklearn.metrics import log_loss

    from orv_py import ORVClassifier

    x, xt, y, yt = split(name, seed)
    clf = ORVClassifier(epochs=EPOCHS, early_stopping=False, random_state=seed, n_jobs=1)
    t = time.process_time()
    clf.fit(x, y)
    cpu = time.process_time() - t
    return dict(cpu=cpu, log_loss=float(log_loss(yt, clf.predict_proba(xt), labels=clf.classes_)))


def warm(name, seed):
    from orv_py import ORVClassifier

    x, _, y, _ = split(name, seed)
    kw = dict(early_stopping=False, random_state=seed, n_jobs=1)
    t = time.process_time()
    fresh = ORVClassifier(epochs=EPOCHS, **kw).fit(x, y)
    fresh_cpu = time.process_time() - t
    clf = ORVClassifier(epochs=EPOCHS // 2, warm_start=True, **kw).fit(x, y)
    t = time.process_time()
    clf.set_params(epochs=EPOCHS).fit(x, y)
    warm_cpu = time.process_time() - t
    same = [pickle.dumps(m) for m in clf.models_] == [pickle.dumps(m) for m in fresh.models_]
    return dict(fresh=fresh_cpu, warm=warm_cpu, same=same)


def child(python, name, seed):
    out = subprocess.run([python, __file__, "--child", name, str(seed)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--compare")
    p.add_argument("--child", nargs=2)
    p.add_argument("--splits", type=int, default=3)
    a = p.parse_args(argv)
    if a.child:
        print(json.dumps(one_fit(a.child[0], int(a.child[1]))))
        return
    names = ["wine", "make_classification_3", "make_classification_5"]
    print("| set | CPU this / previous | log-loss this | log-loss previous | largest paired log-loss change |"
          " warm start CPU / fresh fit | warm start = fresh fit |")
    print("|---|---|---|---|---|---|---|")
    for name in names:
        this, prev, warms = [], [], []
        for seed in range(a.splits):
            # Alternated, so that both builds see the same load.
            this.append(child(sys.executable, name, seed))
            prev.append(child(a.compare, name, seed))
            warms.append(warm(name, seed))
        ratio = sum(r["cpu"] for r in this) / sum(r["cpu"] for r in prev)
        ll_this = np.mean([r["log_loss"] for r in this])
        ll_prev = np.mean([r["log_loss"] for r in prev])
        change = max(abs(r["log_loss"] - q["log_loss"]) for r, q in zip(this, prev))
        warm_ratio = sum(w["warm"] for w in warms) / sum(w["fresh"] for w in warms)
        print(f"| {name} | {ratio:.3f} | {ll_this:.5f} | {ll_prev:.5f} | {change:.2e} | {warm_ratio:.3f} |"
              f" {all(w['same'] for w in warms)} |", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
