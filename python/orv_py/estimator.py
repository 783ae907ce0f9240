"""ORVRegressor: the ORV boosted model as a scikit-learn estimator.

Needs scikit-learn (``pip install "orv-py[sklearn]"`` or any environment that
has it); the native classes in ``orv_py._orv_py`` do not.
"""

from __future__ import annotations

import math
import os
from numbers import Integral, Real

import numpy as np

try:
    from sklearn.base import BaseEstimator, RegressorMixin
    from sklearn.utils._param_validation import Interval, StrOptions
    from sklearn.utils.validation import _check_sample_weight, check_is_fitted, validate_data
except ImportError as exc:  # pragma: no cover - depends on the environment
    raise ImportError(
            'orv_py.ORVRegressor needs scikit-learn 1.6 or later: pip install "orv-py[sklearn]"'
    ) from exc

from . import _categorical, _early_stopping, _explain, _fit_record, _losses, _orv_py, _params, _warm_start
from ._orv_py import ORV

__all__ = ["ORVRegressor", "fit_estimator", "fit_locally"]

# From this many fitted rows (per fold model) on, max_bins="auto" bins every
# feature: now that bins follow the distinct values the binned fit's test error
# is within 0.5% of the unbinned one from 2 400 rows up, and it costs 0.45-0.9x
# the CPU time from 2 400 rows (1.07x at 1 800): bench/split_search.md.
_AUTO_BINS = 255
_AUTO_BINS_MIN_ROWS = 3_000


def _max_bins(max_bins, n_rows):
    """The estimator's max_bins for a fit on n_rows rows, "auto" resolved."""
    if max_bins == "auto":
        return _AUTO_BINS if n_rows >= _AUTO_BINS_MIN_ROWS else None
    return max_bins


# max_samples="auto": from _AUTO_SAMPLES_MIN_ROWS fitted rows on, every tree
# is fitted on _AUTO_SAMPLES of them (see the docstring for the measurements).
_AUTO_SAMPLES = 32_768
_AUTO_SAMPLES_MIN_ROWS = 131_072

# The fit's check of the averaged model's predictions runs on at most this many rows.
_CHECK_MAX_ROWS = 100_000

# n_folds="auto" of the other losses: five folds below this many training
# rows, one held-out fraction from it on, where the folds would cost five fits
# for little gain.
_AUTO_FOLDS = 5
_AUTO_FOLDS_MAX_ROWS = 200_000
# The squared error's n_folds="auto" from _SMALL_FOLDS_MAX_ROWS training rows
# on: (below this many rows, folds), then one held-out fraction. The average
# of five models gains less with more rows while each fold model costs more:
# on Friedman #1 three folds had 1.0097x the test error of five at 20 000 rows
# for 0.52x the CPU time and 1.0049x at 100 000 rows for 0.53x; two folds
# would cost 4-6% on a set of steps (bench/scale_frontier.md). Held out from
# 200 000 rows on, as the other losses.
_SQUARED_FOLDS = ((20_000, _AUTO_FOLDS), (_AUTO_FOLDS_MAX_ROWS, 3))
# n_folds="auto" of the squared error below _SMALL_FOLDS_MAX_ROWS training
# rows: ten folds (from the rows early stopping needs for them), whose average
# of ten models lowered the test error of small data at a cost that is small
# there (bench/small_data_folds.md).
_SMALL_FOLDS = 10
_SMALL_FOLDS_MAX_ROWS = 200

# The squared error's split search draws at least one position per this many
# admissible positions of a feature (ORV.fit's positions_per_try): 6 to 9
# draws instead of 5 on unbinned columns of 1 200 to 1 800 rows, where a
# sharp threshold was placed a twelfth of the range off; binned and
# few-valued columns keep split_try (bench/split_search.md).
_POSITIONS_PER_TRY = 200


def _max_samples(max_samples, n_rows):
    """Rows per tree for a fit on n_rows rows, "auto" resolved; None for all rows."""
    if max_samples == "auto":
        max_samples = _AUTO_SAMPLES if n_rows >= _AUTO_SAMPLES_MIN_ROWS else None
    if max_samples is None or max_samples >= n_rows:
        return None
    return int(max_samples)


# projection_rows="auto": the stages' weights are fitted on this many of the
# rows when a model is fitted on more (bench/fit_speed.md).
_AUTO_PROJECTION_ROWS = 65_536


def _projection_rows(projection_rows, n_rows):
    """Rows the weights are projected on for a fit on n_rows rows, "auto"
    resolved; None for the exact projection on all rows."""
    if projection_rows == "auto":
        projection_rows = _AUTO_PROJECTION_ROWS
    if projection_rows is None or projection_rows >= n_rows:
        return None
    return int(projection_rows)


def _n_folds(n_folds, n_rows, squared_error=False):
    """The folds of early stopping for n_rows training rows, "auto" resolved;
    squared_error: the squared error's rules (ten folds on small data, fewer
    folds with more rows: _SQUARED_FOLDS)."""
    if n_folds == "auto":
        if not squared_error:
            return _AUTO_FOLDS if n_rows < _AUTO_FOLDS_MAX_ROWS else None
        fewest = _early_stopping.AUTO_EARLY_STOPPING_MIN_ROWS_PER_FOLD * _SMALL_FOLDS
        if fewest <= n_rows < _SMALL_FOLDS_MAX_ROWS:
            return _SMALL_FOLDS
        return next((folds for below, folds in _SQUARED_FOLDS if n_rows < below), None)
    return n_folds



def _clipped(values, bounds):
    """``values`` limited to ``bounds`` = (low, high) in place; None leaves them as they are."""
    if bounds is not None:
        np.clip(values, bounds[0], bounds[1], out=values)
    return values


def _target_scale(y, sample_weight=None):
    """The standard deviation of y (weighted, with weights), the unit the
    estimator fits the target in; 1.0 when it is zero or not finite (a
    constant target)."""
    peak = float(np.max(np.abs(y))) if y.size else 0.0
    if not (peak > 0 and math.isfinite(peak)):
        return 1.0
    # Taken on y / peak, so that a target near the largest float does not overflow.
    if sample_weight is None:
        scale = float(np.std(y / peak)) * peak
    else:
        u = y / peak
        scale = math.sqrt(np.average((u - np.average(u, weights=sample_weight)) ** 2, weights=sample_weight)) * peak
    return scale if scale > 0 and math.isfinite(scale) else 1.0


def _unit_column_exponents(X):
    """Per column, the power of two k such that the column times 2**k has its
    largest magnitude in [0.5, 1): the native fit treats values closer than
    2.2e-16 as ties, so a column on a tiny scale would otherwise look
    constant. 0 for a column of zeros, or where the shift would not be exact
    for every value (a spread reaching into the subnormal range)."""
    if X.shape[0] == 0:
        return np.zeros(X.shape[1], dtype=np.intc)
    # fmax passes over NaN (a missing value); a column of NaN keeps exponent 0.
    _, e = np.frexp(np.fmax.reduce(np.abs(X), axis=0))
    exponents = (-e).astype(np.intc)
    for j in np.flatnonzero(exponents):
        column = X[:, j]
        if not np.array_equal(np.ldexp(np.ldexp(column, exponents[j]), -exponents[j]), column, equal_nan=True):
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


# Folds fitted at once hold a copy of their rows each: at most this many bytes
# of them are alive.
_CONCURRENT_FOLD_BYTES = 2 << 30


def _fold_threads(est, fit_one, n_parts, X):
    """(thread budget, most folds at once) for fitting the folds at once (see
    ``_early_stopping.fit_parts``), or (None, None) to fit them one after the
    other: with one thread, one part, a fit elsewhere than in this process, a
    run database (its runs are recorded in fold order) or the native fit's
    own progress lines (verbose >= 2), which do not say their fold."""
    if fit_one is not fit_locally or n_parts < 2 or est.visualdb is not None or est.verbose >= 2:
        return None, None
    threads = _thread_count(est.n_jobs) or _orv_py._native_threads()
    at_once = max(1, _CONCURRENT_FOLD_BYTES // max(X.nbytes, 1))
    return (threads, at_once) if threads >= 2 and at_once >= 2 else (None, None)


def _native_args(est, n_rows, seed):
    """ORV.fit's keyword arguments for one model fitted on n_rows rows."""
    args = _params.fit_params(est, seed)
    projection_rows = est.projection_rows
    if projection_rows == "auto" and est.loss != "squared_error":
        # The Newton fit projects on every row (a number it would use is
        # ORV.fit's ValueError).
        projection_rows = None
    max_bins = _max_bins(est.max_bins, n_rows)
    args.update(n_jobs=_thread_count(est.n_jobs), max_bins=max_bins,
                max_samples=_max_samples(est.max_samples, n_rows),
                projection_rows=_projection_rows(projection_rows, n_rows))
    if max_bins is not None:
        # Bins follow the distinct values: dropping the quantile edges inside
        # ties left a column recorded to 0.01 a handful of split values
        # (bench/accuracy.md).
        args["bins_by_value"] = True
        # Derived bin sums: the same test error at 0.6-0.95x the CPU time
        # (bench/hist_subtraction.md).
        args["histogram_subtraction"] = True
    if est.loss != "squared_error":
        args.update(loss=est.loss, quantile=float(est.quantile), newton_ridge=float(est.newton_ridge))
        # The classifier's own settings of the projection (orv_py.classifier.PROJECTION).
        args.update(getattr(est, "_projection", {}))
    elif est.max_bins == "auto":
        # Measured where "auto" leaves a fit unbinned (below 3 000 rows, at
        # most 15 draws); an explicit max_bins=None on large data would draw
        # hundreds per split, unmeasured, so it keeps split_try.
        args["positions_per_try"] = _POSITIONS_PER_TRY
    return args


def fit_locally(x, y, epochs, args, after_epoch, eval_set, init_model):
    """One model fitted in this process: ``ORV.fit`` with ``args`` (its keyword
    arguments), the after-epoch callback, the evaluation set and the model to
    continue from. The ``fit_one`` of :func:`fit_estimator`."""
    model, _ = ORV.fit(x, y, epochs, **args, after_epoch=after_epoch, eval_set=eval_set, init_model=init_model)
    return model


def fit_estimator(est, X, y, X_val, y_val, fit_one, sample_weight=None, sample_weight_val=None):
    """ORVRegressor.fit with ``fit_one`` fitting each model (see
    :func:`fit_locally`): validates the data, fits in units of the target's
    standard deviation and in a power-of-two unit per column, stops early on
    the validation rows, averages the folds' models, and sets the fitted
    attributes. DaskORVRegressor fits on a cluster
    through it. Weights go with their rows into every fit and validation
    error. Returns ``est``."""
    est._validate_params()
    # Categorical columns become level indices here and codes ordered by the
    # target below, once validate_data has checked y (see _categorical).
    X, levels = _categorical.prepare(est.categorical_features, X)
    # X is checked for infinity once, by the native fit of the rows it fits
    # on (finite_x; NaN is a missing value); only rows no fit reads are
    # checked here.
    X, y = validate_data(est, X, y, dtype=np.float64, y_numeric=True, ensure_all_finite=False)
    y = y.astype(np.float64, copy=False)  # validate_data converts X only
    _losses.check_target(est.loss, y)
    if sample_weight_val is not None and X_val is None:
        raise ValueError("sample_weight_val is passed to fit without X_val and y_val")
    sample_weight = _checked_weight(sample_weight, X)
    if levels is not None:  # the levels' mean target is weighted too
        X, levels = _categorical.order_levels(X, y, levels, sample_weight)
    est.categories_ = levels
    est.is_categorical_ = None if levels is None else np.array([c is not None for c in est.categories_])
    if (X_val is None) != (y_val is None):
        raise ValueError("X_val and y_val must be given together")
    if X_val is not None:
        if est.early_stopping is False:
            raise ValueError("X_val and y_val are passed to fit while early_stopping is False; "
                             "set early_stopping to 'auto' or True to stop on them")
        X_val, y_val = validate_data(est, _categorical.encode(est, X_val), y_val, dtype=np.float64, y_numeric=True,
                                     reset=False, ensure_all_finite="allow-nan")
        y_val = y_val.astype(np.float64, copy=False)
        _losses.check_target(est.loss, y_val)
        sample_weight_val = _checked_weight(sample_weight_val, X_val)
    # Fitted on columns scaled by powers of two into a unit range (exact, so
    # the fit does not depend on a column's unit); the validation rows are
    # measured in the same units, and model_ gets the user's units back at the
    # end.
    feature_exponents = _unit_column_exponents(X)
    X = _scaled_columns(X, feature_exponents)
    if X_val is not None:
        X_val = _scaled_columns(X_val, feature_exponents)

    previous = getattr(est, "_warm_state", None) if getattr(est, "warm_start", False) else None
    loss = _losses.describe(est.loss, est.quantile)
    # A warm start takes the previous fit's seed and splits (the same folds,
    # seeded the same) once its models are known to fit this data.
    seed, rng = _warm_start.start(est, previous, X.shape[0], feature_exponents, loss)
    rng_state = rng.get_state()

    # Fitted in units of the target's standard deviation, so that the
    # absolute constants of the fit (alpha, tilt_tau, the solver's
    # tolerances) mean the same whatever the unit of y; the weights of the
    # model are scaled back afterwards.
    est.target_scale_ = scale = _target_scale(y, sample_weight) if _losses.fits_in_target_scale(est.loss) else 1.0
    to_units = (lambda v: v / scale) if scale != 1.0 else (lambda v: v)
    n = X.shape[0]
    n_folds = _n_folds(est.n_folds, n, squared_error=est.loss == "squared_error")
    est.do_early_stopping_ = _early_stopping.auto_early_stopping(est.early_stopping, n, X_val is not None, n_folds)
    parts, n_parts, folded = _early_stopping.split_rows(
        X, to_units(y), early_stopping=est.do_early_stopping_, n_folds=n_folds,
        validation_fraction=est.validation_fraction, rng=rng,
        X_val=X_val, y_val=None if y_val is None else to_units(y_val), sample_weight=sample_weight,
        sample_weight_val=sample_weight_val)
    last = {}

    def record(parts):
        # The rows the last model was fitted on, for the importances of a
        # single model; folds are sliced one at a time, and so is this kept.
        for part in parts:
            last["x"] = part[0]
            yield part

    unit = _losses.error_unit(est.loss, scale)  # inf, not an error, for an extreme target
    runs_before = _fit_record.last_run_id(est.visualdb)  # the runs after it are this fit's
    results = _early_stopping.fit_parts(
        record(parts), n_parts, folded, fit_one=fit_one, native_args=lambda rows, s: _native_args(est, rows, s),
        epochs=int(est.epochs), patience=int(est.n_iter_no_change), tol=float(est.tol),
        verbose=bool(est.verbose), unit=unit, seed=seed, previous=None if previous is None else previous["parts"],
        metric=_losses.metric_name(est.loss), concurrency=_fold_threads(est, fit_one, n_parts, X))
    # The parts' models stay in the fit's units (scaled columns, standardised
    # target): a warm start continues them as they were fitted.
    est._warm_state = _warm_start.keep(est, seed, rng_state, n, feature_exponents, loss, results)

    est.model_ = _early_stopping.average(results, scale)
    with np.errstate(over="ignore", invalid="ignore"):
        train = [np.asarray(r.train, dtype=np.float64) * unit for r in results]
        val = [np.asarray(r.val, dtype=np.float64) * unit for r in results]
    best = [r.best_epoch for r in results]
    if folded:
        est.best_epoch_ = np.asarray(best, dtype=np.intp)
        est.n_epochs_ = np.asarray([len(t) for t in train], dtype=np.intp)
        est.train_score_, est.validation_score_ = train, val
        fitted_rows = X
    else:  # the rows the model was fitted on
        est.best_epoch_ = best[0]
        est.n_epochs_ = len(train[0])
        est.train_score_, est.validation_score_ = train[0], val[0]
        fitted_rows = last["x"]
    fitted_y = y if sample_weight is None else y[sample_weight > 0]  # a row of weight 0 is not fitted
    est.target_range_ = (float(np.min(fitted_y)), float(np.max(fitted_y)))
    check_rows = fitted_rows
    if check_rows.shape[0] > _CHECK_MAX_ROWS:
        pick = np.sort(rng.choice(check_rows.shape[0], _CHECK_MAX_ROWS, replace=False))
        check_rows = check_rows[pick]
    _check_finite_predictions(est.model_, check_rows, scale)
    if feature_exponents.any():
        est.model_ = est.model_._with_feature_scale((-feature_exponents).astype(np.float64))
    # explain's default background: training rows in the user's units, drawn
    # last so that the fit's own draws are unchanged.
    est.background_ = _scaled_columns(_explain.background_sample(X, rng), -feature_exponents)
    # feature_importances_ is computed on its first read, from a sample of
    # the fitted rows (drawn after the background, which stays as it was).
    est._importance_rows = _scaled_columns(_explain.importance_sample(fitted_rows, rng), -feature_exponents)
    est._feature_importances = None
    if est.visualdb is not None:
        # What the runs cannot tell a report: names, held-out errors, the kept model.
        _fit_record.write(est, est.visualdb, runs_before, n, feature_exponents)
    return est


def _checked_weight(sample_weight, X):
    """scikit-learn's check of the weights of X's rows (finite, >= 0, one per
    row; a scalar weighs every row alike) as a float64 array; None stays
    None."""
    if sample_weight is None:
        return None
    return _check_sample_weight(sample_weight, X, dtype=np.float64, ensure_non_negative=True)


class ORVRegressor(RegressorMixin, BaseEstimator):
    """Boosted two-tensor grid regression (ORV) as a scikit-learn regressor.

    Every epoch adds one boosting stage: a bag of ``n_trees`` grid tensors
    fitted on the current residuals and combined into one tensor. A grid
    tensor splits each feature into intervals and models the target as a
    difference of two products of per-interval factors, so each stage is an
    additive-in-log, per-feature model that can be read feature by feature.
    After every epoch the weights of all stages are re-fitted to the target by
    least squares. By default the training rows are split into folds (five
    below 20 000 rows, fewer on more: ``n_folds``): one model is fitted per
    fold on the others and stopped when the error on its fold stops falling,
    and the best-epoch models are averaged into one. Predictions are clipped
    to the training target's range.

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
        ``tree_feature_fraction`` of :meth:`orv_py.ORV.fit`). 1.0 lets every
        tree use every feature. ``ORV.fit``'s own ``colsample_bytree``, a
        per-step rule that rarely takes effect, stays at its default.
    random_state : int, RandomState instance or None, default=None
        Seeds the fit and the validation split. An int gives the same model on
        every run and for any thread count; an int is also the native fit's
        ``seed`` itself. None draws a fresh seed for every fit.
    n_jobs : int, default=None
        Threads of the fit. None uses the process's OpenMP setting (which
        follows ``OMP_NUM_THREADS`` and threadpoolctl); a positive number uses
        that many; -1 every CPU, -2 all but one, and so on. With folds and two
        or more threads the folds' models are fitted at once, the threads
        shared among them (15 threads: five folds on three each), unless
        ``visualdb`` is set or ``verbose`` is 2 or more. The result does not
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
        rows and keeps their memory small. The bins follow each feature's
        distinct values (``ORV.fit``'s ``bins_by_value=True``): a feature with
        at most ``max_bins`` of them gets one bin per value, so binning
        changes nothing but the speed; otherwise each quantile edge that falls
        inside a run of tied values moves to the nearer end of the run. None
        considers every distinct value. "auto" uses 255 bins from 3 000
        fitted rows (per fold model) on and none below (measurements:
        ``bench/split_search.md``, ``bench/accuracy.md``). Unlike
        ``ORV.fit``'s default, binned fits use ``histogram_subtraction=True``:
        after a split the larger side's bin sums follow from the totals, which
        rounds differently from adding every changed row but keeps the test
        error (``bench/hist_subtraction.md``).
    max_samples : int >= 1, "auto" or None, default="auto"
        Rows each grid tensor is fitted on: every tree draws its own sample of
        that many training rows without replacement (a binned tree keeps the
        bins of all rows), while every stage is still combined, weighted and
        measured on all rows. None fits every tree on every row. "auto" uses
        32 768 rows from 131 072 fitted rows on and every row below
        (measurements: ``bench/defaults.md``, ``bench/scale_frontier.md``).
    projection_rows : int >= 1, "auto" or None, default="auto"
        Rows the stages' weights are fitted on: every epoch re-fits the
        weights of all stages by least squares, which on all rows costs
        O(n_samples) per stage and epoch. With fewer rows than the fit has,
        that many rows drawn once per fit carry the least squares and the
        residuals of all rows follow from the weights. None fits on every
        row (``ORV.fit``'s exact projection). "auto" uses 65 536 rows
        (measurements: ``bench/fit_speed.md``) with the squared error and
        every row with another ``loss``.
    early_stopping : "auto" or bool, default="auto"
        Whether to stop each fit when the mean squared error on held-out rows
        has not improved for ``n_iter_no_change`` epochs, and keep the model
        of the best epoch. "auto" turns it on with folds (``n_folds``) from 4
        training rows per fold on, and with one held-out fraction
        (``n_folds=None``) from 100 rows on. How rows are held out is
        ``n_folds``'s choice.
    n_folds : int >= 2, "auto" or None, default="auto"
        With early stopping: the training rows are split into ``n_folds``
        folds, one model is fitted per fold on the other folds and stopped
        early on that fold, and the fitted model is the average of these
        models (one :class:`orv_py.ORV` holding all their stages, each
        weighted ``1 / n_folds``). Every row is then used for fitting and for
        stopping; the fit costs about ``n_folds`` single fits, and ``n_trees``
        is per model. None holds out ``validation_fraction`` of the rows once
        and keeps the single model fitted on the others. "auto" uses None
        from 200 000 training rows on and below that, with the squared error,
        10 folds from 40 to 199 training rows (the average of ten models
        lowered the test error of small data: ``bench/small_data_folds.md``),
        3 folds from 20 000 rows (0.42-0.55x the CPU time of five for at most
        1% of test error on Friedman #1, 2% on a set of steps:
        ``bench/scale_frontier.md``) and 5 otherwise; with another ``loss``
        and in :class:`orv_py.ORVClassifier`, 5 folds (``bench/defaults.md``).
    validation_fraction : float in (0, 1), default=0.1
        Fraction of the training rows held out for early stopping with
        ``n_folds=None``.
    n_iter_no_change : int >= 1, default=3
        Epochs without improvement of the validation error after which the fit
        stops. Smaller values stop sooner (faster, risk of stopping on noise).
        3 was as accurate as 5 on the accuracy suite at 0.73 times the CPU
        time (bench/defaults_frontier.md).
    tol : float >= 0, default=1e-4
        Relative improvement that counts: an epoch improves on the best one
        only if its validation error is below ``(1 - tol)`` times the best.
    clip_predictions : bool, default=True
        Whether ``predict`` limits its values to ``target_range_``, the
        smallest and largest target value seen in fit. The two-tensor model
        extrapolates multiplicatively and can predict far outside that range
        on rows unlike the training data (``bench/defaults.md``).
        ``model_.predict`` is never clipped.
    warm_start : bool, default=False
        When True, a second ``fit`` on the same data with a larger ``epochs``
        continues the first instead of starting again: each model (each fold's,
        with ``n_folds``) resumes from the model it kept, with the same folds
        and seeds, so the result is the model a single fit with the larger
        ``epochs`` gives (for an int ``random_state``, the other parameters
        unchanged). A model that early stopping ended is kept as it is: a
        longer fit would have stopped there too. A smaller ``epochs`` than the
        previous fit ran is a ValueError; other data (another number of rows,
        or columns on other scales) or another number of folds is a
        ValueError too.
    loss : {"squared_error", "poisson", "gamma", "absolute_error", "quantile"}, \
            default="squared_error"
        The loss the fit minimises (``ORV.fit``'s ``loss``). Every loss but
        the squared error fits by Newton steps from a constant base score and
        re-projects the stage weights to minimise that loss; early stopping,
        ``train_score_`` and ``validation_score_`` then use its mean (half the
        deviance up to terms of ``y`` alone for "poisson" and "gamma", the
        pinball loss for "quantile"). "poisson" needs ``y >= 0`` with a
        positive sum and "gamma" ``y > 0``; their ``model_`` predicts the log
        of the mean, which ``predict`` exponentiates, and they are fitted on
        ``y`` itself (``target_scale_`` is 1.0). A warm start continues
        with the loss (and quantile) of the previous fit. Their weights are
        projected on every row: ``projection_rows="auto"`` does so, and a number below the
        fitted rows is a ValueError.
    quantile : float in (0, 1), default=0.5
        With ``loss="quantile"``: the quantile of ``y`` given ``X`` that
        ``predict`` estimates.
    newton_ridge : float >= 0, default=1e-3
        With a loss other than the squared error: the ridge on the stage
        weights each epoch's projection adds to the mean loss (``ORV.fit``'s
        ``newton_ridge``); larger values shrink the stages.
    categorical_features : "from_dtype", None, array-like of int or str, or bool mask, default="from_dtype"
        The categorical columns of ``X``. "from_dtype": the columns of a
        pandas DataFrame whose dtype is ``category`` or a string dtype, and
        its ``object`` columns that hold only strings (and missing values),
        so that a column of text fits rather than failing; no column of a
        NumPy array. None: no column. Otherwise column indices, column names
        (``X`` must then be a DataFrame) or a boolean mask with one entry per
        column; a categorical column may hold numbers, text or any hashable
        values. A categorical column is fitted without one-hot expansion: its
        levels are mapped to codes 0 .. k-1 ordered by a statistic of the
        training target, the level's mean target shrunk towards the overall
        mean for rare levels (as if each level had 10 more rows at the
        overall mean), and the core then fits the codes as an ordered
        feature, so a split separates levels by their effect. Levels unseen
        in training, and missing levels, become NaN: they go where missing
        values go. A column may have at most 65 535 levels (the largest
        ``max_bins``, so that a binned fit can keep every level apart; a
        column with more distinct values is an identifier or a number, not a
        category): more is a ValueError. ``categories_`` holds the levels in
        code order.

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
        How much of the prediction each feature carries: its mean absolute
        contribution (exact Shapley value, :meth:`explain`) over a sample of
        up to 1 000 of the fitted rows drawn at fit (fewer for more than 262
        features), with the features drawn independently from the sample's
        columns, normalised to sum to 1. For an additive model it is each
        term's mean absolute deviation. Computed on its first read and kept
        until the next fit. The native, variance-based importances remain
        ``model_.compute_combined_feature_importance(X)`` and its siblings.
    background_ : ndarray of shape (min(n_samples, 100), n_features_in_)
        Training rows drawn at random (in their order), the default
        background of :meth:`explain`.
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
    is_categorical_ : ndarray of shape (n_features_in_,) of bool, or None
        Which features were fitted as categorical; None when none was.
    categories_ : list of (ndarray or None), or None
        Per feature, the levels of a categorical feature in code order (code
        k of feature j is level ``categories_[j][k]``; the levels are sorted by
        their shrunk mean target) and None for a numeric feature; None when no
        feature is categorical. ``model_`` reads the codes, in place of the
        levels (``predict`` and ``explain`` convert them).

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
        "projection_rows": [Interval(Integral, 1, None, closed="left"), StrOptions({"auto"}), None],
        "early_stopping": [StrOptions({"auto"}), "boolean"],
        "validation_fraction": [Interval(Real, 0, 1, closed="neither")],
        "n_iter_no_change": [Interval(Integral, 1, None, closed="left")],
        "tol": [Interval(Real, 0, None, closed="left")],
        "n_folds": [Interval(Integral, 2, None, closed="left"), StrOptions({"auto"}), None],
        "clip_predictions": ["boolean"],
        "warm_start": ["boolean"],
        "loss": [StrOptions(set(_losses.REGRESSION_LOSSES))],
        "quantile": [Interval(Real, 0, 1, closed="neither")],
        "newton_ridge": [Interval(Real, 0, None, closed="left")],
        "categorical_features": ["array-like", StrOptions({"from_dtype"}), None],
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
        projection_rows="auto",
        early_stopping="auto",
        validation_fraction=0.1,
        n_iter_no_change=3,
        tol=1e-4,
        n_folds="auto",
        clip_predictions=True,
        warm_start=False,
        loss="squared_error",
        quantile=0.5,
        newton_ridge=1e-3,
        categorical_features="from_dtype",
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
        self.projection_rows = projection_rows
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.n_iter_no_change = n_iter_no_change
        self.tol = tol
        self.n_folds = n_folds
        self.clip_predictions = clip_predictions
        self.warm_start = warm_start
        self.loss = loss
        self.quantile = quantile
        self.newton_ridge = newton_ridge
        self.categorical_features = categorical_features

    def fit(self, X, y, sample_weight=None, *, X_val=None, y_val=None, sample_weight_val=None):
        """Fit the model to X and y.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training features: a NumPy array of any real dtype, a pandas
            DataFrame, a list of rows... Converted to float64 (without a copy
            when it already is); the columns of ``categorical_features`` may
            hold text or any levels. NaN is a missing value: each feature learns
            a missing cell of its own from its rows with NaN (a feature with
            none sends NaN to its interval of most training rows). Infinite
            values are rejected.
        y : array-like of shape (n_samples,)
            Target values (finite).
        sample_weight : array-like of shape (n_samples,), default=None
            Weights of the rows (finite, >= 0; None: all 1): every sum the
            fit forms over rows weighs each row by its weight, the folds and
            the held-out fraction take their rows' weights with them, and the
            validation error early stopping watches is the weighted mean.
            ``min_interval_samples`` counts a row as its weight (at least
            one row unless the weight is 0).
        X_val : array-like of shape (n_val, n_features), default=None
            Validation features for early stopping, with ``y_val``. When given,
            early stopping ("auto" or True) measures every epoch on them and
            all of ``X`` is fitted on: no folds and no held-out fraction are
            made. With ``early_stopping=False`` they are a ValueError.
        y_val : array-like of shape (n_val,), default=None
            Validation target, in the units of ``y``.
        sample_weight_val : array-like of shape (n_val,), default=None
            Weights of the validation rows (None: all 1).

        Returns
        -------
        self : ORVRegressor
            The fitted estimator.
        """
        return fit_estimator(self, X, y, X_val, y_val, fit_one=fit_locally, sample_weight=sample_weight,
                             sample_weight_val=sample_weight_val)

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
        X = validate_data(self, _categorical.encode(self, X), dtype=np.float64, reset=False, ensure_all_finite="allow-nan")
        return _clipped(_losses.inverse_link(self.loss, self.model_.predict(X)), self._prediction_bounds())

    def explain(self, X, background=None):
        """Contributions of each feature to each row's prediction (exact Shapley values).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Rows to explain, with the columns seen in fit.
        background : None, array-like of shape (m, n_features) or "independent"
            The rows absent features are drawn from: None for ``background_``
            (up to 100 training rows kept at fit), given rows, or
            "independent" for the columns of ``background_`` drawn one at a
            time (the product of their distributions).

        Returns
        -------
        orv_py.Explanation
            ``values`` (n_samples, n_features), ``base_value`` (the mean
            prediction over the background), ``data`` and ``feature_names``;
            ``values.sum(axis=1) + base_value`` is ``model_.predict(X)``
            (before any clipping ``predict`` applies). ``to_frame()`` gives a
            pandas DataFrame. The user guide's page on explanations derives them.
        """
        return _explain.explain(self, X, background)

    @property
    def feature_importances_(self):
        """Each feature's share of the prediction (see the class's Attributes)."""
        check_is_fitted(self, "model_")
        if getattr(self, "_feature_importances", None) is None:
            self._feature_importances = _explain.importances(self.model_, self._importance_rows)
        return self._feature_importances.copy()

    def _prediction_bounds(self):
        """(low, high) that ``predict`` clips to, or None."""
        return self.target_range_ if self.clip_predictions else None

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True  # NaN is a missing value, with a cell of its own
        tags.target_tags.single_output = True
        tags.target_tags.multi_output = False
        return tags


# What the estimator adds to the table's line of a mirrored parameter.
_NOTES = {
    "epochs": "A maximum: with early stopping the fit usually ends long before; without it, large values "
              "overfit small data.",
    "n_trees": "With n_folds, per fold's model. ORV.fit's default is 10 (bench/defaults.md).",
    "split_try": "Fewer tries give more diverse trees. ORV.fit's default is 10 (bench/defaults.md). With the "
                 "squared error and max_bins=\"auto\" a feature gets at least one draw per 200 of its candidate "
                 "positions (ORV.fit's positions_per_try), so an unbinned column of many values gets more "
                 "(bench/split_search.md).",
    "alpha": "In squared units of the standardised target (y / target_scale_); ORV.fit's default is 0 "
             "(bench/defaults.md).",
    "complexity_penalty": "In squared units of the standardised target, summed over the samples; 0 disables it.",
    "min_interval_samples": "The main guard against overfitting on small data.",
    "tilt_tau": "In squared units of the standardised target.",
    "visualdb": "The database records the fit of the standardised target; recording slows the fit down but "
                "never changes the model. When the fit ends the estimator adds the column names, the errors per "
                "epoch, the importances, model_ and background_ (table estimator_fits), which "
                "``python -m orv_py.report`` shows first.",
}

ORVRegressor.__doc__ = ORVRegressor.__doc__.replace("    <mirrored parameters>\n", _params.mirrored_docs(_NOTES))
