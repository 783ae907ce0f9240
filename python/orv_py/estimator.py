"""ORVRegressor: the ORV boosted model as a scikit-learn estimator.

Needs scikit-learn (``pip install "orv-py[sklearn]"`` or any environment that
has it); the native classes in ``orv_py._orv_py`` do not.
"""

from __future__ import annotations

import math
import os
import sys
import time
from numbers import Integral, Real

import numpy as np

try:
    from sklearn.base import BaseEstimator, RegressorMixin
    from sklearn.model_selection import KFold, train_test_split
    from sklearn.utils import check_random_state
    from sklearn.utils._param_validation import Interval, StrOptions
    from sklearn.utils.validation import check_is_fitted, validate_data
except ImportError as exc:  # pragma: no cover - depends on the environment
    raise ImportError(
            'orv_py.ORVRegressor needs scikit-learn 1.6 or later: pip install "orv-py[sklearn]"'
    ) from exc

from . import _params
from ._orv_py import ORV

__all__ = ["ORVRegressor"]

# Below this many rows "auto" leaves early stopping off: a tenth of the data
# would be too few rows to tell one epoch from the next.
_AUTO_EARLY_STOPPING_MIN_ROWS = 100

# From this many fitted rows on, max_bins="auto" bins every feature: the binned
# fit is then at least twice as fast (measured with the estimator's defaults).
_AUTO_BINS = 255
_AUTO_BINS_MIN_ROWS = 10_000


def _max_bins(max_bins, n_rows):
    """The estimator's max_bins for a fit on n_rows rows, "auto" resolved."""
    if max_bins == "auto":
        return _AUTO_BINS if n_rows >= _AUTO_BINS_MIN_ROWS else None
    return max_bins


# max_samples="auto": from _AUTO_SAMPLES_MIN_ROWS fitted rows on, every tree
# is fitted on _AUTO_SAMPLES of them (see the docstring for the measurements).
_AUTO_SAMPLES = 32_768
_AUTO_SAMPLES_MIN_ROWS = 131_072

# feature_importances_ are computed on at most this many of the rows.
_IMPORTANCE_MAX_ROWS = 100_000

# n_folds="auto": five folds below this many training rows, one held-out
# fraction from it on, where the folds would cost five fits for little gain.
_AUTO_FOLDS = 5
_AUTO_FOLDS_MAX_ROWS = 200_000


def _max_samples(max_samples, n_rows):
    """Rows per tree for a fit on n_rows rows, "auto" resolved; None for all rows."""
    if max_samples == "auto":
        max_samples = _AUTO_SAMPLES if n_rows >= _AUTO_SAMPLES_MIN_ROWS else None
    if max_samples is None or max_samples >= n_rows:
        return None
    return int(max_samples)


def _n_folds(n_folds, n_rows):
    """The folds of early stopping for n_rows training rows, "auto" resolved."""
    if n_folds == "auto":
        return _AUTO_FOLDS if n_rows < _AUTO_FOLDS_MAX_ROWS else None
    return n_folds


# The native fit's keyword arguments for the estimator's parameters (also read by bench/).
_fit_params = _params.fit_params


def _check_finite(X):
    """The estimator's own check, for rows no native fit reads."""
    if not np.isfinite(X).all():
        raise ValueError("Input X contains NaN." if np.isnan(X).any() else "Input X contains infinity.")


def _reraise_bad_x(exc):
    """The native fit's refusal of x in scikit-learn's words: its row numbers
    count the rows of a fold or split, not the caller's."""
    text = str(exc)
    if text.startswith("x contains NaN"):
        raise ValueError("Input X contains NaN.") from exc
    if text.startswith("x contains an infinite value"):
        raise ValueError("Input X contains infinity.") from exc


def _clipped(values, bounds):
    """``values`` limited to ``bounds`` = (low, high) in place; None leaves them as they are."""
    if bounds is not None:
        np.clip(values, bounds[0], bounds[1], out=values)
    return values


def _target_scale(y):
    """The standard deviation of y, the unit the estimator fits the target in;
    1.0 when it is zero or not finite (a constant target)."""
    peak = float(np.max(np.abs(y))) if y.size else 0.0
    if not (peak > 0 and math.isfinite(peak)):
        return 1.0
    # Taken on y / peak, so that a target near the largest float does not overflow.
    scale = float(np.std(y / peak)) * peak
    return scale if scale > 0 and math.isfinite(scale) else 1.0


def _unit_column_exponents(X):
    """Per column, the power of two k such that the column times 2**k has its
    largest magnitude in [0.5, 1): the native fit treats values closer than
    2.2e-16 as ties, so a column on a tiny scale would otherwise look
    constant. 0 for a column of zeros, or where the shift would not be exact
    for every value (a spread reaching into the subnormal range)."""
    if X.shape[0] == 0:
        return np.zeros(X.shape[1], dtype=np.intc)
    _, e = np.frexp(np.max(np.abs(X), axis=0))
    exponents = (-e).astype(np.intc)
    for j in np.flatnonzero(exponents):
        column = X[:, j]
        if not np.array_equal(np.ldexp(np.ldexp(column, exponents[j]), -exponents[j]), column):
            exponents[j] = 0
    return exponents


def _scaled_columns(X, exponents):
    """X with column j multiplied by 2**exponents[j] (exact); X itself when no column moves."""
    return np.ldexp(X, exponents) if exponents.any() else X


def _check_finite_predictions(model, X, target_scale):
    """ValueError when the model, in the units of y, predicts a non-finite value
    on X: a target so large that its fit does not scale back into float64."""
    with np.errstate(over="ignore", invalid="ignore"):
        finite = np.isfinite(model.predict(X)).all()
    if not finite:
        raise ValueError(
            f"y is too large to be modelled in float64: its standard deviation {target_scale:.6g} times the "
            "fitted model overflows on the training rows; divide y by a constant before fitting"
        )


def _thread_count(n_jobs):
    """joblib's convention: None = the caller's setting, -1 = every CPU, -2 = all but one, ..."""
    if n_jobs is None or n_jobs > 0:
        return n_jobs
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    return max(1, cpus + 1 + n_jobs)


class _EpochMonitor:
    """The after-epoch hook: records the errors, prints progress, keeps the best
    epoch's model and asks the fit to stop once validation has not improved
    for ``patience`` epochs."""

    def __init__(self, epochs, x_val, y_val, patience, tol, verbose, out=None, prefix="", unit=1.0):
        self.epochs = epochs
        # The errors are compared in the fit's units and shown in the user's
        # (squared target units), which may overflow for an extreme target.
        self.unit = unit
        self.x_val = x_val
        self.y_val = y_val
        self.patience = patience
        self.tol = tol
        self.verbose = verbose
        self.out = out if out is not None else sys.stdout
        self.prefix = prefix
        self.train = []
        self.val = []
        self.best_epoch = -1
        self.best_score = math.inf
        self.best_model = None
        self.start = time.perf_counter()
        # Unscaled components of every stage so far on the validation rows: the
        # projection re-weights all stages each epoch, but only the new
        # stage's components need computing, not every stage's again.
        self.f_plus, self.f_minus = [], []

    def __call__(self, epoch, model, train_err):
        self.train.append(float(train_err))
        stop = False
        if self.x_val is not None:
            val = float(np.mean((self.y_val - self._validation_prediction(model)) ** 2))
            self.val.append(val)
            # Relative tolerance: the target's scale is the user's, so an
            # absolute one would mean something different on every data set.
            if self.best_model is None or val < self.best_score * (1.0 - self.tol):
                self.best_epoch, self.best_score, self.best_model = epoch, val, model
            stop = epoch - self.best_epoch >= self.patience
        if self.verbose:
            self._print(epoch, stop)
        return stop

    def _validation_prediction(self, model):
        """``model.predict(x_val)``, bit for bit: the same sum of the same
        terms, stage by stage, with the earlier stages' components kept."""
        weights, f_plus, f_minus = model._stage_parts(self.x_val, len(self.f_plus))
        self.f_plus.extend(f_plus)
        self.f_minus.extend(f_minus)
        prediction = np.zeros(len(self.y_val))
        for (w_plus, w_minus), fp, fm in zip(weights, self.f_plus, self.f_minus):
            prediction += w_plus * fp + w_minus * (-fm)
        return prediction

    def release(self):
        """Drops everything but the scores once the fit is over."""
        self.x_val = self.y_val = self.best_model = None
        self.f_plus, self.f_minus = [], []

    def _print(self, epoch, stop):
        elapsed = time.perf_counter() - self.start
        done = epoch + 1
        u = self.unit
        line = f"{self.prefix}Epoch {done}/{self.epochs}: {elapsed:.2f} s, train MSE {self.train[-1] * u:.6g}"
        if self.val:
            line += (f", validation MSE {self.val[-1] * u:.6g} "
                     f"(best {self.best_score * u:.6g} at epoch {self.best_epoch + 1})")
        if stop:
            line += "; stopping early"
        elif done < self.epochs:
            # With early stopping the fit may end sooner: the estimate is an upper bound.
            left = elapsed / done * (self.epochs - done)
            line += f", {'at most ' if self.val else ''}{left:.1f} s left"
        print(line, file=self.out, flush=True)


class ORVRegressor(RegressorMixin, BaseEstimator):
    """Boosted two-tensor grid regression (ORV) as a scikit-learn regressor.

    Every epoch adds one boosting stage: a bag of ``n_trees`` grid tensors
    fitted on the current residuals and combined into one tensor. A grid
    tensor splits each feature into intervals and models the target as a
    difference of two products of per-interval factors, so each stage is an
    additive-in-log, per-feature model that can be read feature by feature.
    After every epoch the weights of all stages are re-fitted to the target by
    least squares. By default the training rows are split into five folds:
    one model is fitted per fold on the other four and stopped when the error
    on its fold stops falling, and the five best-epoch models are averaged
    into one. Predictions are clipped to the training target's range.

    The target is fitted in units of its standard deviation (``target_scale_``)
    and the model's weights are scaled back, so the result does not depend on
    the unit of ``y``. The parameters measured in target units (``alpha``,
    ``complexity_penalty``, ``tilt_tau``, ``tilt_rho``)
    are therefore in units of the standardised target, and a run database
    (``visualdb``) records the fit of the standardised target. Likewise each
    feature is fitted in a power-of-two unit of its own that brings its
    largest magnitude into [0.5, 1), exactly in floating point, and the
    model's split values are scaled back: the fit does not depend on the unit
    of a column (values closer than 2.2e-16 count as ties in the fit, which
    would make a column on a tiny scale look constant), and ``model_``
    predicts from ``X`` in the caller's units.

    The parameters up to ``visualdb`` are those of :meth:`orv_py.ORV.fit`
    under the same names (their ranges here exclude the settings that make no
    sense for a regressor); four defaults differ, chosen by measurement
    (``bench/defaults.md``): ``epochs`` (a maximum for early stopping),
    ``n_trees``, ``split_try`` and ``alpha``. ``ORV.fit``'s
    ``min_split_loss``, ``prior_sample_size``, ``update_clamp`` and ``bagged``
    do not change a fit and are not parameters here.

    Parameters
    ----------
    <mirrored parameters>
    colsample_bytree : float in (0, 1], default=1.0
        Share of the features each grid tensor may split: every tree draws its
        own ``max(1, round(colsample_bytree * n_features))`` features (the
        ``tree_feature_fraction`` of :meth:`orv_py.ORV._fit`). 1.0 lets every
        tree use every feature. ``ORV.fit``'s own ``colsample_bytree``, a
        per-step rule that rarely takes effect, stays at its default.
    random_state : int, RandomState instance or None, default=None
        Seeds the fit and the validation split. An int gives the same model on
        every run and for any thread count; an int is also the native fit's
        ``seed`` itself. None draws a fresh seed for every fit.
    n_jobs : int, default=None
        Threads of one fit. None uses the process's OpenMP setting (which
        follows ``OMP_NUM_THREADS`` and threadpoolctl); a positive number uses
        that many; -1 every CPU, -2 all but one, and so on. The result does not
        depend on it.
    verbose : int, default=0
        0 prints nothing. 1 prints one line per epoch: epoch k of N, the
        seconds elapsed, the training error, the validation error (with early
        stopping) and an estimate of the time left. 2 adds the native fit's
        info lines (``ORV.fit``'s ``verbosity=1``), 3 its debug lines and 4 or
        more its trace lines; the native level is process-wide.
    max_bins : int in [2, 65535], "auto" or None, default="auto"
        When set, split candidates are restricted to the boundaries of at most
        ``max_bins`` histogram bins per feature, which speeds up fits on many
        rows and keeps their memory small. None considers every distinct value.
        "auto" uses 255 bins from 10 000 fitted rows on and none below
        (measurements: ``bench/defaults.md``).
    max_samples : int >= 1, "auto" or None, default="auto"
        Rows each grid tensor is fitted on: every tree draws its own sample of
        that many training rows without replacement (a binned tree keeps the
        bins of all rows), while every stage is still combined, weighted and
        measured on all rows. None fits every tree on every row. "auto" uses
        32 768 rows from 131 072 fitted rows on and every row below
        (measurements: ``bench/defaults.md``).
    early_stopping : "auto" or bool, default="auto"
        Whether to stop each fit when the mean squared error on held-out rows
        has not improved for ``n_iter_no_change`` epochs, and keep the model
        of the best epoch. "auto" turns it on when the training data has at
        least 100 rows. How rows are held out is ``n_folds``'s choice.
    n_folds : int >= 2, "auto" or None, default="auto"
        With early stopping: the training rows are split into ``n_folds``
        folds, one model is fitted per fold on the other folds and stopped
        early on that fold, and the fitted model is the average of these
        models (one :class:`orv_py.ORV` holding all their stages, each
        weighted ``1 / n_folds``). Every row is then used for fitting and for
        stopping; the fit costs about ``n_folds`` single fits, and ``n_trees``
        is per model. None holds out ``validation_fraction`` of the rows once
        and keeps the single model fitted on the others. "auto" uses 5 folds
        below 200 000 training rows and None from there on
        (``bench/defaults.md``).
    validation_fraction : float in (0, 1), default=0.1
        Fraction of the training rows held out for early stopping with
        ``n_folds=None``.
    n_iter_no_change : int >= 1, default=5
        Epochs without improvement of the validation error after which the fit
        stops. Smaller values stop sooner (faster, risk of stopping on noise).
    tol : float >= 0, default=1e-4
        Relative improvement that counts: an epoch improves on the best one
        only if its validation error is below ``(1 - tol)`` times the best.
    clip_predictions : bool, default=True
        Whether ``predict`` limits its values to ``target_range_``, the
        smallest and largest target value seen in fit. The two-tensor model
        extrapolates multiplicatively and can predict far outside that range
        on rows unlike the training data (``bench/defaults.md``).
        ``model_.predict`` is never clipped.

    Attributes
    ----------
    model_ : orv_py.ORV
        The fitted model (the model of ``best_epoch_`` with early stopping,
        the average of the folds' models with ``n_folds``).
        Its ``predict`` gives the same values as this estimator's before
        clipping (``clip_predictions``).
    target_scale_ : float
        The standard deviation of the training target (1.0 for a constant
        one): the fit runs on ``y / target_scale_``, and ``model_`` predicts
        in the units of ``y``.
    target_range_ : tuple of float
        The smallest and largest training target value, the bounds of
        ``predict`` with ``clip_predictions=True``.
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names of ``X``, when it was a DataFrame with string column names.
    feature_importances_ : ndarray of shape (n_features_in_,)
        The model's combined feature importance on the training rows
        (variance of each feature's backbone plus tilt, weighted by stage
        energy), normalised to sum to 1. Beyond 100 000 rows it is computed
        on a random sample of 100 000 of them.
    train_score_ : ndarray of shape (n_epochs_,), or list of them
        Mean squared training error after each epoch (on the rows the model was
        fitted on). With ``n_folds`` (and early stopping) a list with one
        array per fold, as for the three attributes below.
    validation_score_ : ndarray of shape (n_epochs_,), or list of them
        Mean squared error on the held-out rows after each epoch; empty when
        early stopping is off.
    best_epoch_ : int, or ndarray of shape (n_folds,)
        0-based index of the epoch whose model was kept (the last epoch when
        early stopping is off); the model has ``best_epoch_ + 1`` stages
        (with folds: ``sum(best_epoch_ + 1)``).
    n_epochs_ : int, or ndarray of shape (n_folds,)
        Number of epochs that ran.
    do_early_stopping_ : bool
        Whether early stopping was used.

    See Also
    --------
    orv_py.ORV : the native model; ``ORV.fit`` takes the same hyperparameters.

    Examples
    --------
    >>> from sklearn.datasets import load_diabetes
    >>> from orv_py import ORVRegressor
    >>> X, y = load_diabetes(return_X_y=True)
    >>> reg = ORVRegressor(random_state=0).fit(X, y)
    >>> len(reg.best_epoch_)  # the best epoch of each fold's model
    5
    """

    _parameter_constraints: dict = {
        **{name: _params.constraint(_params.NATIVE[name]) for name in _params.MIRRORED},
        "colsample_bytree": [Interval(Real, 0, 1, closed="right")],
        "random_state": ["random_state"],
        "n_jobs": [Interval(Integral, 1, None, closed="left"), Interval(Integral, None, -1, closed="right"), None],
        "verbose": ["verbose"],
        "max_bins": [Interval(Integral, 2, 65535, closed="both"), StrOptions({"auto"}), None],
        "max_samples": [Interval(Integral, 1, None, closed="left"), StrOptions({"auto"}), None],
        "early_stopping": [StrOptions({"auto"}), "boolean"],
        "validation_fraction": [Interval(Real, 0, 1, closed="neither")],
        "n_iter_no_change": [Interval(Integral, 1, None, closed="left")],
        "tol": [Interval(Real, 0, None, closed="left")],
        "n_folds": [Interval(Integral, 2, None, closed="left"), StrOptions({"auto"}), None],
        "clip_predictions": ["boolean"],
    }

    def __init__(
        self,
        epochs=_params.default("epochs"),
        decay=_params.default("decay"),
        n_trees=_params.default("n_trees"),
        n_iter=_params.default("n_iter"),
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
        early_stopping="auto",
        validation_fraction=0.1,
        n_iter_no_change=5,
        tol=1e-4,
        n_folds="auto",
        clip_predictions=True,
    ):
        # The parameters before `*` mirror ORV.fit's, in its order, with the
        # estimator's defaults of the parameter table (a test keeps the two
        # lists equal).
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
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.n_iter_no_change = n_iter_no_change
        self.tol = tol
        self.n_folds = n_folds
        self.clip_predictions = clip_predictions

    def fit(self, X, y):
        """Fit the model to X and y.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training features: a NumPy array of any real dtype, a pandas
            DataFrame, a list of rows... Converted to float64 (without a copy
            when it already is). NaN and infinite values are rejected.
        y : array-like of shape (n_samples,)
            Target values (finite).

        Returns
        -------
        self : ORVRegressor
            The fitted estimator.
        """
        self._validate_params()
        # X is checked for NaN and infinity once, by the native fit of the rows
        # it fits on (finite_x); only rows no fit reads are checked here.
        X, y = validate_data(self, X, y, dtype=np.float64, y_numeric=True, ensure_all_finite=False)
        y = y.astype(np.float64, copy=False)  # validate_data converts X only
        # Fitted on columns scaled by powers of two into a unit range (exact,
        # so the fit does not depend on a column's unit); model_ gets the
        # user's units back at the end.
        feature_exponents = _unit_column_exponents(X)
        X = _scaled_columns(X, feature_exponents)
        rng = check_random_state(self.random_state)
        if isinstance(self.random_state, Integral):
            seed = int(self.random_state)
        else:
            seed = int(rng.randint(np.iinfo(np.int32).max))

        # Fitted in units of the target's standard deviation, so that the
        # absolute constants of the fit (alpha, tilt_tau, the solver's
        # tolerances) mean the same whatever the unit of y; the weights of the
        # model are scaled back afterwards.
        self.target_scale_ = _target_scale(y)
        y_fit_units = y / self.target_scale_ if self.target_scale_ != 1.0 else y
        n = X.shape[0]
        if self.early_stopping == "auto":
            self.do_early_stopping_ = n >= _AUTO_EARLY_STOPPING_MIN_ROWS
        else:
            self.do_early_stopping_ = bool(self.early_stopping)
        n_folds = _n_folds(self.n_folds, n)
        folded = self.do_early_stopping_ and n_folds is not None
        if folded:
            if n < n_folds:
                raise ValueError(
                    f"early_stopping with n_folds={n_folds} needs at least {n_folds} samples; "
                    f"got n_samples={n}"
                )
            folds = KFold(int(n_folds), shuffle=True, random_state=rng).split(X)
            # Sliced one fold at a time, so that only one fold's copy of X is alive.
            parts = ((X[a], y_fit_units[a], X[b], y_fit_units[b]) for a, b in folds)
            n_parts = int(n_folds)
        elif self.do_early_stopping_:
            # A held-out set of at least one row, and at least one row to fit on.
            if n < 2:
                raise ValueError(
                    f"early_stopping needs at least 2 samples to hold out a validation set; got n_samples={n}"
                )
            X_fit, X_val, y_fit, y_val = train_test_split(
                X, y_fit_units, test_size=self.validation_fraction, random_state=rng
            )
            _check_finite(X_val)
            parts, n_parts = [(X_fit, y_fit, X_val, y_val)], 1
        else:
            parts, n_parts = [(X, y_fit_units, None, None)], 1

        models, monitors = [], []
        for k, (X_fit, y_fit, X_val, y_val) in enumerate(parts):
            monitor = _EpochMonitor(
                int(self.epochs), X_val, y_val, int(self.n_iter_no_change), float(self.tol), bool(self.verbose),
                prefix=f"Fold {k + 1}/{n_parts}: " if folded else "", unit=self.target_scale_ * self.target_scale_,
            )
            # Each fold's model gets a seed of its own; one model keeps the seed itself.
            params = _fit_params(self, seed + k)
            max_samples = _max_samples(self.max_samples, X_fit.shape[0])
            if max_samples is not None:
                params["max_samples"] = max_samples
            try:
                model = self._fit_model(
                    X_fit, y_fit, int(self.epochs), params, monitor, _thread_count(self.n_jobs),
                    _max_bins(self.max_bins, X_fit.shape[0]),
                )
            except ValueError as exc:
                _reraise_bad_x(exc)
                raise
            models.append(model if monitor.best_model is None else monitor.best_model)
            monitor.release()  # the scores are all that is kept
            monitors.append(monitor)

        best = [m.best_epoch if m.best_epoch >= 0 else len(m.train) - 1 for m in monitors]
        unit = self.target_scale_ * self.target_scale_  # inf, not an error, for an extreme target
        with np.errstate(over="ignore", invalid="ignore"):
            train = [np.asarray(m.train, dtype=np.float64) * unit for m in monitors]
            val = [np.asarray(m.val, dtype=np.float64) * unit for m in monitors]
        # An ORV prediction is linear in each stage's weights: the mean of the
        # fold models, scaled back to the units of y, is one model holding all
        # their stages. One model in the units of y is kept as it is.
        if len(models) == 1 and self.target_scale_ == 1.0:
            self.model_ = models[0]
        else:
            self.model_ = ORV._mean_of(models, scale=self.target_scale_)
        if folded:
            self.best_epoch_ = np.asarray(best, dtype=np.intp)
            self.n_epochs_ = np.asarray([len(t) for t in train], dtype=np.intp)
            self.train_score_, self.validation_score_ = train, val
            importance_rows = X
        else:  # the rows the model was fitted on
            self.best_epoch_ = best[0]
            self.n_epochs_ = len(train[0])
            self.train_score_, self.validation_score_ = train[0], val[0]
            importance_rows = X_fit
        self.target_range_ = (float(np.min(y)), float(np.max(y)))
        if importance_rows.shape[0] > _IMPORTANCE_MAX_ROWS:
            # The importance is a weighted variance per feature: a sample of
            # rows estimates it closely at a fraction of a pass over millions.
            pick = np.sort(rng.choice(importance_rows.shape[0], _IMPORTANCE_MAX_ROWS, replace=False))
            importance_rows = importance_rows[pick]
        _check_finite_predictions(self.model_, importance_rows, self.target_scale_)
        self.feature_importances_ = self._importances(self.model_, importance_rows)
        if feature_exponents.any():
            self.model_ = self.model_._with_feature_scale((-feature_exponents).astype(np.float64))
        return self

    def _fit_model(self, X, y, epochs, params, monitor, n_jobs, max_bins):
        """Runs the boosted fit and returns its model; ``monitor`` is called after
        every epoch. Subclasses that fit elsewhere (a cluster) replace this."""
        model, _ = ORV._fit(X, y, epochs, **params, after_epoch=monitor, n_jobs=n_jobs, max_bins=max_bins)
        return model

    @staticmethod
    def _importances(model, X):
        importance = np.asarray(model.compute_combined_feature_importance(X)[0], dtype=np.float64)
        total = importance.sum()
        if np.isfinite(total) and total > 0:
            return importance / total
        return np.zeros_like(importance)

    def predict(self, X):
        """Predict the target for X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, with the columns (and, for a DataFrame, the column names)
            seen in fit.

        Returns
        -------
        y : ndarray of shape (n_samples,)
            Predicted values (float64).
        """
        check_is_fitted(self, "model_")
        X = validate_data(self, X, dtype=np.float64, reset=False)
        return _clipped(self.model_.predict(X), self._prediction_bounds())

    def _prediction_bounds(self):
        """(low, high) that ``predict`` clips to, or None."""
        return self.target_range_ if self.clip_predictions else None

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = False
        tags.target_tags.single_output = True
        tags.target_tags.multi_output = False
        return tags


# What the estimator adds to the table's line of a mirrored parameter.
_NOTES = {
    "epochs": "A maximum: with early stopping the fit usually ends long before; without it, large values "
              "overfit small data.",
    "n_trees": "With n_folds, per fold's model. ORV.fit's default is 10 (bench/defaults.md).",
    "split_try": "Fewer tries give more diverse trees. ORV.fit's default is 10 (bench/defaults.md).",
    "alpha": "In squared units of the standardised target (y / target_scale_); ORV.fit's default is 0 "
             "(bench/defaults.md).",
    "complexity_penalty": "In squared units of the standardised target, summed over the samples; 0 disables it.",
    "min_interval_samples": "The main guard against overfitting on small data.",
    "tilt_tau": "In squared units of the standardised target.",
    "visualdb": "The database records the fit of the standardised target; recording slows the fit down but "
                "never changes the model.",
}

ORVRegressor.__doc__ = ORVRegressor.__doc__.replace("    <mirrored parameters>\n", _params.mirrored_docs(_NOTES))
