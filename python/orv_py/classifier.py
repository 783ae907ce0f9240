"""ORVClassifier: the ORV boosted model as a scikit-learn classifier.

Two classes are one model of the log-odds of the second class, fitted by
Newton boosting on the log-loss (``ORV.fit(..., loss="log_loss")``). More
classes are one raw model per class fitted together on the multinomial
log-loss, whose softmax gives the probabilities (``ORV.fit(...,
loss="softmax")``, see _multiclass).
"""

from __future__ import annotations

import numpy as np

try:
    from sklearn.base import BaseEstimator, ClassifierMixin
    from sklearn.utils._param_validation import StrOptions
    from sklearn.utils.class_weight import compute_sample_weight
    from sklearn.utils.multiclass import check_classification_targets
    from sklearn.utils.validation import _check_sample_weight, check_is_fitted, validate_data
except ImportError as exc:  # pragma: no cover - depends on the environment
    raise ImportError('orv_py.ORVClassifier needs scikit-learn 1.6 or later: pip install "orv-py[sklearn]"') from exc

from . import _categorical, _explain, _fit_record, _multiclass, _params
from .estimator import ORVRegressor, fit_estimator, fit_locally

__all__ = ["ORVClassifier"]

# The regressor's parameters the classifier does not take: the loss is the
# log-loss and predictions are probabilities.
_NOT_SHARED = ("loss", "quantile", "clip_predictions")


# Where the classifier's defaults depart from the regressor's, chosen on
# bench/classifier_defaults.md (see the class docstring).
_DEFAULTS = {"n_iter": 5}

# ORV.fit's settings of the binary fit's weight projection: the multiclass
# fit's looser stop, the same test log-loss within 0.4% at 0.76-0.92x the
# CPU time (bench/classifier_speed.md).
PROJECTION = {"newton_tolerance": 1e-5}


class _LogOdds(ORVRegressor):
    """The regressor's fit of one 0/1 target on the log-loss: the model of one class's log-odds."""

    _parameter_constraints: dict = {**ORVRegressor._parameter_constraints, "loss": [StrOptions({"log_loss"})]}

    _projection = PROJECTION


def _sigmoid(raw):
    out = np.empty_like(raw)
    pos = raw >= 0
    out[pos] = 1.0 / (1.0 + np.exp(-raw[pos]))
    e = np.exp(raw[~pos])
    out[~pos] = e / (1.0 + e)
    return out


# What a fit sets from its input before a warm start is checked.
_INPUT_ATTRIBUTES = ("classes_", "categories_", "n_features_in_", "feature_names_in_")


def _warm_state_of(clf):
    """The previous fit's state a warm start of ``clf`` continues (None
    without one), once ``classes_`` and ``categories_`` are checked against
    that fit's: its models score those classes from those codes."""
    previous = getattr(clf, "_warm_state", None) if clf.warm_start else None
    if previous is not None:
        classes, categories = clf._warm_labels
        if not np.array_equal(classes, clf.classes_):
            raise ValueError(f"warm_start: y has the classes {clf.classes_.tolist()!r}, the previous fit had "
                             f"{classes.tolist()!r}; refit with warm_start=False")
        if not _categorical.same(categories, clf.categories_):
            raise ValueError("warm_start: the categorical features have other levels or another order of levels "
                             "than in the previous fit; refit with warm_start=False")
    clf._warm_labels = (clf.classes_, clf.categories_)
    return previous


class ORVClassifier(ClassifierMixin, BaseEstimator):
    """Boosted two-tensor grid classification (ORV) as a scikit-learn classifier.

    The model of :class:`orv_py.ORVRegressor` fitted on the log-loss: its raw
    score is the log-odds of the second class of ``classes_`` (the base score,
    the log-odds of that class in the training data, plus the stages). Every
    epoch's trees fit a Newton step of the log-loss and the weights of all
    stages are then re-fitted to minimise the log-loss itself. Early stopping
    watches the log-loss on held-out rows; with ``n_folds`` the folds' models
    are averaged on the log-odds scale.

    With more than two classes, one raw model per class is fitted, all of
    them together on the multinomial log-loss: every epoch adds a stage to
    each class's model (its trees fit that class's Newton step) and the
    weights of every class's stages are then re-fitted together to minimise
    the log-loss; the probabilities are the softmax of the raw scores. Folds
    are averaged class by class on the raw scale.

    Parameters
    ----------
    <mirrored parameters>
    colsample_bytree, random_state, n_jobs, verbose, max_bins, max_samples
        As for :class:`orv_py.ORVRegressor`.
    projection_rows : int >= 1, "auto" or None, default="auto"
        As for :class:`orv_py.ORVRegressor` with a loss other than the
        squared error: "auto" projects on every row, and a number below the
        fitted rows is a ValueError (the log-loss projection uses every row).
    early_stopping, n_folds, validation_fraction, n_iter_no_change, tol
        As for :class:`orv_py.ORVRegressor`; the errors they speak of are
        mean log-losses here. With more than two classes an improvement
        must also exceed 3e-5 (nats per row), so that a fold whose classes
        the model separates stops instead of growing ever more confident.
    categorical_features : "from_dtype", None, array-like of int or str, or bool mask, default="from_dtype"
        The categorical columns of ``X``, chosen as for
        :class:`orv_py.ORVRegressor`. Their levels are encoded once for all
        classes: ordered along the first principal direction of the levels'
        class frequencies (each shrunk towards the overall frequencies as if
        it had 10 more rows, levels weighted by their rows), which for two
        classes is the order of the second class's frequency. Levels unseen
        in fit, and missing values, go where missing values go.
    class_weight : dict, "balanced" or None, default=None
        Weights of the classes ({label: weight}), multiplying the rows'
        sample weights; "balanced" weighs each class by
        ``n_samples / (n_classes * its count)``. None: all 1.
    warm_start : bool, default=False
        As for :class:`orv_py.ORVRegressor`, for two classes and for more (the
        classes' models continue together); ``y`` must have the same classes.
    newton_ridge : float >= 0, default=1e-3
        As for :class:`orv_py.ORVRegressor`: the ridge on the stage weights
        of each epoch's log-loss projection.
        Each epoch's projection stops once a reweighted step gains less
        than 1e-5 of the log-loss (ORV.fit's ``newton_tolerance``, whose
        default is 1e-9): within 0.6% of the tighter projection's test
        log-loss at 0.16-0.9x the CPU time with more than two classes,
        0.76-0.92x with two.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The class labels, sorted.
    model_ : orv_py.ORV
        With two classes: the fitted model; its ``predict`` gives the
        log-odds of ``classes_[1]`` (``decision_function``).
    models_ : list of orv_py.ORV
        One raw model per class with more than two classes (the softmax of
        their predictions is ``predict_proba``); ``[model_]`` with two.
    feature_importances_ : ndarray of shape (n_features_in_,)
        Each feature's share of the raw scores: its mean absolute exact
        contribution over up to 1000 fitted rows, normalised to sum to 1.
        With more than two classes, the contributions to the class logits
        centred over the classes (the part that moves the probabilities: a
        function added to every logit moves none), summed over the classes.
    categories_ : list or None
        Per feature, the levels of a categorical feature in code order (None
        for a numeric one); None without categorical features.
    best_epoch_, n_epochs_, train_score_, validation_score_, do_early_stopping_
        As for :class:`orv_py.ORVRegressor` with two classes (scores are mean
        log-losses); lists with one entry per class with more.
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names of ``X``, when it was a DataFrame with string column names.
    background_ : ndarray
        Training rows, the default background of :meth:`explain`.

    Notes
    -----
    The defaults are the regressor's except ``n_iter`` (5 splits per tree,
    against 10) and ``n_iter_no_change`` (5, against 3). Over 11 offline
    classification sets and 5 splits (``bench/classifier_defaults.md``),
    ``n_iter=5`` gave 0.94 times the test log-loss of ``n_iter=10``
    (geometric mean; 0.78-0.92 on iris, wine, digits 0 against 8 and
    breast_cancer) at 0.95 times the CPU time: each epoch's Newton
    projection fits the training rows closely, and simpler trees overfit
    less. The trade: 11% more log-loss on make_hastie_10_2 and 2% more on
    make_gaussian_quantiles, targets of the squared distance over all
    features (both still below half of HistGradientBoosting's).

    Examples
    --------
    >>> from sklearn.datasets import load_breast_cancer
    >>> from orv_py import ORVClassifier
    >>> X, y = load_breast_cancer(return_X_y=True)
    >>> clf = ORVClassifier(random_state=0).fit(X, y)
    >>> clf.predict_proba(X[:2]).shape
    (2, 2)
    """

    _parameter_constraints: dict = {
        **{name: rule for name, rule in ORVRegressor._parameter_constraints.items() if name not in _NOT_SHARED},
        "class_weight": [dict, StrOptions({"balanced"}), None],
    }

    def __init__(
        self,
        epochs=_params.default("epochs"),
        decay=_params.default("decay"),
        n_trees=_params.default("n_trees"),
        n_iter=_DEFAULTS["n_iter"],
        split_try=_params.default("split_try"),
        alpha=_params.default("alpha"),
        complexity_penalty=_params.default("complexity_penalty"),
        min_interval_samples=_params.default("min_interval_samples"),
        refinement_strategy=_params.default("refinement_strategy"),
        tilt_tau=_params.default("tilt_tau"),
        tilt_rho=_params.default("tilt_rho"),
        split_strategy=_params.default("split_strategy"),
        top_k=_params.default("top_k"),
        must_fill_all_k=_params.default("must_fill_all_k"),
        similarity_threshold=_params.default("similarity_threshold"),
        visualdb=_params.default("visualdb"),
        *,
        colsample_bytree=1.0,
        random_state=None,
        n_jobs=None,
        verbose=0,
        max_bins="auto",
        max_samples="auto",
        projection_rows="auto",
        early_stopping="auto",
        validation_fraction=0.1,
        n_iter_no_change=5,
        tol=1e-4,
        n_folds="auto",
        class_weight=None,
        newton_ridge=1e-3,
        categorical_features="from_dtype",
        warm_start=False,
    ):
        self.epochs = epochs
        self.decay = decay
        self.n_trees = n_trees
        self.n_iter = n_iter
        self.split_try = split_try
        self.alpha = alpha
        self.complexity_penalty = complexity_penalty
        self.min_interval_samples = min_interval_samples
        self.refinement_strategy = refinement_strategy
        self.tilt_tau = tilt_tau
        self.tilt_rho = tilt_rho
        self.split_strategy = split_strategy
        self.top_k = top_k
        self.must_fill_all_k = must_fill_all_k
        self.similarity_threshold = similarity_threshold
        self.visualdb = visualdb
        self.colsample_bytree = colsample_bytree
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.max_bins = max_bins
        self.max_samples = max_samples
        self.projection_rows = projection_rows
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.n_iter_no_change = n_iter_no_change
        self.tol = tol
        self.n_folds = n_folds
        self.class_weight = class_weight
        self.newton_ridge = newton_ridge
        self.categorical_features = categorical_features
        self.warm_start = warm_start

    def fit(self, X, y, sample_weight=None, *, X_val=None, y_val=None):
        """Fit the model to X and the class labels y.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training features. NaN is a missing value, as for
            :meth:`orv_py.ORVRegressor.fit`; infinite values are rejected.
        y : array-like of shape (n_samples,)
            Class labels: any labels scikit-learn accepts for classification.
        sample_weight : array-like of shape (n_samples,), default=None
            Weights of the rows (finite, >= 0): every sum of the fit (the
            trees' Newton steps, the weight projection, the log-losses of
            early stopping's folds) weighs each row by it, multiplied by its
            class's ``class_weight``. None: every row weighs 1.
        X_val, y_val : array-like, default=None
            Validation rows for early stopping, as for
            :meth:`orv_py.ORVRegressor.fit`; every label of ``y_val`` must
            occur in ``y``.

        Returns
        -------
        self : ORVClassifier
        """
        return self._fit(X, y, sample_weight, X_val, y_val, fit_locally)

    def _fit(self, X, y, sample_weight, X_val, y_val, fit_one):
        """fit with ``fit_one`` fitting each part's model(s) (see
        :func:`orv_py.estimator.fit_estimator`): DaskORVClassifier fits them
        on a cluster."""
        self._validate_params()
        # Categorical columns become level indices here and codes once the
        # classes are known (see _multiclass.order_levels_by_classes).
        kept = {k: v for k, v in self.__dict__.items() if k in _INPUT_ATTRIBUTES}
        X, levels = _categorical.prepare(self.categorical_features, X)
        X, y = validate_data(self, X, y, dtype=np.float64, ensure_all_finite=False)
        check_classification_targets(y)
        self.classes_, encoded = np.unique(y, return_inverse=True)
        n_classes = self.classes_.shape[0]
        if n_classes < 2:
            raise ValueError(f"y contains only one class ({self.classes_[0]!r}); a classifier needs samples of at least two "
                             "classes to train")
        if n_classes > 2 and self.visualdb is not None:
            # Said before any work: the joint fit of the classes' models records no run yet.
            raise ValueError(f"visualdb records the fit of two classes only, and y has {n_classes}: the joint fit of "
                             "one model per class cannot be recorded in a run database yet; fit with visualdb=None")
        weights = None
        if sample_weight is not None or self.class_weight is not None:
            weights = _check_sample_weight(sample_weight, X, dtype=np.float64, ensure_non_negative=True)
            if self.class_weight is not None:
                weights = weights * compute_sample_weight(self.class_weight, y)
        self.categories_ = None
        if levels is not None:
            X, self.categories_ = _multiclass.order_levels_by_classes(X, encoded, n_classes, levels, weights)
        try:
            previous = _warm_state_of(self)
        except ValueError:
            # A refused warm start leaves the fitted classifier as it was: its
            # models score the earlier classes and codes.
            for k in _INPUT_ATTRIBUTES:
                self.__dict__.pop(k, None)
            self.__dict__.update(kept)
            raise
        encoded_val = None
        if (X_val is None) != (y_val is None):
            raise ValueError("X_val and y_val must be given together")
        if y_val is not None:
            y_val = np.asarray(y_val)
            encoded_val = np.searchsorted(self.classes_, y_val)
            encoded_val = np.minimum(encoded_val, n_classes - 1)
            unknown = self.classes_[encoded_val] != y_val
            if unknown.any():
                raise ValueError(f"y_val contains labels not seen in y: {np.unique(y_val[unknown])!r}")
            X_val = _categorical.transform(X_val, self.categories_)
        self._feature_importances = None
        # A refit with more classes has no single model: none left from a fit before.
        self.__dict__.pop("model_", None)

        if n_classes > 2:
            if X_val is not None:
                if self.early_stopping is False:
                    raise ValueError("X_val and y_val are passed to fit while early_stopping is False; "
                                     "set early_stopping to 'auto' or True to stop on them")
                X_val = validate_data(self, X_val, dtype=np.float64, reset=False, ensure_all_finite="allow-nan")
            _multiclass.fit_softmax(self, X, encoded, n_classes, X_val, encoded_val, weights, fit_one)
            return self

        params = {k: v for k, v in self.get_params(deep=False).items()
                  if k not in ("class_weight", "categorical_features", "client")}
        part = _LogOdds(**params, loss="log_loss", clip_predictions=False, categorical_features=None)
        part._warm_state = previous
        part._record_fields = _fit_record.classifier_fields(self)  # the run database's record names the classifier
        y_1 = (encoded == 1).astype(np.float64)
        y_val_1 = None if encoded_val is None else (encoded_val == 1).astype(np.float64)
        fit = fit_estimator(part, X, y_1, X_val, y_val_1, fit_one=fit_one, sample_weight=weights)
        self._warm_state = fit._warm_state
        self.model_ = fit.model_
        self.models_ = [fit.model_]
        self.background_ = fit.background_
        self._importance_rows = fit._importance_rows
        for name in ("best_epoch_", "n_epochs_", "train_score_", "validation_score_", "do_early_stopping_"):
            setattr(self, name, getattr(fit, name))
        return self

    @property
    def feature_importances_(self):
        """Each feature's share of the raw scores (see the class's Attributes)."""
        check_is_fitted(self, "models_")
        if getattr(self, "_feature_importances", None) is None:
            if len(self.models_) == 1:
                self._feature_importances = _explain.importances(self.models_[0], self._importance_rows)
            else:
                self._feature_importances = _explain.softmax_importances(self.models_, self._importance_rows)
        return self._feature_importances.copy()

    def decision_function(self, X):
        """Raw scores: the log-odds of ``classes_[1]`` with two classes; with
        more, each class's raw score (n_samples, n_classes), whose softmax is
        ``predict_proba``."""
        check_is_fitted(self, "models_")
        X = validate_data(self, _categorical.encode(self, X), dtype=np.float64, reset=False,
                          ensure_all_finite="allow-nan")
        if len(self.models_) == 1:
            return self.models_[0].predict(X)
        return np.column_stack([m.predict(X) for m in self.models_])

    def predict_proba(self, X):
        """Class probabilities, shape (n_samples, n_classes), in the order of ``classes_``."""
        raw = self.decision_function(X)
        if raw.ndim == 1:
            p = _sigmoid(raw)
            return np.column_stack([1.0 - p, p])
        return _multiclass.softmax(raw)

    def predict_log_proba(self, X):
        """The log of predict_proba."""
        with np.errstate(divide="ignore"):
            return np.log(self.predict_proba(X))

    def predict(self, X):
        """The most probable class of each row."""
        check_is_fitted(self, "models_")
        return self.classes_[np.argmax(self.predict_proba(X), axis=1)]

    def explain(self, X, background=None, *, target=None):
        """Contributions of each feature to each row's raw score of class
        ``target``, as :meth:`orv_py.ORVRegressor.explain` gives them for a
        prediction: ``values.sum(axis=1) + base_value`` is that raw score.

        ``target`` is a label of ``classes_`` (the class of scikit-learn's
        ``partial_dependence(..., target=...)``). With two classes the raw
        score is the log-odds of ``target``, by default ``classes_[1]``
        (``decision_function(X)``, ``scale`` "log-odds"; ``classes_[0]``'s
        log-odds are its negative, ``scale`` "log-odds of class <label>").
        With more, ``target`` is required and the raw score is the
        class's softmax logit, its column of ``decision_function(X)``: the
        probabilities are the softmax of every class's logit, so a
        contribution raises this class's probability only relative to the
        classes whose logits it raises less.
        """
        model, sign, scale = _explain.class_model(self, target)
        exp = _explain.explain(self, X, background, model=model)
        if sign < 0:
            exp.values, exp.base_value = -exp.values, -exp.base_value
        exp.scale = scale
        return exp

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True  # NaN is a missing value, as for the regressor
        return tags


ORVClassifier.__doc__ = ORVClassifier.__doc__.replace(
    "    <mirrored parameters>\n",
    _params.mirrored_docs({
        "epochs": "A maximum for early stopping.",
        "n_iter": "The classifier's default is 5 (the regressor's 10): see Notes.",
        "visualdb": "Two classes only (more are a ValueError: their joint fit records no run yet); the record "
                    "names the classifier, its classes and the data's columns."}, _DEFAULTS))
