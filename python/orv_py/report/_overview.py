"""The part of the report a user reads first: the errors per epoch with the
epoch kept, the importances, partial dependence with ICE and the contributions
of a few rows, in the user's units and with the data's feature names.

All of it comes from the row ``ORVRegressor(visualdb=...)`` adds to the run
database (see ``orv_py._fit_record``). A run of ``ORV.fit``, or a file written
before the estimator recorded its fits, has none: the overview then shows what
the runs hold (the training error of the run) and says what is missing.
"""

from __future__ import annotations

import numpy as np

from .._losses import error_names, raw_scale

MAX_DEPENDENCE_FEATURES = 12   # partial dependence panels, the most important features first
N_ICE = 20                     # ICE curves per panel, rows of the background
N_EXPLAINED = 3                # rows whose contributions are shown

NO_RECORD = ("this run database holds no estimator fit (a fit of ORV.fit, or one recorded before the estimator "
             "wrote its summary): fit with ORVRegressor(visualdb=...) to see the validation error, the epoch kept, "
             "the importances, partial dependence and contributions")


def _nums(values) -> list:
    from . import _nums as nums

    return nums(values)


def overview(db, run: int, record: dict | None) -> dict:
    """The overview's data, JSON-ready; ``missing`` says what could not be shown and why."""
    missing = []
    out = {"recorded": record is not None, "missing": missing}
    if record is None:
        missing.append(NO_RECORD)
        ep = db.epochs(run)
        # The run's own record: errors after each epoch's projection, in the fit's units.
        out["curves"] = {"folded": False, "units": "the fit's", "parts": [{
            "train": _nums(ep["train_error"]), "validation": _nums(ep["test_error"]), "best_epoch": None}],
            **error_names(db.params(run).get("loss"), runs_only=True)}
        return out
    out["estimator"] = record.get("estimator")
    out["curves"] = {"folded": bool(record.get("folded")), "units": "target",
                     "parts": [{"train": _nums(q["train"]), "validation": _nums(q["validation"]),
                                "best_epoch": q["best_epoch"]} for q in record["parts"]],
                     **error_names(record.get("loss"))}
    imp = record.get("feature_importances")
    out["importances"] = None if imp is None else _nums(imp)
    if imp is None:
        missing.append("the fit recorded no feature importances")
    model, bg = record.get("model"), record.get("background")
    if model is None or bg is None or len(bg) == 0 or not model.stage_predictors:
        missing.append("the fit recorded no model or no background rows: no partial dependence or contributions")
        return out
    # What the model's predictions are when not the response: "log-odds of class yes" for a classifier.
    out["scale"] = raw_scale(model.loss)
    classes = record.get("classes")
    if out["scale"] == "log-odds" and isinstance(classes, list) and len(classes) == 2:
        out["scale"] = f"log-odds of class {classes[1]}"
    out["dependence"] = _dependence(model, bg, imp, record.get("categories"))
    out["contributions"] = _contributions(model, bg)
    return out


def _dependence(model, bg: np.ndarray, importances, categories=None) -> dict:
    """Partial dependence and ICE curves over the background rows, of the most
    important features (all when the importances are unknown)."""
    from ..plotting import _dependence as curves

    p = bg.shape[1]
    order = list(range(p))
    if importances is not None:
        imp = np.nan_to_num(np.asarray(importances, dtype=float), nan=-np.inf)
        order = [int(j) for j in np.argsort(-imp, kind="stable")]
    usable = [j for j in order if np.isfinite(bg[:, j]).any()]
    idx = usable[:MAX_DEPENDENCE_FEATURES]
    if not idx:
        return {"features": [], "total": p}
    # A categorical feature's grid is its codes, then NaN (missing and unseen levels): one point each.
    levels = {j: [*c, "missing"] for j, c in enumerate(categories or []) if c is not None}
    grids, pd_values, rows, ice, _, pd_missing, _ = curves(
        model, bg, idx, [f"x{j}" for j in range(p)], "both", N_ICE, np.random.default_rng(0), levels)
    # pd_missing: the mean prediction at a missing value, for models with missing cells.
    return {"features": [{"col": j, "grid": _nums(grids[j]), "pd": _nums(pd_values[j]),
                          "ice": [_nums(c) for c in ice[j]],
                          "pd_missing": _nums([pd_missing[j]])[0] if j in pd_missing else None} for j in idx],
            "rows": [int(r) for r in rows], "n_rows": int(bg.shape[0]), "total": p}


def _contributions(model, bg: np.ndarray) -> dict:
    """The exact contributions of a few background rows: those of the lowest,
    the median and the highest prediction, against the whole background."""
    pred = model.predict(bg)
    order = np.argsort(pred, kind="stable")
    picks = sorted({int(order[0]), int(order[len(order) // 2]), int(order[-1])},
                   key=lambda r: pred[r])[:N_EXPLAINED]
    values, base = model.compute_contributions(np.ascontiguousarray(bg[picks]), bg)
    labels = {int(order[0]): "lowest prediction", int(order[len(order) // 2]): "median prediction",
              int(order[-1]): "highest prediction"}
    return {"base_value": float(base),
            "rows": [{"label": labels[r], "data": _nums(bg[r]), "values": _nums(values[k]),
                      "prediction": float(pred[r])} for k, r in enumerate(picks)]}
