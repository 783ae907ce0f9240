"""Early stopping of ORVRegressor: where the validation rows come from, the
per-epoch monitor, and the fit of one model per part of the data.

The validation rows are the user's own set, the folds of the training rows
(one model per fold, averaged by the caller with ``ORV.mean_of``) or one
held-out fraction. Each model is fitted by ``fit_one`` with the validation
rows as the native fit's evaluation set: the core measures every epoch's model
on them and :class:`EpochMonitor`, its after-epoch callback, keeps the best
epoch's model and stops the fit once it has not improved for ``patience``
epochs.

Package-internal: ORVRegressor and DaskORVRegressor call the names below;
``fit_one`` is how they differ (a local fit, or one on a cluster).
"""

from __future__ import annotations

import math
import sys
import threading
import time
from dataclasses import dataclass, field
from numbers import Integral

import numpy as np
from sklearn.model_selection import KFold, train_test_split

from . import _orv_py
from ._orv_py import ORV

__all__ = ["EpochMonitor", "PartFit", "auto_early_stopping", "average", "check_finite", "check_warm_epochs",
           "fit_parts", "split_rows", "stage_count"]

# Below this many rows "auto" leaves early stopping on one held-out fraction
# off: a tenth of the data would be too few rows to tell one epoch from the next.
AUTO_EARLY_STOPPING_MIN_ROWS = 100
# With folds every row validates one of the models, so "auto" stops early from
# this many rows per fold: without it a fit of 60 rows ran all its epochs down
# to a training error near zero (bench/accuracy.md).
AUTO_EARLY_STOPPING_MIN_ROWS_PER_FOLD = 4


def auto_early_stopping(early_stopping, n_rows, has_validation_set, n_folds=None):
    """Whether a fit on n_rows rows stops early: "auto" turns it on whenever
    the caller gives a validation set, with ``n_folds`` folds from 4 rows per
    fold, and with one held-out fraction (``n_folds`` None) from 100 rows."""
    if early_stopping == "auto":
        if has_validation_set:
            return True
        if n_folds is not None:
            return n_rows >= AUTO_EARLY_STOPPING_MIN_ROWS_PER_FOLD * n_folds
        return n_rows >= AUTO_EARLY_STOPPING_MIN_ROWS
    return bool(early_stopping)


def split_rows(X, y, *, early_stopping, n_folds, validation_fraction, rng, X_val=None, y_val=None,
               sample_weight=None, sample_weight_val=None):
    """The parts the models are fitted on: (parts, n_parts, folded).

    ``parts`` yields (X_fit, y_fit, w_fit, X_val, y_val, w_val) per model,
    sliced one part at a time so that only one fold's copy of X is alive (the
    weights are None without ``sample_weight``, and are split with the rows).
    A validation set of the caller's is the one part (all of X is fitted on);
    otherwise with early stopping ``n_folds`` folds (``rng`` shuffles them) or,
    for None, one held-out ``validation_fraction``; without early stopping all
    rows, no validation.
    """
    n = X.shape[0]
    w = sample_weight
    if X_val is not None:
        return [(X, y, w, X_val, y_val, sample_weight_val)], 1, False
    if not early_stopping:
        return [(X, y, w, None, None, None)], 1, False
    if n_folds is not None:
        if n < n_folds:
            raise ValueError(
                f"early_stopping with n_folds={n_folds} needs at least {n_folds} samples; got n_samples={n}"
            )
        folds = list(KFold(int(n_folds), shuffle=True, random_state=rng).split(X))
        for k, (a, b) in enumerate(folds):
            _check_part_weights(w, a, b, f"fold {k + 1} of {n_folds}", "fewer folds (n_folds)")
        return ((X[a], y[a], _rows(w, a), X[b], y[b], _rows(w, b)) for a, b in folds), int(n_folds), True
    # A held-out set of at least one row, and at least one row to fit on.
    if n < 2:
        raise ValueError(f"early_stopping needs at least 2 samples to hold out a validation set; got n_samples={n}")
    # Split as indices: the same draws as splitting X and y, and the weights follow.
    fit_rows, held_rows = train_test_split(np.arange(n), test_size=validation_fraction, random_state=rng)
    _check_part_weights(w, fit_rows, held_rows, "the held-out validation fraction", "a larger validation_fraction")
    X_held = X[held_rows]
    check_finite(X_held)
    return [(X[fit_rows], y[fit_rows], _rows(w, fit_rows), X_held, y[held_rows], _rows(w, held_rows))], 1, False


def _check_part_weights(w, fit_rows, val_rows, part, remedy):
    """A part whose fitted or validation rows all weigh zero has no error to
    fit or watch: say so in the user's terms, not the native fit's."""
    if w is None:
        return
    for rows, role in ((fit_rows, "fitted"), (val_rows, "validation")):
        if not w[rows].sum() > 0:
            raise ValueError(
                f"sample_weight is zero on every {role} row of {part}: give more rows positive weight, "
                f"{remedy}, a validation set (X_val, y_val) or early_stopping=False"
            )


def _rows(w, rows):
    return None if w is None else w[rows]


def check_finite(X):
    """The estimator's own check of X, for held-out rows no native fit reads
    (the fits check theirs, finite_x)."""
    if not np.isfinite(X).all():
        raise ValueError("Input X contains NaN." if np.isnan(X).any() else "Input X contains infinity.")


class EpochMonitor:
    """The after-epoch callback of ``ORV.fit``: records the errors, prints
    progress, keeps the best epoch's model and asks the fit to stop once the
    validation error has not improved for ``patience`` epochs."""

    def __init__(self, epochs, patience, tol, verbose, out=None, prefix="", unit=1.0, metric="MSE", lock=None,
                 min_delta=0.0):
        self.epochs = epochs
        self.patience = patience
        self.tol = tol
        # An improvement must also exceed this (in the fit's units): a loss
        # with a scale of its own (a log-loss, in nats) falling towards 0 on
        # rows a model separates improves by a steady share forever.
        self.min_delta = min_delta
        self.verbose = verbose
        self.out = out if out is not None else sys.stdout
        self.prefix = prefix
        # The errors are compared in the fit's units and shown in the user's
        # (squared target units), which may overflow for an extreme target.
        self.unit = unit
        self.metric = metric  # what the errors are, for the progress lines
        # Held while writing a line: folds fitted at once print whole lines.
        self.lock = lock if lock is not None else threading.Lock()
        self.train = []
        self.val = []
        self.best_epoch = -1
        self.best_score = math.inf
        self.best_model = None
        self.stopped = False
        self.start = time.perf_counter()
        self.first_epoch = 0  # epochs before this fit, when it continues another

    def resume(self, part):
        """Continues from ``part`` (a PartFit): its history up to its kept
        model's last epoch, replayed through the same rule, and that model."""
        kept = stage_count(part.model)
        self.train = list(part.train[:kept])
        for epoch, val in enumerate(part.val[:kept]):
            self._record(epoch, val, part.model)
        self.first_epoch = kept

    def _record(self, epoch, val, model):
        self.val.append(val)
        # Relative tolerance: the target's scale is the user's, so an
        # absolute one would mean something different on every data set.
        if self.best_model is None or (val < self.best_score * (1.0 - self.tol)
                                       and self.best_score - val > self.min_delta):
            self.best_epoch, self.best_score, self.best_model = epoch, val, model

    def __call__(self, epoch, model, train_error, eval_error):
        self.train.append(float(train_error))
        stop = False
        if eval_error is not None:
            self._record(epoch, float(eval_error), model)
            stop = epoch - self.best_epoch >= self.patience
        self.stopped = stop
        if self.verbose:
            self._print(epoch, stop)
        return stop

    def _print(self, epoch, stop):
        elapsed = time.perf_counter() - self.start
        done = epoch + 1
        u = self.unit
        line = f"{self.prefix}Epoch {done}/{self.epochs}: {elapsed:.2f} s, train {self.metric} {self.train[-1] * u:.6g}"
        if self.val:
            line += (f", validation {self.metric} {self.val[-1] * u:.6g} "
                     f"(best {self.best_score * u:.6g} at epoch {self.best_epoch + 1})")
        if stop:
            line += "; stopping early"
        elif done < self.epochs:
            # With early stopping the fit may end sooner: the estimate is an upper bound.
            left = elapsed / max(done - self.first_epoch, 1) * (self.epochs - done)
            line += f", {'at most ' if self.val else ''}{left:.1f} s left"
        # One write per line, so that another fold's line never lands inside it.
        with self.lock:
            self.out.write(line + "\n")
            self.out.flush()


@dataclass
class PartFit:
    """One model's fit, in the fit's units: the model kept (the best epoch's
    with validation, else the last), the errors of every epoch that ran, and
    whether early stopping ended it (a longer fit would end there too)."""

    model: object
    train: list = field(default_factory=list)
    val: list = field(default_factory=list)
    stopped: bool = False

    @property
    def best_epoch(self):
        return stage_count(self.model) - 1


def stage_count(model):
    """The epochs a part's model stands for: its stages, or the most stages
    of a softmax fit's class models (a list; a class without rows has none)."""
    if isinstance(model, list):
        return max(len(m.stage_predictors) for m in model)
    return len(model.stage_predictors)


def fit_parts(parts, n_parts, folded, *, fit_one, native_args, epochs, patience, tol, verbose, unit, seed,
              previous=None, metric="MSE", concurrency=(None, None), min_delta=0.0):
    """Fits one model per part and returns their PartFits in order.

    ``native_args(n_rows, seed)`` gives ORV.fit's keyword arguments for a part
    of n_rows rows (the k-th part is seeded ``seed + k``); ``fit_one(x, y,
    epochs, args, after_epoch, eval_set, init_model)`` fits it and returns the
    model, or a handle whose ``result()`` returns it once the fit has run
    elsewhere: every part is handed to ``fit_one`` before the first
    ``result()``, so such fits run at once (DaskORV*). ``previous``, the
    PartFits of an earlier fit of the same data and parameters, continues
    each part from its kept model (a part that early stopping ended is kept
    as it is): the models are those of one fit with the larger ``epochs``.

    ``concurrency`` = (threads, at most), when threads is given, fits the
    parts at once: on as many Python threads as :func:`fold_slots` gives (at
    most that many), each native fit with its slot's share of the thread
    budget (its ``n_jobs``). A native fit's result does not depend on its
    thread count, so the models are those of the parts fitted one after the
    other. ``min_delta`` is EpochMonitor's.
    """
    if previous is not None and len(previous) != n_parts:
        raise ValueError(f"warm_start: the previous fit had {len(previous)} models, this one needs {n_parts}; "
                         "refit with warm_start=False")
    lock = threading.Lock()

    def start_part(k, part, n_jobs=None):
        """(monitor, model or handle) of part k; a part already finished as (its PartFit, None)."""
        X_fit, y_fit, w_fit, X_val, y_val, w_val = part
        before = previous[k] if previous is not None else None
        if before is not None and (before.stopped or len(before.train) >= epochs):
            return before, None
        monitor = EpochMonitor(epochs, patience, tol, verbose, prefix=f"Fold {k + 1}/{n_parts}: " if folded else "",
                               unit=unit, metric=metric, lock=lock, min_delta=min_delta)
        init_model = None
        if before is not None:
            monitor.resume(before)
            init_model = before.model
        eval_set = None if X_val is None else (X_val, y_val) if w_val is None else (X_val, y_val, w_val)
        args = native_args(X_fit.shape[0], seed + k)
        if n_jobs is not None:
            args["n_jobs"] = n_jobs
        if w_fit is not None:
            args["sample_weight"] = w_fit
        return monitor, fit_one(X_fit, y_fit, epochs, args, monitor, eval_set, init_model)

    def finish_part(monitor, model):
        if isinstance(monitor, PartFit):
            return monitor
        if hasattr(model, "result"):  # a fit running elsewhere: result() also fills in the monitor
            model = model.result()
        kept = model if monitor.best_model is None else monitor.best_model
        return PartFit(kept, monitor.train, monitor.val, monitor.stopped)

    threads, at_most = concurrency
    slots = fold_slots(min(n_parts, at_most or n_parts), threads) if threads is not None else [None]
    try:
        if len(slots) < 2:
            started = [start_part(k, part) for k, part in enumerate(parts)]
            return [finish_part(monitor, model) for monitor, model in started]
        return _fit_concurrently(parts, n_parts, slots,
                                 lambda k, part, n_jobs: finish_part(*start_part(k, part, n_jobs)))
    except ValueError as exc:
        _reraise_bad_x(exc)
        raise


def _reraise_bad_x(exc):
    """The native fit's refusal of x in scikit-learn's words: its row numbers
    count the rows of a fold or split, which differ from the caller's and
    from fold to fold."""
    text = str(exc)
    # A fold's validation rows reach the native fit as its eval_set.
    if text.startswith(("x contains NaN", "eval_set's x contains NaN")):
        raise ValueError("Input X contains NaN.") from exc
    if text.startswith("x contains an infinite value"):
        raise ValueError("Input X contains infinity.") from exc


def fold_slots(n_parts, threads):
    """The thread counts of the parts fitted at once on ``threads`` threads:
    one slot per part up to one per thread, the threads shared out evenly
    (15 threads, 5 folds: 3 each). Parts beyond the slots wait for a free
    one."""
    workers = max(1, min(int(n_parts), int(threads)))
    base, extra = divmod(int(threads), workers)
    return [base + (1 if i < extra else 0) for i in range(workers)]


def _fit_concurrently(parts, n_parts, slots, fit_part):
    """``fit_part(k, part, n_jobs)`` for every part, on one Python thread per
    slot; the results in part order. The parts are sliced one at a time as a
    slot takes them. The first error ends the other fits at their next epoch
    and is raised; Ctrl-C (or any exception in this thread) interrupts the
    native fits of every slot at once and is raised once they have stopped."""
    results = [None] * n_parts
    errors = []
    feed = iter(enumerate(parts))
    feed_lock = threading.Lock()
    stop = threading.Event()
    idents = []

    def take():
        with feed_lock:
            if stop.is_set():
                return None
            return next(feed, None)

    def work(n_jobs, done):
        try:
            while (item := take()) is not None:
                k, part = item
                results[k] = fit_part(k, part, n_jobs)
                del part
        except BaseException as exc:  # noqa: BLE001 - handed to the fitting thread
            with feed_lock:
                errors.append(exc)
                stop.set()
            # The other slots' fits stop at their next poll, as on Ctrl-C.
            _orv_py._interrupt_threads([t for t in idents if t != threading.get_ident()], True)
        finally:
            done.set()

    # Waited for through events, not Thread.join: in Python 3.11 a Ctrl-C
    # that interrupts join() can mark a running thread as stopped, and a
    # later join() then returns while its fit still runs.
    finished = [threading.Event() for _ in slots]
    threads = [threading.Thread(target=work, args=(n, e), name=f"orv-fold-{i}", daemon=True)
               for i, (n, e) in enumerate(zip(slots, finished))]
    launched = threading.Event()

    def launch():
        # Started from a thread of their own, which Ctrl-C never reaches: every
        # thread started is then known by its ident, and can be interrupted.
        try:
            for t in threads:
                t.start()
                idents.append(t.ident)
        except BaseException as exc:  # noqa: BLE001 - no thread to be had: handed to the fitting thread
            with feed_lock:
                errors.append(exc)
                stop.set()
        finally:
            launched.set()

    launcher = threading.Thread(target=launch, name="orv-fold-launcher", daemon=True)
    try:
        launcher.start()
        while not launched.wait(0.1):
            pass
        if stop.is_set():  # a slot failed before the others' idents were known
            _orv_py._interrupt_threads(idents, True)
        for e in finished[:len(idents)]:
            while not e.wait(0.1):
                pass
    except BaseException:
        stop.set()
        # A launcher whose start was cut short may still be starting threads:
        # it gets a second to show up.
        _wait_through_interrupts(launched, None if launcher.ident is not None else 1.0)
        _orv_py._interrupt_threads(idents, True)
        for e in finished[:len(idents)]:
            _wait_through_interrupts(e)
        raise
    finally:
        _orv_py._interrupt_threads(idents, False)
    if errors:
        # The first error is the cause; the others are the interruptions it caused.
        raise errors[0]
    return results


def _wait_through_interrupts(event, timeout=None):
    """Waits for ``event`` (at most ``timeout`` seconds, if given); a second
    Ctrl-C does not cut the wait short (the interrupted fits end within a
    poll)."""
    end = None if timeout is None else time.monotonic() + timeout
    while end is None or time.monotonic() < end:
        try:
            if event.wait(0.1):
                return
        except KeyboardInterrupt:
            continue


def check_warm_epochs(epochs, previous):
    """A warm start may add epochs, never remove them."""
    ran = max(len(p.train) for p in previous)
    if isinstance(epochs, Integral) and epochs < ran:
        raise ValueError(f"epochs={epochs} must be at least the {ran} epochs of the previous fit when "
                         "warm_start=True")


def average(parts, scale):
    """One model predicting ``scale`` times the mean of the parts' models.

    An ORV prediction is linear in each stage's weights: the mean of the fold
    models, scaled back to the units of y, is one model holding all their
    stages. One model in the units of y is kept as it is."""
    models = [p.model for p in parts]
    return models[0] if len(models) == 1 and scale == 1.0 else ORV.mean_of(models, scale=scale)
