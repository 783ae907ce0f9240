"""ORVClassifier's fit of more than two classes, and the order of a
categorical column's levels for a classifier.

More than two classes are one raw model per class fitted together on the
multinomial log-loss (``ORV.fit(..., loss="softmax", n_classes=K)``): every
epoch adds a stage to each class's model and re-projects all their weights.
Early stopping watches the validation log-loss of the class probabilities; the
folds' models are averaged class by class on the raw scale.

A categorical column's levels are ordered once, for all classes, along the
first principal direction of the levels' class frequencies (each level's
frequencies shrunk towards the overall ones as the regressor shrinks its mean
target, the levels weighted by their rows): the one ordering that keeps apart
the levels whose class mixtures differ most. With two classes it is the order
of the second class's shrunk frequency.
"""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np

from . import _categorical, _early_stopping, _explain, _warm_start
from ._orv_py import ORV
from .estimator import _fold_threads, _n_folds, _native_args, _scaled_columns, _unit_column_exponents

__all__ = ["fit_softmax", "order_levels_by_classes", "softmax"]

_LOSS = "the multinomial log-loss"  # what a warm start checks it continues
# The least fall of the validation log-loss (nats per row) early stopping
# counts as an improvement (bench/softmax_slow.md).
MIN_IMPROVEMENT = 3e-5
# ORV.fit's settings of the softmax fit's weight projection the classifier
# passes: a looser stop than ORV.fit's 1e-9 (its block steps converge
# linearly), within 0.6% of its test log-loss at 0.16-0.9x the CPU time
# (bench/classifier_speed.md).
PROJECTION = {"newton_tolerance": 1e-5}


def softmax(raw):
    """Row-wise softmax of raw scores (n_samples, n_classes)."""
    shifted = raw - raw.max(axis=1, keepdims=True)
    e = np.exp(shifted)
    return e / e.sum(axis=1, keepdims=True)


def _class_direction(counts):
    """The first principal direction of the rows of ``counts`` (levels x
    classes, weighted class counts) as class frequencies, each level weighted
    by its count; its sign fixed so that later classes score higher."""
    overall = counts.sum(axis=0)
    total = overall.sum()
    weight = counts.sum(axis=1)
    shrunk = (counts + _categorical.SMOOTHING * overall / total) / (weight + _categorical.SMOOTHING)[:, None]
    centred = shrunk - overall / total
    _, _, vt = np.linalg.svd(np.sqrt(weight)[:, None] * centred, full_matrices=False)
    v = vt[0]
    return v if np.dot(v, np.arange(v.size)) >= 0 else -v


def order_levels_by_classes(x, classes, n_classes, levels, sample_weight=None):
    """(x, categories) as :func:`_categorical.order_levels` returns them, the
    levels of each categorical column ordered along its class direction
    (see the module's docstring); ``classes`` are the rows' class indices."""
    w = np.ones(classes.shape[0]) if sample_weight is None else np.asarray(sample_weight, dtype=np.float64)
    categories = [None] * len(levels)
    for j, found in enumerate(levels):
        if found is None:
            continue
        column = x[:, j]
        present = ~np.isnan(column)
        index = column[present].astype(np.intp)
        counts = np.zeros((found.size, n_classes))
        np.add.at(counts, (index, classes[present]), w[present])
        # The mean of v[class] over a level's rows is its frequencies times v:
        # the regressor's ordering of that target is the order along v.
        target = _class_direction(counts)[classes]
        only_j = [found if i == j else None for i in range(len(levels))]
        x, ordered = _categorical.order_levels(x, target, only_j, w)
        categories[j] = ordered[j]
    return x, categories


def fit_softmax(est, X, classes, n_classes, X_val, classes_val, sample_weight, fit_one):
    """Fits ``est`` (an ORVClassifier) on X and the class indices ``classes``
    with one softmax model per class; sets ``models_`` and the fitted
    attributes the regressor sets. With ``est.warm_start`` it continues the
    previous fit's class models as the regressor continues its model. ``fit_one`` fits one part's models as for
    :func:`orv_py.estimator.fit_estimator` (its model is the list of the
    classes' models)."""
    feature_exponents = _unit_column_exponents(X)
    X = _scaled_columns(X, feature_exponents)
    if X_val is not None:
        X_val = _scaled_columns(X_val, feature_exponents)
    n = X.shape[0]
    previous = getattr(est, "_warm_state", None) if est.warm_start else None
    seed, rng = _warm_start.start(est, previous, n, feature_exponents, _LOSS)
    rng_state = rng.get_state()
    n_folds = _n_folds(est.n_folds, n)
    est.do_early_stopping_ = _early_stopping.auto_early_stopping(est.early_stopping, n, X_val is not None, n_folds)
    y = classes.astype(np.float64)
    y_val = None if classes_val is None else classes_val.astype(np.float64)
    parts, n_parts, folded = _early_stopping.split_rows(
        X, y, early_stopping=est.do_early_stopping_, n_folds=n_folds, validation_fraction=est.validation_fraction,
        rng=rng, X_val=X_val, y_val=y_val, sample_weight=sample_weight)
    # The native arguments of a log-loss fit of these parameters, turned into a softmax one.
    settings = SimpleNamespace(**est.get_params(deep=False), loss="log_loss", quantile=0.5)

    def native_args(rows, s):
        args = _native_args(settings, rows, s)
        del args["quantile"]
        args.update(loss="softmax", n_classes=n_classes, **PROJECTION)
        return args

    last = {}

    def record(parts):
        for part in parts:
            last["x"] = part[0]
            yield part

    results = _early_stopping.fit_parts(
        record(parts), n_parts, folded, fit_one=fit_one, native_args=native_args, epochs=int(est.epochs),
        patience=int(est.n_iter_no_change), tol=float(est.tol), verbose=bool(est.verbose), unit=1.0, seed=seed,
        previous=None if previous is None else previous["parts"], metric="log-loss",
        concurrency=_fold_threads(est, fit_one, n_parts, X), min_delta=MIN_IMPROVEMENT)
    est._warm_state = _warm_start.keep(est, seed, rng_state, n, feature_exponents, _LOSS, results)
    models = []
    for k in range(n_classes):
        per_part = [r.model[k] for r in results]
        model = per_part[0] if len(per_part) == 1 else ORV.mean_of(per_part)
        if feature_exponents.any():
            model = model._with_feature_scale((-feature_exponents).astype(np.float64))
        models.append(model)
    est.models_ = models
    train = [np.asarray(r.train, dtype=np.float64) for r in results]
    val = [np.asarray(r.val, dtype=np.float64) for r in results]
    best = [r.best_epoch for r in results]
    if folded:
        est.best_epoch_ = np.asarray(best, dtype=np.intp)
        est.n_epochs_ = np.asarray([len(t) for t in train], dtype=np.intp)
        est.train_score_, est.validation_score_ = train, val
        fitted_rows = X
    else:
        est.best_epoch_, est.n_epochs_ = best[0], len(train[0])
        est.train_score_, est.validation_score_ = train[0], val[0]
        fitted_rows = last["x"]
    est.background_ = _scaled_columns(_explain.background_sample(X, rng), -feature_exponents)
    est._importance_rows = _scaled_columns(_explain.importance_sample(fitted_rows, rng), -feature_exponents)
    return est
