"""Prediction speed side by side: this build against an earlier one (its own
environment) and LightGBM, one process per call, at one thread and at all.

Data: Friedman #1 with 10 features and noise sd 1 (1 000 000 training rows,
100 000 test rows). Models, fitted once and kept in --cache:
  * m100: ORVRegressor(max_bins=255) with its defaults on the 1 000 000 rows
    (one held-out tenth, at most 100 epochs, so about 100 stages);
  * folds: ORVRegressor(max_bins=255) with its defaults on 100 000 rows, where
    it averages five fold models (about 430 stages);
  * LightGBM with its defaults (100 trees) on the 1 000 000 rows.
Each timed call is a fresh process: load the model, predict the 1 000 000
training rows once (the first call of a process, so a prepared form is built
inside the time) and, for ORV, the model's feature importance on 100 000 rows
and a partial dependence and ICE pass. The cases are interleaved over
--repeats rounds and the medians reported; both ORV builds' predictions are
compared bit for bit.

    python bench/predict.py --before /work/venv-base/bin/python
"""

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def friedman1(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 10))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
         + rng.normal(size=n))
    return x, y


def prepare(cache, lgbm_python):
    os.makedirs(cache, exist_ok=True)
    if not os.path.exists(os.path.join(cache, "x.npy")):
        x, y = friedman1(1_000_000, 0)
        xt, yt = friedman1(100_000, 1)
        for name, a in dict(x=x, y=y, xt=xt, yt=yt).items():
            np.save(os.path.join(cache, name + ".npy"), a)
    x, y = np.load(os.path.join(cache, "x.npy")), np.load(os.path.join(cache, "y.npy"))
    xt, yt = np.load(os.path.join(cache, "xt.npy")), np.load(os.path.join(cache, "yt.npy"))
    info_path = os.path.join(cache, "models.json")
    info = json.load(open(info_path)) if os.path.exists(info_path) else {}
    from orv_py import ORVRegressor

    for name, rows in (("m100", 1_000_000), ("folds", 100_000)):
        path = os.path.join(cache, name + ".orv")
        if os.path.exists(path):
            continue
        t0 = time.perf_counter()
        est = ORVRegressor(max_bins=255, random_state=42).fit(x[:rows], y[:rows])
        fit_s = time.perf_counter() - t0
        est.model_.save(path)
        rmse = float(np.sqrt(np.mean((est.predict(xt) - yt) ** 2)))
        info[name] = dict(rows=rows, stages=len(est.model_.stage_predictors), fit_s=fit_s, rmse=rmse,
                          bytes=os.path.getsize(path), **prepared_size(est.model_))
        json.dump(info, open(info_path, "w"), indent=1)
    from orv_py import ORV

    for name in ("m100", "folds"):
        if "union_cells" not in info[name]:
            info[name].update(prepared_size(ORV.load(os.path.join(cache, name + ".orv"))))
    if not os.path.exists(os.path.join(cache, "lgbm.txt")):
        out = subprocess.run([lgbm_python, __file__, "--fit-lgbm", cache], check=True, capture_output=True, text=True)
        info["lgbm"] = json.loads(out.stdout)
        json.dump(info, open(info_path, "w"), indent=1)
    return info


def prepared_size(model):
    """Sizes of the model and of its prepared form (computed as the native
    code lays it out: per stage and feature a 16-bit entry per union cell and
    three doubles per interval, plus the union splits)."""
    stages = model.stage_predictors
    p = len(stages[0].combined_grid_tensor.splits)
    union = [set() for _ in range(p)]
    intervals = 0
    for st in stages:
        for j, s in enumerate(st.combined_grid_tensor.splits):
            union[j].update(s)
            intervals += len(s) + 1
    cells = sum(len(u) + 1 for u in union)
    return dict(intervals=intervals, union_cells=cells,
                prepared_bytes=len(stages) * cells * 2 + intervals * 24 + (cells - p) * 8)


def fit_lgbm(cache):
    import lightgbm

    x, y = np.load(os.path.join(cache, "x.npy")), np.load(os.path.join(cache, "y.npy"))
    xt, yt = np.load(os.path.join(cache, "xt.npy")), np.load(os.path.join(cache, "yt.npy"))
    model = lightgbm.LGBMRegressor(verbose=-1, random_state=42).fit(x, y)
    path = os.path.join(cache, "lgbm.txt")
    model.booster_.save_model(path)
    rmse = float(np.sqrt(np.mean((model.predict(xt) - yt) ** 2)))
    leaves = int(sum(t["num_leaves"] for t in model.booster_.dump_model()["tree_info"]))
    print(json.dumps(dict(trees=model.booster_.num_trees(), leaves=leaves, rmse=rmse, bytes=os.path.getsize(path))))


def worker(kind, cache, model_name, threads, interpret):
    """One timed case in this process; prints its seconds as JSON."""
    x = np.load(os.path.join(cache, "x.npy"))
    out = {}
    if kind == "lgbm":
        import lightgbm

        booster = lightgbm.Booster(model_file=os.path.join(cache, "lgbm.txt"))
        t0 = time.perf_counter()
        booster.predict(x, num_threads=threads)
        out["predict"] = time.perf_counter() - t0
    else:
        from orv_py import ORV

        model = ORV.load(os.path.join(cache, model_name + ".orv"))
        t0 = time.perf_counter()
        pred = model.predict(x)
        out["predict"] = time.perf_counter() - t0
        out["hash"] = hashlib.sha256(np.ascontiguousarray(pred).tobytes()).hexdigest()[:16]
        if interpret:
            data = x[:100_000]
            t0 = time.perf_counter()
            model.compute_aggregated_feature_importance(data)
            out["importance"] = time.perf_counter() - t0
            t0 = time.perf_counter()
            model.compute_first_order_partial_dependence_functions(x[:50], data[:20_000])
            out["pd"] = time.perf_counter() - t0
            t0 = time.perf_counter()
            model.compute_ice_curves(x[:2000], 0, np.linspace(0, 1, 50), data)
            out["ice"] = time.perf_counter() - t0
    print(json.dumps(out))


def run_case(python, kind, cache, model, threads, interpret):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    cmd = [python, __file__, "--worker", kind, cache, model, str(threads), "1" if interpret else "0"]
    res = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", default="/work/venv-base/bin/python", help="python of the earlier build")
    ap.add_argument("--after", default=sys.executable, help="python of this build")
    ap.add_argument("--lgbm", default=None, help="python with lightgbm (default: --before)")
    ap.add_argument("--cache", default="/tmp/orv_bench_predict")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--slow-once", action="store_true",
                    help="run the earlier build at one thread in the first round only (minutes per call)")
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--worker", nargs=5)
    ap.add_argument("--fit-lgbm")
    a = ap.parse_args()
    if a.worker:
        kind, cache, model, threads, interpret = a.worker
        return worker(kind, cache, model, int(threads), interpret == "1")
    if a.fit_lgbm:
        return fit_lgbm(a.fit_lgbm)
    lgbm = a.lgbm or a.before
    info = prepare(a.cache, lgbm)
    cases = []
    for threads in (1, a.threads):
        for model in ("m100", "folds"):
            for build, python in (("before", a.before), ("after", a.after)):
                cases.append((build, python, "orv", model, threads))
        cases.append(("lgbm", lgbm, "lgbm", "lgbm", threads))
    results = {c[:1] + c[2:]: [] for c in cases}
    for r in range(a.repeats):
        for build, python, kind, model, threads in cases:
            if r > 0 and a.slow_once and build == "before" and threads == 1:
                continue
            # The interpretation methods at all threads only.
            interpret = kind == "orv" and threads > 1
            res = run_case(python, kind, a.cache, model, threads, interpret)
            results[(build, kind, model, threads)].append(res)
            print(r, build, model, threads, res, file=sys.stderr, flush=True)
    if a.repeats == 0:
        return
    med = {k: {f: statistics.median(x[f] for x in v) for f in v[0] if f != "hash"} for k, v in results.items()}
    hashes = {k: {x.get("hash") for x in v} for k, v in results.items()}
    print(json.dumps(dict(info=info, median={"|".join(map(str, k)): v for k, v in med.items()},
                          hashes={"|".join(map(str, k)): sorted(v - {None}) for k, v in hashes.items()}), indent=1))


if __name__ == "__main__":
    main()
