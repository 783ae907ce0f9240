"""What ORVRegressor(visualdb=...) adds to the run database beside the native
fits' runs: one row of ``estimator_fits`` per estimator fit.

The native fits record their course in the fit's units (standardised target,
columns scaled by powers of two) and know nothing of the estimator: not the
column names, the held-out error, the epoch kept or the averaged model. The
row holds those, so that a report can answer what a user asks first: the
summary as JSON text, the fitted model's bytes (``ORV.to_bytes``) and the
background rows (``background_``) as little-endian doubles.

A new table, not new columns: readers of the native tables are unchanged, and
a file without it (an older one, or one of ``ORV.fit`` only) reads as holding
no estimator fit. Package-internal.
"""

from __future__ import annotations

import contextlib
import datetime
import json
import math
import os
import sqlite3
import warnings

import numpy as np

__all__ = ["TABLE", "SCHEMA_SQL", "classifier_fields", "last_run_id", "write"]

TABLE = "estimator_fits"
SCHEMA_SQL = (
    "CREATE TABLE IF NOT EXISTS estimator_fits ( id INTEGER PRIMARY KEY, created_at TEXT NOT NULL, "
    "first_run_id INTEGER, last_run_id INTEGER, summary_json TEXT NOT NULL, model BLOB, background BLOB )"
)
# How long a write waits for another writer of the file (the native logger waits as long).
_BUSY_SECONDS = 30.0


def _connect(path) -> sqlite3.Connection:
    return sqlite3.connect(os.fspath(path), timeout=_BUSY_SECONDS)


def last_run_id(path) -> int:
    """The largest run id in the file at `path`; 0 when there is no file or no run yet."""
    if path is None or not os.path.isfile(path):
        return 0
    with contextlib.closing(_connect(path)) as con:
        try:
            (last,), = con.execute("SELECT MAX(id) FROM runs").fetchall()
        except sqlite3.Error:  # not a run database yet: the fit itself will say so
            return 0
    return int(last) if isinstance(last, int) else 0


def _floats(values) -> list:
    """A JSON-safe list: non-finite values as null."""
    return [float(v) if math.isfinite(v) else None for v in np.asarray(values, dtype=np.float64).reshape(-1)]


def _names_and_levels(est) -> dict:
    names = getattr(est, "feature_names_in_", None)
    categories = getattr(est, "categories_", None)
    return {
        "feature_names": None if names is None else [str(n) for n in names],
        # Per feature its levels in code order as text (code k is level k), None
        # for a numeric feature; None when no feature is categorical.
        "categories": None if categories is None else [None if c is None else [str(v) for v in c]
                                                       for c in categories],
    }


def classifier_fields(clf) -> dict:
    """What a classifier's record says beside its model's fit: the
    classifier's name, its class labels as text and its features' names and
    levels (its two-class model is fitted on codes, without them)."""
    return {"estimator": type(clf).__name__, "classes": [str(c) for c in clf.classes_], **_names_and_levels(clf)}


def summary(est, n_rows, feature_exponents) -> dict:
    """The estimator's fitted attributes a report shows, in the user's units;
    ``est._record_fields`` replaces some (see :func:`classifier_fields`)."""
    folded = isinstance(est.train_score_, list)
    trains = est.train_score_ if folded else [est.train_score_]
    vals = est.validation_score_ if folded else [est.validation_score_]
    bests = np.atleast_1d(est.best_epoch_)
    doc = {
        "estimator": type(est).__name__,
        # The loss the errors of "parts" are the mean of (an older record holds squared errors).
        "loss": str(est.loss),
        "quantile": float(est.quantile) if est.loss == "quantile" else None,
        "n_rows": int(n_rows),
        "n_features": int(est.n_features_in_),
        **_names_and_levels(est),
        "feature_importances": _floats(est.feature_importances_),
        "target_scale": float(est.target_scale_),
        "target_range": _floats(est.target_range_),
        "feature_exponents": [int(e) for e in feature_exponents],
        "early_stopping": bool(est.do_early_stopping_),
        "folded": folded,
        # Without early stopping no epoch was chosen: the model keeps them all.
        "parts": [{"train": _floats(t), "validation": _floats(v),
                   "best_epoch": int(b) if est.do_early_stopping_ else None} for t, v, b in zip(trains, vals, bests)],
    }
    doc.update(getattr(est, "_record_fields", None) or {})
    return doc


def write(est, path, runs_before: int, n_rows: int, feature_exponents) -> None:
    """Adds the row of the fit of `est` on `n_rows` rows that just ended to the
    run database at `path`; `runs_before` is :func:`last_run_id` before the fit
    (the runs after it are the fit's own)."""
    doc = json.dumps(summary(est, n_rows, feature_exponents), allow_nan=False)
    background = np.ascontiguousarray(est.background_, dtype="<f8")
    try:
        with contextlib.closing(_connect(path)) as con, con:
            con.execute(SCHEMA_SQL)
            (first, last), = con.execute("SELECT MIN(id), MAX(id) FROM runs WHERE id > ?",
                                         (int(runs_before),)).fetchall()
            con.execute("INSERT INTO estimator_fits (created_at, first_run_id, last_run_id, summary_json, model, "
                        "background) VALUES (?, ?, ?, ?, ?, ?)",
                        (datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"), first, last,
                         doc, est.model_.to_bytes(), background.tobytes()))
    except sqlite3.Error as exc:
        # The model is fitted and the runs are recorded: only the report's overview is lost.
        warnings.warn(f"visualdb {os.fspath(path)!r}: the estimator's summary could not be recorded ({exc}); "
                      "its report will show the fit's internals only", RuntimeWarning, stacklevel=4)
