"""How well a multiclass ORVClassifier's feature_importances_ ranks the
features that matter: its rank correlation with the permutation importance of
the held-out log-loss, for the centred measure it uses and for the plain
average of the classes' own importances.

    python bench/classifier_importances.py [NAME ...]   (default: every set)
"""

from __future__ import annotations

import sys

import numpy as np
from scipy.stats import spearmanr
from sklearn.datasets import load_digits, load_iris, load_wine, make_classification
from sklearn.inspection import permutation_importance
from sklearn.model_selection import train_test_split

from orv_py import ORVClassifier
from orv_py._explain import importances


def sets():
    yield "iris", load_iris(return_X_y=True)
    yield "wine", load_wine(return_X_y=True)
    x, y = load_digits(return_X_y=True)
    yield "digits (0-4)", (x[y < 5], y[y < 5])
    yield "synthetic 4 classes", make_classification(1500, 12, n_informative=5, n_redundant=2, n_classes=4,
                                                     n_clusters_per_class=1, random_state=0)


def main():
    print("| data | centred (used) | mean of class importances |")
    print("|---|---|---|")
    for name, (x, y) in sets():
        if len(sys.argv) > 1 and not any(name.startswith(a) for a in sys.argv[1:]):
            continue
        rho_c, rho_m = [], []
        for seed in range(3):
            xt, xv, yt, yv = train_test_split(x, y, test_size=0.3, random_state=seed, stratify=y)
            clf = ORVClassifier(random_state=seed).fit(xt, yt)
            perm = permutation_importance(clf, xv, yv, scoring="neg_log_loss", n_repeats=5,
                                          random_state=seed).importances_mean
            centred = clf.feature_importances_
            mean = np.mean([importances(m, clf._importance_rows) for m in clf.models_], axis=0)
            keep = np.ptp(xt, axis=0) > 0  # constant pixels: every measure says 0
            rho_c.append(spearmanr(centred[keep], perm[keep]).statistic)
            rho_m.append(spearmanr(mean[keep], perm[keep]).statistic)
        print(f"| {name} | {np.mean(rho_c):.3f} | {np.mean(rho_m):.3f} |")


if __name__ == "__main__":
    main()
