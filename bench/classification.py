"""Test log-loss and accuracy of ORVClassifier() at its defaults against
HistGradientBoostingClassifier and LightGBM at theirs and a most-frequent-class
baseline, on classification sets bundled with scikit-learn or generated.

Every set is split 75/25 (stratified) with ``--splits`` seeds; the table shows
the mean over the splits and the fit time relative to HistGradientBoosting's
(measured side by side, same thread count for every model).

Run: python bench/classification.py [--splits 5] [--markdown out.md] [--only breast_cancer,iris]
"""

import argparse
import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _util import cpu_count  # noqa: E402

from orv_py import ORVClassifier  # noqa: E402


def datasets():
    from sklearn.datasets import (load_breast_cancer, load_digits, load_iris, load_wine, make_classification,
                                  make_hastie_10_2)

    yield "breast_cancer", "scikit-learn, 569 x 30, 2 classes", *load_breast_cancer(return_X_y=True)
    yield "iris", "scikit-learn, 150 x 4, 3 classes", *load_iris(return_X_y=True)
    yield "wine", "scikit-learn, 178 x 13, 3 classes", *load_wine(return_X_y=True)
    x, y = load_digits(return_X_y=True)
    yield "digits_0v8", "scikit-learn digits 0 and 8 (binary), 355 x 64", x[(y == 0) | (y == 8)], y[(y == 0) | (y == 8)]
    x, y = make_classification(n_samples=2000, n_features=20, n_informative=8, random_state=0)
    yield "make_classification", "synthetic, 2000 x 20, 2 classes", x, y
    x, y = make_hastie_10_2(n_samples=2000, random_state=0)
    yield "hastie_10_2", "synthetic, 2000 x 10, 2 classes", x, y
    x, y = make_classification(n_samples=1500, n_features=10, n_informative=6, n_classes=3, n_clusters_per_class=1,
                               random_state=1)
    yield "make_classification_3", "synthetic, 1500 x 10, 3 classes", x, y


def models(threads):
    import lightgbm
    from sklearn.dummy import DummyClassifier
    from sklearn.ensemble import HistGradientBoostingClassifier

    return {
        "ORV": lambda seed: ORVClassifier(random_state=seed, n_jobs=threads),
        "HGB": lambda seed: HistGradientBoostingClassifier(random_state=seed),
        "LightGBM": lambda seed: lightgbm.LGBMClassifier(random_state=seed, n_jobs=threads, verbose=-1),
        "most frequent": lambda seed: DummyClassifier(strategy="prior"),  # predicts the most frequent class, probabilities the priors
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--splits", type=int, default=5)
    parser.add_argument("--markdown")
    parser.add_argument("--only")
    args = parser.parse_args()
    from sklearn.metrics import accuracy_score, log_loss
    from sklearn.model_selection import train_test_split

    threads = int(os.environ.get("OMP_NUM_THREADS", cpu_count()))
    makers = models(threads)
    rows = []
    for name, desc, x, y in datasets():
        if args.only and name not in args.only.split(","):
            continue
        scores = {m: {"loss": [], "acc": [], "time": []} for m in makers}
        for seed in range(args.splits):
            xtr, xte, ytr, yte = train_test_split(x, y, test_size=0.25, random_state=seed, stratify=y)
            for m, make in makers.items():
                est = make(seed)
                t0 = time.process_time()
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    est.fit(xtr, ytr)
                scores[m]["time"].append(time.process_time() - t0)
                proba = np.clip(est.predict_proba(xte), 1e-15, 1)
                scores[m]["loss"].append(log_loss(yte, proba, labels=est.classes_))
                scores[m]["acc"].append(accuracy_score(yte, est.predict(xte)))
        row = {"name": name, "desc": desc}
        for m in makers:
            row[m] = {k: float(np.mean(v)) for k, v in scores[m].items()}
        rows.append(row)
        print(name, {m: (round(row[m]["loss"], 4), round(row[m]["acc"], 4), round(row[m]["time"], 2))
                     for m in makers}, flush=True)

    names = list(makers)
    lines = [f"Mean over {args.splits} stratified 75/25 splits; {threads} threads for every model. "
             "Fit CPU time (time.process_time) relative to HGB's (same run, same machine).", "",
             "| set | " + " | ".join(f"{m} log-loss" for m in names) + " | " +
             " | ".join(f"{m} accuracy" for m in names) + " | ORV / HGB log-loss | ORV fit CPU / HGB |",
             "|---" * (2 * len(names) + 3) + "|"]
    for r in rows:
        lines.append(f"| {r['name']} | " + " | ".join(f"{r[m]['loss']:.4f}" for m in names) + " | " +
                     " | ".join(f"{r[m]['acc']:.4f}" for m in names) +
                     f" | {r['ORV']['loss'] / r['HGB']['loss']:.3f} | {r['ORV']['time'] / r['HGB']['time']:.1f} |")
    lines.append("")
    lines += [f"- {r['name']}: {r['desc']}" for r in rows]
    text = "\n".join(lines) + "\n"
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
