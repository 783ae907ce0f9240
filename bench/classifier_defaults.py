"""Choosing ORVClassifier's defaults: test log-loss, accuracy and fit CPU time
of parameter settings ("configs") against HGB, LightGBM and the most frequent
class, on offline classification sets, paired by split seed.

Each (config, set, split) is one job: a stratified 75/25 split with the seed,
one fit on one thread, its CPU time (time.process_time of the fit). Jobs run in
``--jobs`` processes; results are appended to a JSON-lines file as they finish
(a rerun skips what the file has), so a long screen can be stopped and resumed.

A config is ``name`` or ``name:key=value,key=value`` (values are Python
literals) applied to ORVClassifier(); "HGB", "LightGBM", "EBM" and "prior" are
the peers at their defaults (one thread each).

Run:
  python bench/classifier_defaults.py --configs "base,ridge1e-2:newton_ridge=1e-2" --splits 2 --out screen.jsonl
  python bench/classifier_defaults.py --table screen.jsonl --baseline base [--markdown out.md]
"""

import argparse
import ast
import json
import os
import sys
import time
import warnings
from concurrent.futures import ProcessPoolExecutor, as_completed

import numpy as np

# Sets the defaults are tuned on, then sets kept aside (never screened on) to
# check the chosen defaults.
TUNE = ("breast_cancer", "iris", "wine", "digits_0v8", "make_classification", "hastie_10_2",
        "make_classification_3", "make_classification_5")
HOLDOUT = ("anes96_vote", "fair_affairs", "gaussian_quantiles_3")


def load(name):
    """(description, X, y) of a set."""
    from sklearn import datasets as skd

    if name == "breast_cancer":
        return ("scikit-learn, 569 x 30, 2 classes", *skd.load_breast_cancer(return_X_y=True))
    if name == "iris":
        return ("scikit-learn, 150 x 4, 3 classes", *skd.load_iris(return_X_y=True))
    if name == "wine":
        return ("scikit-learn, 178 x 13, 3 classes", *skd.load_wine(return_X_y=True))
    if name == "digits":
        return ("scikit-learn digits, 1797 x 64, 10 classes", *skd.load_digits(return_X_y=True))
    if name == "digits_0v8":
        x, y = skd.load_digits(return_X_y=True)
        keep = (y == 0) | (y == 8)
        return "scikit-learn digits 0 and 8 (binary), 355 x 64", x[keep], y[keep]
    if name == "make_classification":
        return ("synthetic, 2000 x 20, 2 classes",
                *skd.make_classification(n_samples=2000, n_features=20, n_informative=8, random_state=0))
    if name == "hastie_10_2":
        return "synthetic, 2000 x 10, 2 classes", *skd.make_hastie_10_2(n_samples=2000, random_state=0)
    if name == "make_classification_3":
        return ("synthetic, 1500 x 10, 3 classes",
                *skd.make_classification(n_samples=1500, n_features=10, n_informative=6, n_classes=3,
                                         n_clusters_per_class=1, random_state=1))
    if name == "make_classification_5":
        return ("synthetic, 2000 x 20, 5 classes",
                *skd.make_classification(n_samples=2000, n_features=20, n_informative=10, n_classes=5,
                                         n_clusters_per_class=2, random_state=2))
    if name == "anes96_vote":
        import statsmodels.api as sm

        d = sm.datasets.anes96.load_pandas().data
        return ("statsmodels anes96, vote (binary), 944 x 9", d.drop(columns=["vote", "logpopul"]).to_numpy(float),
                d["vote"].to_numpy())
    if name == "fair_affairs":
        import statsmodels.api as sm

        d = sm.datasets.fair.load_pandas().data.sample(n=2500, random_state=0)
        return ("statsmodels fair, affairs > 0 (binary), 2500 of 6366 rows x 8",
                d.drop(columns=["affairs"]).to_numpy(float), (d["affairs"] > 0).to_numpy(int))
    if name == "gaussian_quantiles_3":
        return ("synthetic make_gaussian_quantiles, 1200 x 6, 3 classes",
                *skd.make_gaussian_quantiles(n_samples=1200, n_features=6, n_classes=3, random_state=3))
    raise ValueError(name)


def parse_config(text):
    name, _, rest = text.partition(":")
    params = {}
    for item in filter(None, rest.split(",")):
        key, _, value = item.partition("=")
        params[key] = ast.literal_eval(value)
    return name, params


def make(name, params, seed):
    if name == "HGB":
        from sklearn.ensemble import HistGradientBoostingClassifier

        return HistGradientBoostingClassifier(random_state=seed)
    if name == "LightGBM":
        import lightgbm

        return lightgbm.LGBMClassifier(random_state=seed, n_jobs=1, verbose=-1)
    if name == "EBM":
        from interpret.glassbox import ExplainableBoostingClassifier

        return ExplainableBoostingClassifier(random_state=seed, n_jobs=1)
    if name == "prior":
        from sklearn.dummy import DummyClassifier

        return DummyClassifier(strategy="prior")
    from orv_py import ORVClassifier

    return ORVClassifier(random_state=seed, n_jobs=1, **params)


def job(config, set_name, seed):
    from sklearn.metrics import accuracy_score, log_loss
    from sklearn.model_selection import train_test_split

    _, x, y = load(set_name)
    xtr, xte, ytr, yte = train_test_split(x, y, test_size=0.25, random_state=seed, stratify=y)
    name, params = parse_config(config)
    est = make(name, params, seed)
    t0 = time.process_time()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est.fit(xtr, ytr)
    cpu = time.process_time() - t0
    proba = np.clip(est.predict_proba(xte), 1e-15, 1)
    best = getattr(est, "best_epoch_", None)
    return {"config": config, "set": set_name, "seed": seed, "loss": float(log_loss(yte, proba, labels=est.classes_)),
            "acc": float(accuracy_score(yte, est.predict(xte))), "cpu": cpu,
            "best_epoch": None if best is None else np.ravel(best).tolist(),
            "n_epochs": np.ravel(getattr(est, "n_epochs_", [])).tolist()}


def run(configs, sets, seeds, out, jobs):
    done = set()
    if os.path.exists(out):
        with open(out) as f:
            done = {(r["config"], r["set"], r["seed"]) for r in map(json.loads, f)}
    todo = [(c, s, seed) for c in configs for s in sets for seed in seeds if (c, s, seed) not in done]
    # Slow sets first so the pool's tail is short.
    todo.sort(key=lambda t: t[1] not in ("iris", "wine", "make_classification_5"))
    os.environ["OMP_NUM_THREADS"] = "1"
    run_jobs(job, todo, out, jobs, lambda r: (round(r["acc"], 4), round(r["cpu"], 2)))


def run_jobs(fit, todo, out, jobs, shown):
    """fit(*t) for every t of todo in `jobs` processes, each result appended to `out` as it comes
    and printed with its config, set, seed, log-loss and shown(result)."""
    with ProcessPoolExecutor(jobs) as pool, open(out, "a") as f:
        futures = {pool.submit(fit, *t): t for t in todo}
        for fut in as_completed(futures):
            try:
                r = fut.result()
            except Exception as exc:  # a failing config is reported, the others go on
                print("FAILED", futures[fut], repr(exc), flush=True)
                continue
            f.write(json.dumps(r) + "\n")
            f.flush()
            print(r["config"], r["set"], r["seed"], round(r["loss"], 4), *shown(r), flush=True)


def read_rows(paths):
    """Every result of the JSON-lines files `paths`."""
    rows = []
    for p in paths:
        with open(p) as f:
            rows += [json.loads(line) for line in f]
    return rows


def table(paths, baseline, configs=None):
    rows = read_rows(paths)
    by = {}
    for r in rows:
        by.setdefault((r["config"], r["set"]), {})[r["seed"]] = r
    names = configs or list(dict.fromkeys(r["config"] for r in rows))
    sets = [s for s in TUNE + HOLDOUT if any((c, s) in by for c in names)]

    def mean(config, s, key, seeds):
        return float(np.mean([by[config, s][k][key] for k in seeds]))

    lines = []
    # One table per measure; cells are means over the seeds every shown config has (paired).
    summary = []
    for c in names:
        ratios, hgb_ratios, cpu_ratios, worst, wins = [], [], [], (0.0, ""), 0
        for s in sets:
            if (c, s) not in by or (baseline, s) not in by:
                continue
            seeds = sorted(set(by[c, s]) & set(by[baseline, s]))
            if not seeds:
                continue
            r = mean(c, s, "loss", seeds) / mean(baseline, s, "loss", seeds)
            ratios.append(r)
            worst = max(worst, (r, s))
            cpu_ratios.append(mean(c, s, "cpu", seeds) / mean(baseline, s, "cpu", seeds))
            if ("HGB", s) in by:
                hs = sorted(set(by[c, s]) & set(by["HGB", s]))
                h = mean(c, s, "loss", hs) / mean("HGB", s, "loss", hs)
                hgb_ratios.append(h)
                wins += h <= 1.0
        if ratios:
            gm = lambda v: float(np.exp(np.mean(np.log(v))))  # noqa: E731
            summary.append((c, gm(ratios), worst, gm(hgb_ratios) if hgb_ratios else float("nan"), wins,
                            len(hgb_ratios), gm(cpu_ratios), len(ratios)))
    lines += [f"Log-loss and CPU time relative to `{baseline}`, geometric means over the sets (paired by split seed);"
              " 'beats HGB' counts the sets where the config's log-loss is at most HGB's.", "",
              f"| config | log-loss / {baseline} | worst set (ratio) | log-loss / HGB | beats HGB | CPU / {baseline} |"
              " sets |", "|---|---|---|---|---|---|---|"]
    for c, gm_, (w, ws), h, wins, nh, cpu, n in summary:
        lines.append(f"| {c} | {gm_:.3f} | {ws} ({w:.3f}) | {h:.3f} | {wins} of {nh} | {cpu:.2f} | {n} |")
    for key, fmt, title in (("loss", "{:.4f}", "Mean test log-loss"), ("acc", "{:.4f}", "Mean test accuracy"),
                            ("cpu", "{:.2f}", "Mean fit CPU seconds (one thread)")):
        lines += ["", f"{title}:", "", "| set | " + " | ".join(names) + " |", "|---" * (len(names) + 1) + "|"]
        for s in sets:
            cells = []
            for c in names:
                cells.append(fmt.format(mean(c, s, key, sorted(by[c, s]))) + f" ({len(by[c, s])})"
                             if (c, s) in by else "-")
            lines.append(f"| {s} | " + " | ".join(cells) + " |")
    lines += ["", "Sets (holdout: " + ", ".join(HOLDOUT) + "):", ""]
    lines += [f"- {s}: {load(s)[0]}" for s in sets]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--configs")
    parser.add_argument("--sets", default="tune", help="tune, holdout, all or a comma-separated list")
    parser.add_argument("--splits", type=int, default=2)
    parser.add_argument("--first-split", type=int, default=0)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--out", default="classifier_defaults.jsonl")
    parser.add_argument("--table")
    parser.add_argument("--show", help="configs to show in the table, in order, separated by \";\" (default: all)")
    parser.add_argument("--baseline", default="base")
    parser.add_argument("--markdown")
    args = parser.parse_args()
    if args.table:
        text = table(args.table.split(","), args.baseline, args.show.split(";") if args.show else None)
        print(text)
        if args.markdown:
            with open(args.markdown, "w") as f:
                f.write(text)
        return
    sets = {"tune": TUNE, "holdout": HOLDOUT, "all": TUNE + HOLDOUT}.get(args.sets) or tuple(args.sets.split(","))
    configs = args.configs.split(";") if ";" in args.configs else args.configs.split(" ")
    seeds = range(args.first_split, args.first_split + args.splits)
    run(configs, sets, seeds, args.out, args.jobs)


if __name__ == "__main__":
    sys.exit(main())
