"""The classifier's fit cost: where it goes and what the projection options buy.

Profile (one fit, one thread; run under ``perf record`` for the native split):
  python bench/classifier_speed.py profile digits 0
Screen of the softmax / log-loss projection settings the classifier passes to
ORV.fit (orv_py.classifier.PROJECTION), paired by split seed, one thread per fit,
results appended to a JSON-lines file (a rerun skips what it has):
  python bench/classifier_speed.py screen out.jsonl "base;tol1e-6:newton_tolerance=1e-6" iris,wine,digits 0,1,2
  python bench/classifier_speed.py --table out.jsonl [--python PATH ...]
A config is ``name`` or ``name:key=value,...`` of the projection settings;
``base`` leaves them at ORV.fit's defaults. ``W`` in the environment: processes.
"""

import ast
import json
import os
import sys
import time
import warnings

os.environ["OMP_NUM_THREADS"] = "1"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from concurrent.futures import ProcessPoolExecutor, as_completed  # noqa: E402

import numpy as np  # noqa: E402


def load(name):
    from sklearn import datasets as skd

    if name == "digits":
        return ("scikit-learn digits, 1797 x 64, 10 classes", *skd.load_digits(return_X_y=True))
    from classifier_defaults import load as load_set

    return load_set(name)


def parse(config):
    name, _, rest = config.partition(":")
    params = {}
    for item in filter(None, rest.split(",")):
        key, _, value = item.partition("=")
        params[key] = ast.literal_eval(value)
    return name, params


def job(config, set_name, seed):
    from sklearn.metrics import accuracy_score, log_loss
    from sklearn.model_selection import train_test_split

    from orv_py import ORVClassifier, _multiclass, classifier

    _, params = parse(config)
    # Keys of ORV.fit set both projections'; others are ORVClassifier's parameters.
    projection = {k: v for k, v in params.items() if k.startswith("newton_")}
    est_params = {k: v for k, v in params.items() if k not in projection}
    for module in (classifier, _multiclass):
        if hasattr(module, "PROJECTION"):
            module.PROJECTION.clear()
            module.PROJECTION.update(projection)
        elif projection:
            raise RuntimeError("this orv_py has no projection settings")
    _, x, y = load(set_name)
    xtr, xte, ytr, yte = train_test_split(x, y, test_size=0.25, random_state=seed, stratify=y)
    est = ORVClassifier(random_state=seed, n_jobs=1, **est_params)
    t0 = time.process_time()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est.fit(xtr, ytr)
    cpu = time.process_time() - t0
    proba = np.clip(est.predict_proba(xte), 1e-15, 1)
    return {"config": config, "python": sys.executable, "set": set_name, "seed": seed,
            "loss": float(log_loss(yte, proba, labels=est.classes_)), "acc": float(accuracy_score(yte, est.predict(xte))),
            "cpu": cpu, "n_epochs": np.ravel(est.n_epochs_).tolist()}


def screen(out, configs, sets, seeds, python):
    done = set()
    if os.path.exists(out):
        with open(out) as f:
            done = {(r["config"], r["python"], r["set"], r["seed"]) for r in map(json.loads, f)}
    todo = [(c, s, k) for s in sets for k in seeds for c in configs if (c, python, s, k) not in done]
    todo.sort(key=lambda t: t[1] != "digits")
    with ProcessPoolExecutor(int(os.environ.get("W", "2"))) as pool, open(out, "a") as f:
        futures = {pool.submit(job, *t): t for t in todo}
        for fut in as_completed(futures):
            try:
                r = fut.result()
            except Exception as exc:  # a failing config is reported, the others go on
                print("FAILED", futures[fut], repr(exc), flush=True)
                continue
            f.write(json.dumps(r) + "\n")
            f.flush()
            print(r["config"], r["set"], r["seed"], round(r["loss"], 4), round(r["cpu"], 1), r["n_epochs"], flush=True)


def table(paths):
    """One row per (python, config, set): means over the seeds every row of the set has, against the
    first row of that set (the baseline: list its file first)."""
    rows = []
    for p in paths:
        with open(p) as f:
            rows += [json.loads(line) for line in f]
    by = {}
    for r in rows:
        by.setdefault(r["set"], {}).setdefault((r["python"], r["config"]), {})[r["seed"]] = r
    print("| set | build | config | splits | log-loss | / first (ratio of means) | accuracy | CPU s (sum) | "
          "CPU / first | epochs per fold (max) |")
    print("|---" * 10 + "|")
    for s, variants in by.items():
        seeds = sorted(set.intersection(*(set(v) for v in variants.values())))
        if not seeds:
            continue
        first = None
        for (py, c), v in variants.items():
            loss = np.mean([v[k]["loss"] for k in seeds])
            cpu = sum(v[k]["cpu"] for k in seeds)
            acc = np.mean([v[k]["acc"] for k in seeds])
            first = first or (loss, cpu)
            ep = max(max(v[k]["n_epochs"]) for k in seeds)
            print(f"| {s} | {os.path.basename(os.path.dirname(os.path.dirname(py)))} | {c} | {len(seeds)} | "
                  f"{loss:.4f} | {loss / first[0]:.3f} | {acc:.4f} | {cpu:.1f} | {cpu / first[1]:.3f} | {ep} |")


def profile(set_name, seed):
    r = job("base", set_name, int(seed))
    print(json.dumps(r))


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "profile":
        profile(*sys.argv[2:4])
    elif cmd == "screen":
        out, configs, sets, seeds = sys.argv[2:6]
        screen(out, configs.split(";"), sets.split(","), [int(k) for k in seeds.split(",")], sys.executable)
    elif cmd == "--table":
        table(sys.argv[2:])
    else:
        raise SystemExit(__doc__)
