"""Per-row contributions of the features to a prediction (exact Shapley values)."""

from __future__ import annotations

import numpy as np

from ._categorical import encode
from ._losses import raw_scale
from ._orv_py import ORV

# Rows of the training data an estimator keeps as its default background: the
# cost of a contribution grows linearly with them, and 100 rows estimate the
# mean prediction to about a tenth of the target's spread.
BACKGROUND_ROWS = 100


class Explanation:
    """Contributions of the features to the predictions of some rows.

    Attributes
    ----------
    values : ndarray of shape (n_rows, n_features)
        ``values[i, j]``: how much feature j moves row i's prediction away from
        ``base_value`` (exact Shapley values against the background).
    base_value : float
        The mean prediction over the background: ``values[i].sum() +
        base_value`` is row i's prediction, to rounding.
    data : ndarray of shape (n_rows, n_features)
        The rows explained.
    feature_names : list of str
    categories : list of (ndarray or None), or None
        The estimator's ``categories_``: for a categorical feature, ``data``
        holds its codes, and code k is level ``categories[j][k]``.
    scale : str or None
        What the explained predictions are when they are not the response:
        "log-odds" for a classifier of two classes ("log-odds of class X"
        for its first class, explained as the negation), "softmax logit of
        class X" for one class of more ("softmax logit" for such a model on
        its own), "log of the mean" for a Poisson or gamma fit (the
        model's raw score, ``model_.predict``); None for the response itself
        (squared and absolute error, quantiles).
    """

    def __init__(self, values, base_value, data, feature_names, categories=None, scale=None):
        self.values = values
        self.base_value = float(base_value)
        self.data = data
        self.feature_names = list(feature_names)
        self.categories = categories
        self.scale = scale

    def value_text(self, row, j) -> str:
        """Feature j's value in row ``row`` as text: a categorical feature's level."""
        value = self.data[row, j]
        levels = None if self.categories is None else self.categories[j]
        if levels is None:
            return f"{value:.4g}"
        return "missing" if np.isnan(value) else str(levels[int(value)])

    @property
    def predictions(self) -> np.ndarray:
        """``values.sum(axis=1) + base_value``: the predictions explained."""
        return self.values.sum(axis=1) + self.base_value

    def __len__(self) -> int:
        return self.values.shape[0]

    def __getitem__(self, rows) -> Explanation:
        """The explanation of some of the rows (an index keeps a row dimension)."""
        if isinstance(rows, (int, np.integer)):
            rows = [int(rows)]
        return Explanation(self.values[rows], self.base_value, self.data[rows], self.feature_names, self.categories,
                           self.scale)

    def to_frame(self):
        """The contributions as a pandas DataFrame, one column per feature (needs pandas)."""
        import pandas as pd

        return pd.DataFrame(self.values, columns=self.feature_names)

    def __repr__(self) -> str:
        return f"Explanation({len(self)} rows, {len(self.feature_names)} features, base_value={self.base_value:.6g})"


# Training rows an estimator keeps for feature_importances_: at most 1 000
# (the shares move by less than 0.01 between 100 and 2 000 rows on Friedman #1,
# and the cost grows linearly with the rows) and at most 2**18 values (2 MiB).
IMPORTANCE_ROWS = 1_000
IMPORTANCE_VALUES = 1 << 18


def background_sample(X: np.ndarray, rng: np.random.RandomState, rows: int = BACKGROUND_ROWS) -> np.ndarray:
    """Up to `rows` rows of X, in their order, as a contiguous copy."""
    if X.shape[0] <= rows:
        return np.array(X, dtype=np.float64, order="C")
    pick = np.sort(rng.choice(X.shape[0], rows, replace=False))
    return np.ascontiguousarray(X[pick], dtype=np.float64)


def importance_sample(X: np.ndarray, rng: np.random.RandomState) -> np.ndarray:
    """The rows of X feature_importances_ is measured on (see IMPORTANCE_ROWS)."""
    rows = max(BACKGROUND_ROWS, min(IMPORTANCE_ROWS, IMPORTANCE_VALUES // max(X.shape[1], 1)))
    return background_sample(X, rng, rows)


def importances(model: ORV, rows: np.ndarray) -> np.ndarray:
    """feature_importances_: each feature's mean absolute contribution over
    `rows`, the features drawn independently from the columns of `rows`,
    normalised to sum to 1 (zeros for a model that predicts a constant)."""
    if rows.shape[0] == 0:
        return np.zeros(rows.shape[1])
    # Independent draws: the cost does not grow with the background's rows,
    # so the sample can be its own background.
    values, _ = model.compute_contributions(rows, rows, independent=True)
    share = np.abs(values).mean(axis=0)
    total = share.sum()
    if np.isfinite(total) and total > 0:
        return share / total
    return np.zeros_like(share)


def softmax_importances(models, rows: np.ndarray) -> np.ndarray:
    """feature_importances_ of a softmax fit's class models: each feature's
    mean absolute contribution to the logits centred over the classes, summed
    over the classes and normalised to sum to 1 (zeros for constant models).

    Adding one function to every class's logit leaves the probabilities as
    they are: centring keeps only the part of a contribution that moves them.
    For two classes (logits 0 and f) it is the binary classifier's measure."""
    if rows.shape[0] == 0:
        return np.zeros(rows.shape[1])
    values = np.stack([m.compute_contributions(rows, rows, independent=True)[0] for m in models])
    share = np.abs(values - values.mean(axis=0)).sum(axis=0).mean(axis=0)
    total = share.sum()
    # Below rounding of the logits' own contributions the classes move together: nothing to share out.
    if np.isfinite(total) and total > 1e-12 * np.abs(values).sum(axis=0).mean(axis=0).sum():
        return share / total
    return np.zeros_like(share)


def contributions(model: ORV, x: np.ndarray, background, sample=None) -> tuple[np.ndarray, float]:
    """(values, base_value) of `model` on x. `background`: None (the `sample`),
    an (m, p) array, or "independent" (the features of `sample` drawn apart)."""
    independent = False
    if isinstance(background, str):
        if background != "independent":
            raise ValueError(f"background must be an array of rows, None or 'independent', got {background!r}")
        independent = True
        background = None
    if background is None:
        if sample is None:
            raise ValueError("this model keeps no background sample: pass background rows")
        background = sample
    bg = np.asarray(background, dtype=np.float64)
    if bg.ndim != 2:
        raise ValueError(f"background must be a 2-D matrix of rows, got an array of {bg.ndim} dimension(s)")
    return model.compute_contributions(x, bg, independent=independent)


def class_model(est, target) -> tuple[ORV, float, str]:
    """(model, sign, scale) of the raw score of class ``target`` (a label of
    ``classes_``) of a fitted ORVClassifier: ``sign * model.predict(X)`` is
    that raw score and ``scale`` names it. With two classes the one model's
    log-odds are those of ``classes_[1]`` (the default) and ``classes_[0]``'s
    are their negative; with more, ``target`` is required and picks the
    class's softmax logit."""
    from sklearn.utils.validation import check_is_fitted

    check_is_fitted(est, "models_")
    labels = est.classes_.tolist()
    if target is None:
        if len(est.models_) > 1:
            raise ValueError(f"pass target, one of classes_ {labels!r}: with more than two classes each class has "
                             "its own raw score")
        k = 1
    else:
        hits = [i for i, c in enumerate(labels) if c == target] if np.ndim(target) == 0 else []
        if len(hits) != 1:
            raise ValueError(f"target {target!r} is not one of classes_ {labels!r}")
        k = hits[0]
    if len(est.models_) > 1:
        return est.models_[k], 1.0, f"softmax logit of class {labels[k]}"
    return est.models_[0], (1.0 if k == 1 else -1.0), ("log-odds" if k == 1 else f"log-odds of class {labels[0]}")


def explain(estimator, X, background=None, model=None) -> Explanation:
    """ORVRegressor.explain: contributions of X's features to the predictions
    of ``model`` (default: the estimator's ``model_``)."""
    from sklearn.utils.validation import check_is_fitted, validate_data

    if model is None:
        check_is_fitted(estimator, "model_")
        model = estimator.model_
    x = np.ascontiguousarray(validate_data(estimator, encode(estimator, X), dtype=np.float64, reset=False,
                                           ensure_all_finite="allow-nan"))
    if background is not None and not isinstance(background, str):
        # Checked like X: the estimator's feature count and, for a DataFrame, its column names.
        background = validate_data(estimator, encode(estimator, background), dtype=np.float64, reset=False,
                                   ensure_all_finite="allow-nan")
    values, base = contributions(model, x, background, getattr(estimator, "background_", None))
    names = getattr(estimator, "feature_names_in_", None)
    names = [str(n) for n in names] if names is not None else [f"x{j}" for j in range(x.shape[1])]
    return Explanation(values, base, x, names, getattr(estimator, "categories_", None),
                       raw_scale(model.loss))
