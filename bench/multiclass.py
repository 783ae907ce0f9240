"""More than two classes: ORVClassifier's joint softmax fit against its
one-against-rest fit (the classifier of an older build), HGB and LightGBM.

Every set is split 75/25 (stratified) with ``--splits`` seeds; each fit runs
on one thread and its CPU time (time.process_time) is recorded. The
one-against-rest numbers come from another environment (an older build of
orv-py), so the script runs once per environment with ``--models`` and writes
JSON; ``--table`` joins the JSON files into the markdown table.

Run:
  OMP_NUM_THREADS=1 python bench/multiclass.py --models softmax,HGB,LightGBM --json a.json
  OMP_NUM_THREADS=1 /path/to/old/python bench/multiclass.py --models one_vs_rest --json b.json
  python bench/multiclass.py --table a.json,b.json --markdown out.md
"""

import argparse
import json
import time
import warnings

import numpy as np


def datasets():
    from sklearn.datasets import load_digits, load_iris, load_wine, make_classification

    yield "iris", "scikit-learn, 150 x 4, 3 classes", *load_iris(return_X_y=True)
    yield "wine", "scikit-learn, 178 x 13, 3 classes", *load_wine(return_X_y=True)
    x, y = make_classification(n_samples=1500, n_features=10, n_informative=6, n_classes=3, n_clusters_per_class=1,
                               random_state=1)
    yield "make_classification_3", "synthetic, 1500 x 10, 3 classes", x, y
    x, y = make_classification(n_samples=2000, n_features=20, n_informative=10, n_classes=5, n_clusters_per_class=2,
                               random_state=2)
    yield "make_classification_5", "synthetic, 2000 x 20, 5 classes", x, y
    yield "digits", "scikit-learn, 1797 x 64, 10 classes", *load_digits(return_X_y=True)


def makers():
    def orv(seed, **kw):
        from orv_py import ORVClassifier

        return ORVClassifier(random_state=seed, n_jobs=1, **kw)

    def hgb(seed):
        from sklearn.ensemble import HistGradientBoostingClassifier

        return HistGradientBoostingClassifier(random_state=seed)

    def lgbm(seed):
        import lightgbm

        return lightgbm.LGBMClassifier(random_state=seed, n_jobs=1, verbose=-1)

    # Both ORV rows are the classifier at its defaults: which fit it is
    # depends on the build the script runs in.
    return {"softmax": orv, "one_vs_rest": orv, "HGB": hgb, "LightGBM": lgbm}


def run(models, splits, only, path=None):
    from sklearn.metrics import accuracy_score, log_loss
    from sklearn.model_selection import train_test_split

    make = makers()
    out = {}
    for name, desc, x, y in datasets():
        if only and name not in only:
            continue
        for m in models:
            scores = {"loss": [], "acc": [], "cpu": []}
            for seed in range(splits):
                xtr, xte, ytr, yte = train_test_split(x, y, test_size=0.25, random_state=seed, stratify=y)
                est = make[m](seed)
                t0 = time.process_time()
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    est.fit(xtr, ytr)
                scores["cpu"].append(time.process_time() - t0)
                proba = np.clip(est.predict_proba(xte), 1e-15, 1)
                scores["loss"].append(log_loss(yte, proba, labels=est.classes_))
                scores["acc"].append(accuracy_score(yte, est.predict(xte)))
            out.setdefault(name, {"desc": desc})[m] = {k: float(np.mean(v)) for k, v in scores.items()}
            print(name, m, {k: round(v, 4) for k, v in out[name][m].items()}, flush=True)
            if path:  # after every set: a long run keeps what it measured
                with open(path, "w") as f:
                    json.dump(out, f, indent=1)
    return out


def table(files):
    merged = {}
    for f in files:
        with open(f) as fh:
            for name, row in json.load(fh).items():
                merged.setdefault(name, {}).update(row)
    names = ["softmax", "one_vs_rest", "HGB", "LightGBM"]
    lines = ["| set | " + " | ".join(f"{m} log-loss" for m in names) + " | " +
             " | ".join(f"{m} accuracy" for m in names) + " | softmax / HGB log-loss | softmax CPU / HGB | "
             "softmax CPU / one_vs_rest |", "|---" * (2 * len(names) + 4) + "|"]
    for name, r in merged.items():
        cell = lambda m, k, f: f.format(r[m][k]) if m in r else "-"  # noqa: E731
        vs_rest = f"{r['softmax']['cpu'] / r['one_vs_rest']['cpu']:.2f}" if "one_vs_rest" in r else "-"
        lines.append(f"| {name} | " + " | ".join(cell(m, "loss", "{:.4f}") for m in names) + " | " +
                     " | ".join(cell(m, "acc", "{:.4f}") for m in names) +
                     f" | {r['softmax']['loss'] / r['HGB']['loss']:.3f} | {r['softmax']['cpu'] / r['HGB']['cpu']:.1f}"
                     f" | {vs_rest} |")
    lines.append("")
    lines += [f"- {name}: {r['desc']}" for name, r in merged.items()]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--splits", type=int, default=3)
    parser.add_argument("--models", default="softmax,HGB,LightGBM")
    parser.add_argument("--only")
    parser.add_argument("--json")
    parser.add_argument("--table")
    parser.add_argument("--markdown")
    args = parser.parse_args()
    if args.table:
        text = table(args.table.split(","))
        print(text)
        if args.markdown:
            with open(args.markdown, "w") as f:
                f.write(text)
        return
    run(args.models.split(","), args.splits, args.only.split(",") if args.only else None, args.json)


if __name__ == "__main__":
    main()
