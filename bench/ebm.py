"""ORVRegressor and ORVClassifier at their defaults against InterpretML's EBM
(and HistGradientBoosting, LightGBM, a most-frequent baseline) on the data sets
of bench/accuracy.py, bench/classification.py and bench/multiclass.py, with fit
CPU times.

Every fit runs once per (model, data set, split) and its score is stored in a
cache directory (bench/ebm_cache, one small JSON file per fit, written as soon
as the fit ends), so a stopped run loses at most the fit under way, a rerun
skips every cached fit, several processes can fill the cache side by side
(``--only``, whose order is the order of the run) and ``--table`` puts them
together. ``--split-major`` runs split 0 of every set before split 1 of any,
so a run stopped early still covers every set.

CPU time is that of the whole process tree (EBM fits its outer bags in worker
processes), so the ratios hold on a loaded machine where wall time does not.
``--cap NAME:ROWS`` fits every model on the same random ROWS of the training
rows of NAME (per split), so the ratios stay fair where EBM would be too slow.
``--orv-params`` fits ORV with other parameters under ``--orv-label``: the
variants table compares each label with the defaults.

Run: python bench/ebm.py --task regression --splits 5 --only diabetes,fair
     python bench/ebm.py --task regression --orv-label folds10 --orv-params '{"n_folds": 10}' --models ORV
     python bench/ebm.py --table --markdown bench/ebm_tables.md
"""

import argparse
import hashlib
import json
import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import accuracy  # noqa: E402
import classification  # noqa: E402
import multiclass  # noqa: E402
from _util import rmse  # noqa: E402

REGRESSION_MODELS = ("ORV", "HGB", "EBM")
CLASSIFICATION_MODELS = ("ORV", "HGB", "LightGBM", "EBM", "most frequent")


def tree_cpu():
    """User + system CPU seconds of this process, its reaped children and its
    live descendants, by pid (so a worker pool that outlives one fit is
    counted by difference)."""
    import psutil

    me = psutil.Process()
    t = me.cpu_times()
    times = {0: t.user + t.system + t.children_user + t.children_system}
    for child in me.children(recursive=True):
        try:
            c = child.cpu_times()
            times[child.pid] = c.user + c.system
        except psutil.Error:
            pass
    return times


def cpu_since(before):
    after = tree_cpu()
    return sum(v - before.get(pid, 0.0) for pid, v in after.items())


def regressors(jobs, ebm_jobs, orv_params):
    from interpret.glassbox import ExplainableBoostingRegressor
    from sklearn.ensemble import HistGradientBoostingRegressor

    from orv_py import ORVRegressor

    return {
        "ORV": lambda: ORVRegressor(random_state=0, n_jobs=jobs, **orv_params),
        "HGB": lambda: HistGradientBoostingRegressor(random_state=0),
        "EBM": lambda: ExplainableBoostingRegressor(random_state=0, n_jobs=ebm_jobs),
    }


def classifiers(jobs, ebm_jobs, orv_params):
    import lightgbm
    from interpret.glassbox import ExplainableBoostingClassifier
    from sklearn.dummy import DummyClassifier
    from sklearn.ensemble import HistGradientBoostingClassifier

    from orv_py import ORVClassifier

    return {
        "ORV": lambda: ORVClassifier(random_state=0, n_jobs=jobs, **orv_params),
        "HGB": lambda: HistGradientBoostingClassifier(random_state=0),
        "LightGBM": lambda: lightgbm.LGBMClassifier(random_state=0, n_jobs=jobs, verbose=-1),
        "EBM": lambda: ExplainableBoostingClassifier(random_state=0, n_jobs=ebm_jobs),
        "most frequent": lambda: DummyClassifier(strategy="prior"),
    }


def _version(model):
    from importlib.metadata import PackageNotFoundError, version

    package = {"ORV": "orv-py", "EBM": "interpret-core", "LightGBM": "lightgbm"}.get(model, "scikit-learn")
    try:
        return version(package)
    except PackageNotFoundError:
        return ""


def _parse_caps(text):
    caps = {}
    for item in filter(None, text.split(",")):
        name, rows = item.split(":")
        caps[name] = int(rows)
    return caps


def _key(task, model, label, data, seed, rows):
    return f"{task}|{model if model != 'ORV' else 'ORV ' + label}|{data}|{seed}|{rows}"


def _path(cache, key):
    return os.path.join(cache, hashlib.sha1(key.encode()).hexdigest()[:16] + ".json")


def _sets(task):
    if task == "regression":
        return [(name, desc, x, y) for name, desc, x, y in accuracy.datasets()]
    sets = list(classification.datasets())
    have = {s[0] for s in sets}
    return sets + [s for s in multiclass.datasets() if s[0] not in have]


def _ordered(task, only):
    """The sets of `task`, in the order of `only` (the longest first, say) when given."""
    sets = _sets(task)
    if not only:
        return sets
    by_name = {s[0]: s for s in sets}
    return [by_name[n] for n in only.split(",")]


def _split(task, x, y, seed):
    if task == "regression":
        return accuracy.split(x, y, seed)
    from sklearn.model_selection import train_test_split

    return train_test_split(x, y, test_size=0.25, random_state=seed, stratify=y)


def fit_all(args):
    from threadpoolctl import threadpool_limits

    orv_params = json.loads(args.orv_params)
    make = (regressors if args.task == "regression" else classifiers)(args.jobs, args.ebm_jobs, orv_params)
    wanted = [m for m in (args.models.split(",") if args.models else make)]
    caps = _parse_caps(args.cap)
    os.makedirs(args.cache, exist_ok=True)
    if "EBM" in wanted:
        # The first fit of a process starts EBM's worker processes (seconds of CPU under load): start them
        # on a fit that is not measured.
        rng = np.random.default_rng(0)
        x0 = rng.normal(size=(60, 2))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            make["EBM"]().fit(x0, (x0[:, 0] > 0).astype(int) if args.task == "classification" else x0[:, 0])
    sets = _ordered(args.task, args.only)
    # Split-major order gives every set its first splits before any set gets its last, so a run
    # stopped early still covers every set.
    order = [(s, seed) for seed in range(args.splits) for s in sets] if args.split_major else [
        (s, seed) for s in sets for seed in range(args.splits)]
    if args.reverse:
        order.reverse()
    for (name, _, x, y), seed in order:
        xtr, xte, ytr, yte = _split(args.task, x, y, seed)
        data = name
        if name in caps and len(ytr) > caps[name]:
            keep = np.sort(np.random.default_rng(seed).choice(len(ytr), caps[name], replace=False))
            xtr, ytr = xtr[keep], ytr[keep]
            data = f"{name}@{caps[name]}"  # a capped set is a set of its own
        for model in wanted:
            key = _key(args.task, model, args.orv_label, data, seed, len(ytr))
            if os.path.exists(_path(args.cache, key)):
                continue
            est = make[model]()
            before = tree_cpu()
            t0 = time.perf_counter()
            with warnings.catch_warnings(), threadpool_limits(limits=args.jobs, user_api="openmp"):
                warnings.simplefilter("ignore")
                est.fit(xtr, ytr)
            wall = time.perf_counter() - t0
            cpu = cpu_since(before)
            entry = {"key": key, "wall": wall, "cpu": cpu, "rows": len(ytr),
                     "params": orv_params if model == "ORV" else {}, "version": _version(model)}
            if args.task == "regression":
                entry["rmse"] = rmse(yte, est.predict(xte))
            else:
                from sklearn.metrics import accuracy_score, log_loss

                # EBM keeps float labels (hastie_10_2's -1.0 and 1.0) as strings.
                truth = yte.astype(str) if est.classes_.dtype.kind in "US" else yte
                proba = np.clip(est.predict_proba(xte), 1e-15, 1)
                entry["logloss"] = float(log_loss(truth, proba, labels=est.classes_))
                entry["accuracy"] = float(accuracy_score(truth, est.predict(xte)))
            with open(_path(args.cache, key) + ".tmp", "w") as f:
                json.dump(entry, f)
            os.replace(_path(args.cache, key) + ".tmp", _path(args.cache, key))
            score = entry.get("rmse", entry.get("logloss"))
            print(f"{key} score={score:.5g} wall={wall:.1f}s cpu={cpu:.1f}s", flush=True)


def _load(cache):
    """{(task, model, data): {seed: entry}} of every cached fit."""
    out = {}
    for file in os.listdir(cache):
        if not file.endswith(".json"):
            continue
        with open(os.path.join(cache, file)) as f:
            entry = json.load(f)
        task, model, data, seed, _ = entry["key"].split("|")
        out.setdefault((task, model, data), {})[int(seed)] = entry
    return out


def _complete(fits, task, model, data, splits):
    got = fits.get((task, model, data), {})
    return [got[s] for s in range(splits)] if all(s in got for s in range(splits)) else None


def _first(fits, task, model, data, splits):
    """The fits of the first `splits` splits that exist (at least one), in split order, else None."""
    got = fits.get((task, model, data), {})
    seeds = [s for s in range(splits) if s in got]
    return [got[s] for s in seeds] if seeds else None


def _same(fits, task, model, data, like):
    """The fits of `model` on the splits of the fits `like`, or None if one is missing."""
    got = fits.get((task, model, data), {})
    seeds = [int(e["key"].split("|")[3]) for e in like]
    return [got[s] for s in seeds] if all(s in got for s in seeds) else None


def _gmean(values):
    return float(np.exp(np.mean(np.log(values)))) if len(values) else float("nan")


def _mean(entries, field="rmse"):
    return float(np.mean([e[field] for e in entries]))


def _cpu(entries):
    return float(sum(e["cpu"] for e in entries))


def regression_table(fits, splits, ebm_splits):
    """ORV / HGB on all `splits` splits and every row; ORV / EBM on EBM's first
    `ebm_splits` splits, on the capped rows where the cache holds a capped set."""
    lines = [
        f"Test RMSE; ORVRegressor(), HistGradientBoostingRegressor() and ExplainableBoostingRegressor() at their "
        "defaults (random_state=0), bench/accuracy.py's sets and 75/25 splits. ORV and HGB: mean over "
        f"{splits} splits on every training row. EBM: mean over the first {ebm_splits} splits where it finished "
        "(the column ORV ≤ EBM on splits gives their number), on the rows "
        "shown (a random subsample of the training rows where capped), beside ORV and HGB fitted on the very "
        "same rows and splits. CPU: fit CPU seconds of the whole process tree (EBM's worker processes included), "
        "summed over the same fits.",
        "",
        f"| data | training rows | ORV | HGB | ORV / HGB | ORV / HGB CPU | EBM rows | EBM | ORV (same fits) | "
        "HGB (same fits) | ORV / EBM | HGB / EBM | ORV ≤ EBM on splits | ORV / EBM CPU |",
        "|---" * 14 + "|",
    ]
    r_hgb, c_hgb, r_ebm, r_hgb_ebm, c_ebm = [], [], [], [], []
    for name, *_ in _sets("regression"):
        orv = _complete(fits, "regression", "ORV default", name, splits)
        hgb = _complete(fits, "regression", "HGB", name, splits)
        if orv is None or hgb is None:
            continue
        r_hgb.append(_mean(orv) / _mean(hgb))
        c_hgb.append(_cpu(orv) / _cpu(hgb))
        cell = f"| {name} | {orv[0]['rows']} | {_mean(orv):.4g} | {_mean(hgb):.4g} | {r_hgb[-1]:.3f} | {c_hgb[-1]:.2f} |"
        capped = [d for (t, m, d) in fits if t == "regression" and m == "EBM" and d.startswith(name + "@")]
        data = capped[0] if capped else name
        ebm = _first(fits, "regression", "EBM", data, ebm_splits)
        orv_same = ebm and _same(fits, "regression", "ORV default", data, ebm)
        hgb_same = ebm and _same(fits, "regression", "HGB", data, ebm)
        if ebm is None or orv_same is None or hgb_same is None:
            lines.append(cell + " – | – | – | – | – | – | – | – |")
            continue
        r_ebm.append(_mean(orv_same) / _mean(ebm))
        r_hgb_ebm.append(_mean(hgb_same) / _mean(ebm))
        c_ebm.append(_cpu(orv_same) / _cpu(ebm))
        wins = sum(o["rmse"] <= e["rmse"] for o, e in zip(orv_same, ebm))
        rows = f"{ebm[0]['rows']}" + (" (capped)" if capped else "")
        lines.append(cell + f" {rows} | {_mean(ebm):.4g} | {_mean(orv_same):.4g} | {_mean(hgb_same):.4g} | "
                     f"{r_ebm[-1]:.3f} | {r_hgb_ebm[-1]:.3f} | {wins} of {len(ebm)} | {c_ebm[-1]:.3f} |")
    lines += [
        "",
        f"Geometric means: ORV / HGB RMSE {_gmean(r_hgb):.3f} over {len(r_hgb)} sets (ORV at least as accurate on "
        f"{sum(r <= 1 for r in r_hgb)}), fit CPU {_gmean(c_hgb):.2f}; ORV / EBM RMSE {_gmean(r_ebm):.3f} over "
        f"{len(r_ebm)} sets (ORV at least as accurate on {sum(r <= 1 for r in r_ebm)}), fit CPU {_gmean(c_ebm):.3f}; "
        f"HGB / EBM RMSE {_gmean(r_hgb_ebm):.3f}.",
    ]
    return lines


def variants_table(fits, splits):
    """Each ORV label against the defaults on the sets both have complete."""
    labels = sorted({m[4:] for (t, m, _) in fits if t == "regression" and m.startswith("ORV ")} - {"default"})
    names = [name for name, *_ in _sets("regression")]
    head = ("| variant | " + " | ".join(names) + " | geometric mean | worst | fits better / worse | "
            "CPU vs defaults |")
    lines = [
        f"RMSE of each ORV variant relative to ORVRegressor() at its defaults (same {splits} splits, same rows); "
        "a set without every split of both is left blank. Fits better / worse: (set, split) pairs where the "
        "variant's RMSE is below / above the defaults'. CPU: geometric mean over the sets of the fit CPU ratio.",
        "",
        head,
        "|---" * (head.count("|") - 1) + "|",
    ]
    for label in labels:
        cells, ratios, cpus, params, better, worse = [], [], [], None, 0, 0
        for name in names:
            base = _complete(fits, "regression", "ORV default", name, splits)
            var = _complete(fits, "regression", "ORV " + label, name, splits)
            if base is None or var is None:
                cells.append("")
                continue
            params = var[0]["params"]
            r = np.mean([e["rmse"] for e in var]) / np.mean([e["rmse"] for e in base])
            ratios.append(r)
            better += sum(v["rmse"] < b["rmse"] for v, b in zip(var, base))
            worse += sum(v["rmse"] > b["rmse"] for v, b in zip(var, base))
            cpus.append(sum(e["cpu"] for e in var) / sum(e["cpu"] for e in base))
            cells.append(f"{r:.3f}")
        if not ratios:
            continue
        lines.append(f"| {label} `{json.dumps(params)}` | " + " | ".join(cells) +
                     f" | {_gmean(ratios):.3f} | {max(ratios):.3f} | {better} / {worse} | {_gmean(cpus):.2f} |")
    return lines


def classification_table(fits, splits):
    models = CLASSIFICATION_MODELS
    head = ("| set | splits | " + " | ".join(f"{m} log-loss" for m in models) + " | " +
            " | ".join(f"{m} accuracy" for m in models) +
            " | ORV / HGB log-loss | ORV / EBM log-loss | HGB / EBM log-loss | ORV ≤ EBM on splits | ORV / HGB CPU | "
            "ORV / EBM CPU | ORV / HGB log-loss, all splits |")
    lines = [
        f"Test log-loss and accuracy, mean over the first {splits} stratified 75/25 splits where EBM finished "
        "(column splits; the sets and splits of bench/classification.py and bench/multiclass.py), every other "
        "model on the same splits; every model at its defaults (random_state=0); CPU: fit CPU seconds of the "
        f"process tree. The last column is ORV / HGB over all {splits} splits.",
        "",
        head,
        "|---" * (head.count("|") - 1) + "|",
    ]
    r_hgb, r_ebm, r_hgb_ebm, r_all = [], [], [], []
    for name, desc, *_ in _sets("classification"):
        # The splits EBM finished, else (EBM shown as "–") those the others finished.
        like = _first(fits, "classification", "EBM", name, splits) or _first(
            fits, "classification", "ORV default", name, splits)
        if like is None:
            continue
        got = {m: _same(fits, "classification", "ORV default" if m == "ORV" else m, name, like) for m in models}
        if any(v is None for m, v in got.items() if m != "EBM"):
            continue
        nan = [{"logloss": np.nan, "accuracy": np.nan, "cpu": np.nan}]
        got = {m: v or nan for m, v in got.items()}
        loss = {m: np.mean([e["logloss"] for e in v]) for m, v in got.items()}
        acc = {m: np.mean([e["accuracy"] for e in v]) for m, v in got.items()}
        cpu = {m: sum(e["cpu"] for e in v) for m, v in got.items()}
        r_hgb.append(loss["ORV"] / loss["HGB"])
        wins = "–"
        if got["EBM"] is not nan:
            r_ebm.append(loss["ORV"] / loss["EBM"])
            r_hgb_ebm.append(loss["HGB"] / loss["EBM"])
            wins = f"{sum(o['logloss'] <= e['logloss'] for o, e in zip(got['ORV'], got['EBM']))} of {len(like)}"
        orv_all = _complete(fits, "classification", "ORV default", name, splits)
        hgb_all = _complete(fits, "classification", "HGB", name, splits)
        all_ratio = np.nan
        if orv_all and hgb_all:
            all_ratio = _mean(orv_all, "logloss") / _mean(hgb_all, "logloss")
            r_all.append(all_ratio)
        lines.append((f"| {name} | {len(like)} | " + " | ".join(f"{loss[m]:.4f}" for m in models) + " | " +
                      " | ".join(f"{acc[m]:.4f}" for m in models) +
                      f" | {r_hgb[-1]:.3f} | {loss['ORV'] / loss['EBM']:.3f} | {loss['HGB'] / loss['EBM']:.3f} | "
                      f"{wins} | {cpu['ORV'] / cpu['HGB']:.2f} | {cpu['ORV'] / cpu['EBM']:.3f} | "
                      f"{all_ratio:.3f} |").replace("nan", "–"))
    lines += ["", f"Geometric mean of the log-loss ratio on EBM's splits: ORV / HGB {_gmean(r_hgb):.3f} over "
              f"{len(r_hgb)} sets (ORV ≤ HGB on {sum(r <= 1 for r in r_hgb)}), ORV / EBM {_gmean(r_ebm):.3f} over "
              f"{len(r_ebm)} (ORV ≤ EBM on {sum(r <= 1 for r in r_ebm)}), HGB / EBM {_gmean(r_hgb_ebm):.3f}; "
              f"over all {splits} splits ORV / HGB {_gmean(r_all):.3f} over {len(r_all)} sets (ORV ≤ HGB on "
              f"{sum(r <= 1 for r in r_all)}). EBM \u2013 where its fit had not finished."]
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--task", choices=("regression", "classification"), default="regression")
    parser.add_argument("--splits", type=int, default=5)
    parser.add_argument("--only", default="", help="comma-separated data set names")
    parser.add_argument("--models", default="", help="comma-separated models (default all of the task)")
    parser.add_argument("--orv-params", default="{}", help="JSON of ORV parameters to override")
    parser.add_argument("--orv-label", default="default", help="names the ORV parameters in the cache")
    parser.add_argument("--cap", default="", help="NAME:ROWS,...: training rows of every model on NAME")
    parser.add_argument("--jobs", type=int, default=2, help="threads of ORV, HGB and LightGBM")
    parser.add_argument("--ebm-jobs", type=int, default=4, help="EBM's n_jobs (worker processes)")
    parser.add_argument("--cache", default=os.path.join(os.path.dirname(__file__), "ebm_cache"))
    parser.add_argument("--split-major", action="store_true", help="every set's split k before any set's split k+1")
    parser.add_argument("--reverse", action="store_true",
                        help="last fit first: a second process fills the cache from the other end")
    parser.add_argument("--table", action="store_true", help="fit nothing; print the tables of the cache")
    parser.add_argument("--ebm-splits", type=int, default=5, help="with --table: splits of the ORV / EBM columns")
    parser.add_argument("--variant-splits", type=int, default=5, help="with --table: splits of the variants")
    parser.add_argument("--class-splits", type=int, default=5, help="with --table: splits of the classification")
    parser.add_argument("--markdown", default="")
    args = parser.parse_args()
    if not args.table:
        fit_all(args)
        return
    fits = _load(args.cache)
    text = "\n".join(["## Regression", ""] + regression_table(fits, args.splits, args.ebm_splits) +
                     ["", "## ORV variants", ""] + variants_table(fits, args.variant_splits) +
                     ["", "## Classification", ""] + classification_table(fits, args.class_splits)) + "\n"
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
