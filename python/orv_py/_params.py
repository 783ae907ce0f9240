"""The estimator's parameters as the native parameter table declares them.

ORVRegressor mirrors every row of ``_orv_py._FIT_PARAMETERS`` that has an
"estimator" entry (same name; the estimator's own range and default) and
passes the other rows at ORV.fit's defaults. Its defaults, constraints,
docstring lines and the keyword arguments of its native fit come from here.
"""

from __future__ import annotations

import math
import os
import textwrap
from numbers import Integral, Real

from sklearn.utils._param_validation import Interval, StrOptions

from ._orv_py import _FIT_PARAMETERS

NATIVE = {e["name"]: e for e in _FIT_PARAMETERS if not e["keyword_only"]}
MIRRORED = [name for name, e in NATIVE.items() if e["estimator"] is not None]


def default(name):
    """The estimator's default of a mirrored parameter, from the table."""
    return NATIVE[name]["estimator"]["default"]


def native_verbosity(verbose):
    """The native console level for ``verbose``: 0 and 1 keep it off (1 prints
    the estimator's progress lines), 2 shows info lines, 3 debug, 4 and more trace."""
    return 0 if verbose < 2 else min(int(verbose) - 1, 3)


def fit_params(est, seed: int) -> dict:
    """The keyword arguments of ORV.fit for the estimator's parameters."""
    params = {}
    for name in MIRRORED:
        if name == "epochs":
            continue  # positional, and the estimator's maximum
        value = getattr(est, name)
        kind = NATIVE[name]["kind"]
        if kind == "count":
            value = int(value)
        elif kind == "real":
            value = float(value)
        elif kind == "flag":
            value = bool(value)
        elif kind == "optional path":
            value = None if value is None else os.fspath(value)
        params[name] = value
    params["seed"] = seed
    params["verbosity"] = native_verbosity(est.verbose)
    # The native fit's one pass over x refuses infinity too; fit() does not scan X.
    params["finite_x"] = True
    # NaN in X is a missing value with a cell of its own per feature.
    params["allow_missing"] = True
    # Columns are sampled per tree, as in other boosting libraries; the native
    # per-step rule (ORV.fit's colsample_bytree) stays at its default.
    if est.colsample_bytree < 1.0:
        params["tree_feature_fraction"] = float(est.colsample_bytree)
    return params


def constraint(entry):
    """The scikit-learn constraint of a table range."""
    r = entry["estimator"]["range"]
    if r["shape"] == "numeric":
        integral = entry["kind"] == "count"
        low = None if math.isinf(r["low"]) else (int(r["low"]) if integral else r["low"])
        high = None if math.isinf(r["high"]) else (int(r["high"]) if integral else r["high"])
        # An unbounded end is open for scikit-learn: an integer or a finite float never reaches it.
        closed = r["closed"]
        if low is None and closed in ("both", "left"):
            closed = "right" if closed == "both" else "neither"
        if high is None and closed in ("both", "right"):
            closed = "left" if closed == "both" else "neither"
        return [Interval(Integral if integral else Real, low, high, closed=closed)]
    if r["shape"] == "options":
        return [StrOptions(set(entry["options"]))]
    if r["shape"] == "boolean":
        return ["boolean"]
    if r["shape"] == "path":
        return [str, os.PathLike, None]
    raise AssertionError(f"no estimator constraint for {entry['name']}")


def _range_text(entry):
    r = entry["estimator"]["range"]
    kind = entry["type"]
    if r["shape"] != "numeric":
        return "str or path-like" if r["shape"] == "path" else kind
    low, high = r["low"], r["high"]
    fmt = (lambda v: str(int(v))) if entry["kind"] == "count" else repr
    if math.isinf(high):
        return f"{kind} {'>=' if r['closed'] in ('both', 'left') else '>'} {fmt(low)}"
    left = "[" if r["closed"] in ("both", "left") else "("
    right = "]" if r["closed"] in ("both", "right") else ")"
    return f"{kind} in {left}{fmt(low)}, {fmt(high)}{right}"


def mirrored_docs(notes, defaults=None):
    """The numpydoc entries of the mirrored parameters: the table's line, then the estimator's note.
    ``defaults`` maps a parameter to an estimator's own default, shown instead of the table's."""
    out = []
    for name in MIRRORED:
        entry = NATIVE[name]
        default = (defaults or {}).get(name, entry["estimator"]["default"])
        shown = f'"{default}"' if isinstance(default, str) else repr(default)
        text = entry["doc"] + (" " + notes[name] if name in notes else "")
        out.append(f"    {name} : {_range_text(entry)}, default={shown}\n" +
                   textwrap.fill(text, 79, initial_indent=" " * 8, subsequent_indent=" " * 8) + "\n")
    return "".join(out)
