"""Matplotlib plots of an ORV model and of its fit.

Every function takes an :class:`~orv_py.ORV` model or a fitted estimator (any
object with a ``model_`` attribute, or a classifier's ``models_``, whose
``feature_names_in_`` then names the features), draws on the given ``ax`` when
one is passed, and returns the matplotlib Axes it drew on (a NumPy array of
Axes for the multi-panel plots).
The values drawn are exactly those the model's interpretation methods compute.

Requires matplotlib (``pip install "orv-py[plot]"``); works headless.
"""

from __future__ import annotations

import math
import os
from collections.abc import Sequence

import numpy as np

from . import _categorical
from ._explain import Explanation, class_model, contributions, importances
from ._losses import error_names, raw_scale
from ._orv_py import ORV

__all__ = [
    "plot_beeswarm",
    "plot_importance",
    "plot_partial_dependence",
    "plot_shape_functions",
    "plot_training_curve",
    "plot_waterfall",
]


def _pyplot():
    try:
        import matplotlib.pyplot as plt
    except ImportError as exc:  # pragma: no cover - depends on the environment
        raise ImportError('orv_py.plotting needs matplotlib: pip install "orv-py[plot]"') from exc
    return plt


# -- inputs ------------------------------------------------------------------
def _unwrap(model, target=None, any_class=False) -> tuple[ORV, Sequence[str] | None, float, str | None]:
    """(orv, names, sign, scale): the ORV inside `model`, the feature names its
    estimator saw (or None), and what is drawn, ``sign * orv``'s raw score,
    named by `scale` (None: the response). A classifier's is the model of
    class `target` (see ORVClassifier.explain; `any_class` without a target:
    its first class's model, which reads the features every class's reads)."""
    if isinstance(model, ORV):
        if target is not None:
            raise TypeError("target names a classifier's class: pass it with a fitted ORVClassifier only")
        return model, None, 1.0, raw_scale(model.loss)
    classifier = hasattr(model, "predict_proba")
    if target is not None and not classifier:
        raise TypeError("target names a classifier's class: pass it with a fitted ORVClassifier only")
    if classifier and hasattr(model, "models_"):
        if target is None and any_class:
            inner, sign, scale = model.models_[0], 1.0, None
        else:
            inner, sign, scale = class_model(model, target)
    elif hasattr(model, "model_"):
        inner, sign, scale = model.model_, 1.0, None
    elif hasattr(model, "fit") and hasattr(model, "get_params"):
        raise ValueError(f"this {type(model).__name__} is not fitted yet: call fit before plotting it")
    else:
        raise TypeError(f"expected an ORV model or a fitted estimator with a model_ attribute, "
                        f"got {type(model).__name__}")
    if not isinstance(inner, ORV):
        raise TypeError(f"{type(model).__name__}.model_ is a {type(inner).__name__}, not an ORV model")
    if scale is None:
        scale = raw_scale(inner.loss)
    names = getattr(model, "feature_names_in_", None)
    return inner, None if names is None else [str(n) for n in names], sign, scale


def _on_scale(text: str, scale) -> str:
    """A label of predictions on the model's raw scale: "prediction (log-odds)"."""
    return text if scale is None else f"{text} ({scale})"


def _encoded(model, X):
    """X as the model reads it: an estimator's categorical columns as their codes."""
    return X if X is None or isinstance(model, ORV) else _categorical.encode(model, X)


def _levels(model) -> dict:
    """Feature index -> its levels in code order, for an estimator's categorical features."""
    return {j: c for j, c in enumerate(getattr(model, "categories_", None) or []) if c is not None}


def _level_ticks(ax, levels) -> None:
    """One tick per level, named by the level (at most about 40 names, evenly spaced)."""
    step = max(1, math.ceil(len(levels) / 40))
    ticks = np.arange(0, len(levels), step)
    long = len(ticks) > 6 or any(len(str(levels[t])) > 6 for t in ticks)
    ax.set_xticks(ticks, [str(levels[t]) for t in ticks], rotation=45 if long else 0, ha="right" if long else "center")


def _n_features(orv: ORV) -> int | None:
    stages = orv.stage_predictors
    return len(stages[0].combined_grid_tensor.splits) if stages else None


def _matrix(X, orv: ORV, est_names=None) -> tuple[np.ndarray, list[str] | None]:
    """X as a C-contiguous float64 matrix, and its column names when it is a
    DataFrame (which must then be `est_names`, in order, when those are known)."""
    names = None
    if hasattr(X, "columns") and hasattr(X, "to_numpy"):
        names = [str(c) for c in X.columns]
        X = X.to_numpy(dtype=np.float64)
    x = np.asarray(X, dtype=np.float64, order="C")  # one conversion, even for a strided non-float64 array
    if x.ndim != 2:
        raise ValueError(f"X must be a 2-D matrix, got an array of {x.ndim} dimension(s)")
    p = _n_features(orv)
    if p is not None and x.shape[1] != p:
        raise ValueError(f"X has {x.shape[1]} features, but the model has {p}")
    # A DataFrame's columns in another order would be read as the wrong features.
    if names is not None and est_names is not None and names != list(est_names):
        raise ValueError(f"X's columns {names} are not the features the estimator was fitted on, "
                         f"in order: {list(est_names)}")
    return x, names


def _feature_names(p: int, given, *fallbacks) -> list[str]:
    for names in (given, *fallbacks):
        if names is not None:
            names = [str(n) for n in names]
            if len(names) != p:
                raise ValueError(f"{len(names)} feature names given for {p} features")
            return names
    return [f"x{j}" for j in range(p)]


def _feature_indices(features, names: list[str]) -> list[int]:
    if features is None:
        return list(range(len(names)))
    if isinstance(features, (str, int, np.integer)):
        features = [features]
    out = []
    for f in features:
        if isinstance(f, str):
            if f not in names:
                raise ValueError(f"unknown feature {f!r}; the features are {', '.join(names)}")
            out.append(names.index(f))
        elif isinstance(f, (int, np.integer)) and not isinstance(f, bool):
            if not 0 <= f < len(names):
                raise ValueError(f"feature index {f} out of range for {len(names)} features")
            out.append(int(f))
        else:
            raise TypeError(f"a feature is a column index or a name, got {type(f).__name__}")
    if not out:
        raise ValueError("no feature to plot")
    return out


def _panels(n: int, ax, ncols: int, rows_per_panel: int = 1, panel_size=(4.0, 3.0), sharex_pairs=False):
    """`n` panels (each `rows_per_panel` Axes high) on new or given Axes."""
    plt = _pyplot()
    if ax is not None:
        axes = np.asarray(ax, dtype=object).reshape(-1)
        if len(axes) != n * rows_per_panel:
            raise ValueError(f"ax holds {len(axes)} Axes, but this plot needs {n * rows_per_panel}")
        return axes.reshape(rows_per_panel, n) if rows_per_panel > 1 else axes
    ncols = max(1, min(ncols, n))
    nrows = math.ceil(n / ncols)
    fig, grid = plt.subplots(nrows * rows_per_panel, ncols, squeeze=False, layout="constrained",
                             figsize=(panel_size[0] * ncols, panel_size[1] * nrows * rows_per_panel))
    out = np.empty((rows_per_panel, n), dtype=object)
    for k in range(n):
        r, c = divmod(k, ncols)
        for i in range(rows_per_panel):
            out[i, k] = grid[r * rows_per_panel + i, c]
            if sharex_pairs and i > 0:
                out[i, k].sharex(out[0, k])
    for k in range(n, nrows * ncols):  # unused cells of the last row
        r, c = divmod(k, ncols)
        for i in range(rows_per_panel):
            grid[r * rows_per_panel + i, c].set_visible(False)
    return out if rows_per_panel > 1 else out[0]


# -- importance ---------------------------------------------------------------
def plot_importance(model, X=None, feature_names=None, *, gamma=None, max_features=None, ax=None, target=None):
    """Each feature's importance, largest first, as a share of the total.

    For a fitted estimator the bars are its ``feature_importances_``; X, when
    given, only names the features (a DataFrame's columns must be the
    estimator's). For a classifier, `target` (a label of ``classes_``) draws
    the importances of that class's raw score alone, measured as
    ``feature_importances_`` is (with two classes both labels give the one
    model's). For an ORV model, which keeps no importances, they are its
    combined importance over the rows of X (normally the training data),
    ``compute_combined_feature_importance(X, gamma)[0]``, divided by their sum.
    """
    plt = _pyplot()
    orv, est_names, _, scale = _unwrap(model, target, any_class=True)
    own = getattr(model, "feature_importances_", None) if not isinstance(model, ORV) else None
    df_names = None
    if own is not None:
        if gamma is not None:
            raise ValueError("gamma applies to an ORV model's importance on X; an estimator's bars are its "
                             "feature_importances_")
        if X is not None:
            _, df_names = _matrix(_encoded(model, X), orv, est_names)
        values = np.asarray(own, dtype=np.float64).reshape(-1)
        label = "feature_importances_ (share of the total)"
        if target is not None:
            values = importances(orv, model._importance_rows)
            label = f"importance for the {scale} (share of the total)"
    else:
        if X is None:
            raise TypeError("an ORV model keeps no importances: pass the rows (normally the training data) as X")
        x, df_names = _matrix(_encoded(model, X), orv, est_names)
        values = np.asarray(orv.compute_combined_feature_importance(x, gamma)[0], dtype=np.float64)
        total = values.sum()
        values = values / total if np.isfinite(total) and total > 0 else np.zeros_like(values)
        label = "importance on X (share of the total)"
    names = _feature_names(len(values), feature_names, df_names, est_names)
    # NaN sorts last; ties keep column order.
    order = np.argsort(np.where(np.isnan(values), -np.inf, -values), kind="stable")
    if max_features is not None:
        if int(max_features) < 1:  # a negative bound would silently drop the least important instead
            raise ValueError(f"max_features must be at least 1, got {max_features}")
        order = order[: int(max_features)]
    if ax is None:
        _, ax = plt.subplots(figsize=(7.0, 1.0 + 0.35 * len(order)), layout="constrained")
    pos = np.arange(len(order), dtype=float)
    ax.barh(pos, values[order], 0.7, color="tab:blue", gid="importance")
    ax.set_yticks(pos, [names[j] for j in order])
    ax.invert_yaxis()
    ax.set_xlabel(label)
    ax.set_title("Feature importance")
    return ax


# -- partial dependence -----------------------------------------------------------
def _split_values(orv: ORV, j: int) -> np.ndarray:
    values = [np.asarray(s.combined_grid_tensor.splits[j], dtype=float) for s in orv.stage_predictors]
    return np.unique(np.concatenate(values)) if values else np.empty(0)


def _step_grid(orv: ORV, column: np.ndarray, j: int, name: str) -> np.ndarray:
    """Where the first-order dependence on feature j can change inside the data's
    range: its ends and every split value of the stages between them."""
    finite = column[np.isfinite(column)]
    if finite.size == 0:
        raise ValueError(f"feature {name!r} has no finite value in X")
    lo, hi = float(finite.min()), float(finite.max())
    s = _split_values(orv, j)
    grid = np.unique(np.concatenate([[lo], s[(s > lo) & (s <= hi)], [hi]]))
    if len(grid) == 1 or np.isin(hi, s):
        # A step at the largest value (a binary or discrete feature's top level) or a
        # constant column would be drawn with no width: carry the last level a little on.
        grid = np.append(grid, hi + (0.05 * (hi - lo) if hi > lo else 0.5))
    return grid


def _dependence(orv: ORV, x: np.ndarray, idx: list[int], names: list[str], kind: str, n_ice: int, rng,
                levels=None):
    """The curves plot_partial_dependence draws, as arrays: per feature of `idx`
    its step grid, its partial dependence (kind != "individual") and its ICE
    curves (kind != "average"), of the rows `rows` drawn from X with `rng`; for
    a model with missing cells also the values at a missing (NaN) feature value.
    A categorical feature (in `levels`) gets its codes, then NaN, as its grid:
    missing and unseen levels go to the missing cell."""
    n, p = x.shape
    levels = levels or {}
    grids = {j: np.append(np.arange(len(levels[j]) - 1.0), np.nan) if j in levels
             else _step_grid(orv, x[:, j], j, names[j]) for j in idx}
    stages = orv.stage_predictors
    missing = bool(stages) and bool(stages[0].combined_grid_tensor.missing_counts)
    # The stages' sums leave out the base score a fit of another loss than
    # the squared error starts from (0 for the squared error): the curves are
    # of the model's own prediction.
    base = orv.base_score
    pd_values, pd_missing, ice_missing = {}, {}, {}
    if kind != "individual":
        # One call computes every feature's dependence; shorter grids are padded,
        # and a last row of NaN gives the value at a missing feature value.
        longest = max(len(g) for g in grids.values())
        values_x = np.zeros((longest + missing, p))
        for j, g in grids.items():
            values_x[:longest, j] = np.concatenate([g, np.full(longest - len(g), g[-1])])
        if missing:
            values_x[-1] = np.nan
        result = orv.compute_first_order_partial_dependence_functions(values_x, x)
        for j, g in grids.items():
            pd_values[j] = result[j][1][: len(g)].sum(axis=1) + base
            if missing:
                pd_missing[j] = result[j][1][-1].sum() + base
    rows = np.sort(rng.choice(n, size=min(n_ice, n), replace=False)) if kind != "average" else None
    ice = {} if rows is None else {j: orv.compute_ice_curves(x[rows], j, grids[j], x).sum(axis=2) + base for j in idx}
    if rows is not None and missing:
        ice_missing = {j: orv.compute_ice_curves(x[rows], j, np.array([np.nan]), x).sum(axis=2)[:, 0] + base
                       for j in idx}
    return grids, pd_values, rows, ice, missing, pd_missing, ice_missing


def plot_partial_dependence(model, X, features=None, *, kind="average", feature_names=None, n_ice=50,
                            random_state=0, rug=True, ncols=3, ax=None, target=None):
    """First-order partial dependence of the model on each of `features`, one panel each.

    kind="average" draws the partial dependence (the sum over stages of
    ``compute_first_order_partial_dependence_functions`` over the rows of X);
    "individual" draws the ICE curves (``compute_ice_curves``, summed over
    stages) of up to `n_ice` rows of X drawn with `random_state`; "both" draws
    both. The model is a step function of each feature, so the curves are drawn
    as steps through every split value of the stages within the data's range
    (a step at the largest value is carried a little past it, so its level shows).
    A categorical feature of an estimator is drawn per level instead: a point
    per level, in code order, named by the level, and one for a missing (or
    unseen) level. `features` are column indices or names (default: all); a rug
    shows a numeric feature's values in the data (at most 1000 of them). The
    panels share one prediction scale, so that their heights compare the
    features' effects. A model fitted with missing values also shows its value
    at a missing (NaN) value of a numeric feature: a point right of the curve,
    labelled "missing". A model whose raw score is not the response is drawn
    on that raw scale, and its axis says so: the log-odds for a classifier, the
    log of the mean for a Poisson or gamma fit. A classifier's curves are those
    of the raw score of class `target` (a label of ``classes_``, as for
    ``ORVClassifier.explain``: by default ``classes_[1]``'s log-odds with two
    classes; required with more, whose class's softmax logit is drawn).
    """
    plt = _pyplot()
    if kind not in ("average", "individual", "both"):
        raise ValueError(f"kind must be 'average', 'individual' or 'both', got {kind!r}")
    if kind != "average" and int(n_ice) < 1:
        raise ValueError(f"n_ice must be at least 1 to draw ICE curves, got {n_ice}")
    orv, est_names, sign, scale = _unwrap(model, target)
    if sign < 0:
        orv = ORV.mean_of([orv], scale=sign)  # classes_[0]'s log-odds: the model's, negated
    x, df_names = _matrix(_encoded(model, X), orv, est_names)
    n, p = x.shape
    if n == 0:
        raise ValueError("X has no rows")
    names = _feature_names(p, feature_names, df_names, est_names)
    idx = _feature_indices(features, names)
    rng = np.random.default_rng(random_state)
    levels = {j: [*c, "missing"] for j, c in _levels(model).items()}
    grids, pd_values, rows, ice_curves, missing, pd_missing, ice_missing = _dependence(
        orv, x, idx, names, kind, int(n_ice), rng, levels)

    axes = _panels(len(idx), ax, ncols)
    for a, j in zip(axes, idx):
        g = grids[j]
        # A numeric feature's curves are steps; a categorical one's, a point per level.
        style = dict(drawstyle="steps-post") if j not in levels else dict(marker="o", markersize=3)
        at = g if j not in levels else np.arange(len(g), dtype=float)
        if rows is not None:
            for r, curve in enumerate(ice_curves[j]):
                a.plot(at, curve, color="tab:blue", alpha=0.25, linewidth=0.8,
                       label="individual rows (ICE)" if r == 0 else "_nolegend_", gid="ice", **style)
        if j in pd_values:
            pd_style = style if j not in levels else dict(marker="D", markersize=7, linestyle="none")
            a.plot(at, pd_values[j], color="tab:orange" if rows is not None else "tab:blue",
                   linewidth=2.0, label="average (partial dependence)", gid="pd", **pd_style)
        if missing and j not in levels:  # a categorical feature's missing cell is its last point
            # The missing cell has no place on the axis: drawn just right of the curve.
            spot = g[-1] + 0.1 * (g[-1] - g[0] if g[-1] > g[0] else 1.0)
            if j in ice_missing:
                a.plot(np.full(len(ice_missing[j]), spot), ice_missing[j], "o", color="tab:blue", alpha=0.25,
                       markersize=3, gid="ice_missing", label="_nolegend_")
            if j in pd_missing:
                a.plot([spot], [pd_missing[j]], "D", color="tab:orange" if rows is not None else "tab:blue",
                       gid="pd_missing", label="missing (NaN)")
            a.annotate("missing", (spot, 0.0), xycoords=("data", "axes fraction"), ha="center", va="bottom",
                       fontsize="small")
        if j in levels:
            _level_ticks(a, levels[j])
        elif rug:
            col = x[:, j][np.isfinite(x[:, j])]
            if col.size > 1000:
                col = rng.choice(col, size=1000, replace=False)
            a.plot(col, np.zeros_like(col), "|", color="black", alpha=0.3, markersize=8,
                   transform=a.get_xaxis_transform(), gid="rug", label="_nolegend_")
        a.set_xlabel(names[j])
        label = _on_scale("mean prediction" if kind == "average" else "prediction", scale)
        # A panel is 3 inches high: a class's logit goes on a line of its own.
        a.set_ylabel(label.replace(" (", "\n(", 1) if len(label) > 34 else label)
        a.set_title(names[j])
    # One scale for every panel: a flat feature looks flat beside a strong one.
    drawn = [pd_values[j] for j in idx if j in pd_values] + [c for j in idx for c in ice_curves.get(j, [])]
    drawn += [np.atleast_1d(v) for k, v in [*pd_missing.items(), *ice_missing.items()] if k not in levels]
    drawn = np.concatenate([np.ravel(d) for d in drawn])
    drawn = drawn[np.isfinite(drawn)]
    if drawn.size:
        lo, hi = float(drawn.min()), float(drawn.max())
        pad = 0.05 * (hi - lo) if hi > lo else max(abs(hi), 1.0) * 0.05
        for a in axes:
            a.set_ylim(lo - pad, hi + pad)
    if kind == "both":
        axes[0].legend(loc="best")
    return axes


# -- shape functions -----------------------------------------------------------------
_STAGE_END = 0.7  # where the stages' colours end on plasma: its paler rest is hard to see on white


def _edges(splits: np.ndarray, lo: float, hi: float) -> np.ndarray:
    return np.concatenate([[lo], splits, [hi]])


def plot_shape_functions(model, features=None, *, X=None, feature_names=None, stages=None, ncols=4, ax=None,
                         target=None):
    """The per-feature step functions of the stages' combined grid tensors.

    Each stage (one per epoch) predicts the difference of two products over
    the features: a positive half with the factor b*exp(d) of every feature
    and a negative half with b*exp(-d). For every feature the top panel draws
    the backbone b, the factor both halves share, and the bottom panel the
    tilt d, how far the feature moves the prediction between the halves; both
    are constant on the feature's intervals. One line per stage, coloured by
    the epoch that added it from dark (the first) to light (the last), as the
    colour bar says (for an estimator's average of fold models, the epoch
    within its fold's model). The outer intervals reach to infinity; they are drawn to the range
    of X when given, else a little past the outermost split. Returns an array
    of Axes of shape (2, n_features).

    A classifier's stages are those of the raw score of class `target` (as for
    :func:`plot_partial_dependence`), which each panel's title names. With
    two classes, ``classes_[0]``'s log-odds are the model's negated: each
    stage with its halves swapped, the same backbones with the tilts negated.
    """
    plt = _pyplot()
    orv, est_names, sign, scale = _unwrap(model, target)
    all_stages = orv.stage_predictors
    if not all_stages:
        raise ValueError("the model has no stages to draw")
    p = len(all_stages[0].combined_grid_tensor.splits)
    df_names = None
    x = None
    if X is not None:
        x, df_names = _matrix(_encoded(model, X), orv, est_names)
    names = _feature_names(p, feature_names, df_names, est_names)
    idx = _feature_indices(features, names)
    chosen = list(range(len(all_stages))) if stages is None else [int(s) for s in np.atleast_1d(stages)]
    for s in chosen:
        if not 0 <= s < len(all_stages):
            raise ValueError(f"stage {s} out of range for {len(all_stages)} stages")
    tensors = {s: all_stages[s].combined_grid_tensor for s in chosen}
    # The colour is the epoch that added the stage.
    epochs = _stage_epochs(model, len(all_stages))
    cmap = plt.get_cmap("plasma")
    top_epoch = int(epochs.max())
    span = max(top_epoch - 1, 1)
    colors = [cmap(_STAGE_END * (epochs[s] - 1) / span) for s in chosen]

    axes = _panels(len(idx), ax, ncols, rows_per_panel=2, panel_size=(3.6, 2.4), sharex_pairs=True)
    for k, j in enumerate(idx):
        all_splits = np.concatenate([np.asarray(t.splits[j], dtype=float) for t in tensors.values()])
        lo_v, hi_v = [], []
        if all_splits.size:
            lo_v.append(all_splits.min())
            hi_v.append(all_splits.max())
        if x is not None and np.isfinite(x[:, j]).any():
            lo_v.append(np.nanmin(np.where(np.isfinite(x[:, j]), x[:, j], np.nan)))
            hi_v.append(np.nanmax(np.where(np.isfinite(x[:, j]), x[:, j], np.nan)))
        lo, hi = (min(lo_v), max(hi_v)) if lo_v else (-1.0, 1.0)
        pad = 0.05 * (hi - lo) if hi > lo else 0.5
        lo, hi = lo - pad, hi + pad
        top, bottom = axes[0, k], axes[1, k]
        for i, (s, t) in enumerate(tensors.items()):
            color = colors[i]
            edges = _edges(np.asarray(t.splits[j], dtype=float), lo, hi)
            label = f"stage {s}"
            top.stairs(np.asarray(t.backbone_values[j], dtype=float), edges, baseline=None, color=color,
                       label=label, gid=f"backbone:{s}")
            bottom.stairs(sign * np.asarray(t.tilt_values[j], dtype=float), edges, baseline=None, color=color,
                          label=label, gid=f"tilt:{s}")
        b_all = np.concatenate([np.asarray(t.backbone_values[j], dtype=float) for t in tensors.values()])
        b_all = b_all[np.isfinite(b_all)]
        # Backbones multiply: a log axis reads best once they span decades.
        if b_all.size and b_all.min() > 0 and b_all.max() / b_all.min() > 20:
            top.set_yscale("log")
        top.set_title(names[j] if not hasattr(model, "classes_") else f"{names[j]} ({scale})")
        top.set_ylabel("backbone b\n(factor of both halves)")
        bottom.set_ylabel("tilt d\n(+ half ×eᵈ, − half ×e⁻ᵈ)")
        bottom.set_xlabel(names[j])
        top.set_xlim(lo, hi)
        if j in _levels(model):
            _level_ticks(bottom, _levels(model)[j])
    if top_epoch > 1:
        from matplotlib.cm import ScalarMappable
        from matplotlib.colors import Normalize

        # Epochs from 1, as the fit's progress lines count them.
        scale = ScalarMappable(norm=Normalize(1, span / _STAGE_END + 1), cmap=cmap)
        bar = axes[0, 0].figure.colorbar(scale, ax=list(np.ravel(axes)), fraction=0.03, pad=0.01)
        shown = sorted({1, top_epoch} | {int(epochs[s]) for s in chosen})
        bar.set_ticks(shown if len(shown) <= 12 else [1, top_epoch])
        bar.ax.set_ylim(1, top_epoch)
        folded = len(epochs) > top_epoch
        bar.set_label("epoch that added the stage" + (" (in its fold's model)" if folded else ""))
    return axes


def _stage_epochs(model, n_stages: int) -> np.ndarray:
    """The epoch (from 1) that added each stage: the stage's position, or for
    an estimator's average of fold models (their stages one after the other)
    its position within its fold's model."""
    best = getattr(model, "best_epoch_", None)
    if best is not None and np.ndim(best) == 1 and int(np.sum(np.asarray(best) + 1)) == n_stages:
        return np.concatenate([np.arange(1, int(b) + 2) for b in best])
    return np.arange(1, n_stages + 1)


# -- training curve -------------------------------------------------------------------
def plot_training_curve(source=None, *, train_error=None, validation_error=None, best_epoch=None, run=None,
                        ax=None):
    """Training error (and validation error where recorded) per epoch.

    `source` is one of:

    - a fitted estimator: its ``train_score_`` and ``validation_score_`` (and,
      when early stopping chose it, ``best_epoch_``, marked by a vertical line);
      one curve per fold for an estimator fitted with ``n_folds``;
    - a run database (a path or an open :class:`orv_py.rundb.RunDatabase`; `run`
      selects the run, default the latest): the model's training MSE after each
      epoch as the database records it (all but the last epoch, whose error the
      database does not hold) and the test error where recorded (a fit of
      another loss records its trees' working response there, and the mean loss
      on its evaluation set: the axis says so);
    - None, with the errors given as `train_error` and `validation_error`
      (sequences indexed by epoch).

    Epochs are numbered from 1, as the fit's progress lines count them; the
    kept epoch (``best_epoch``, 0-based like ``best_epoch_``) is marked by a
    dotted line at its number.
    """
    plt = _pyplot()
    epochs_train = epochs_val = None
    errors = error_names(None)
    if source is not None:
        if train_error is not None or validation_error is not None:
            raise TypeError("give either a source or explicit train_error/validation_error, not both")
        if isinstance(source, ORV):
            raise TypeError("an ORV model keeps no training history: pass the fitted estimator, a run "
                            "database (fit with visualdb=...) or the errors as arrays")
        if hasattr(source, "train_score_"):
            train_error = source.train_score_
            validation_error = getattr(source, "validation_score_", None)
            # A classifier's scores are log-losses (multinomial past two classes); a regressor's are of its loss.
            classifier_loss = None
            if hasattr(source, "classes_"):
                classifier_loss = "log_loss" if len(source.classes_) == 2 else "softmax"
            errors = error_names(getattr(source, "loss", classifier_loss))
            # Without a validation set the kept epoch is just the last one: no choice to mark.
            if best_epoch is None and validation_error is not None and len(validation_error):
                best_epoch = getattr(source, "best_epoch_", None)
        elif isinstance(source, (str, os.PathLike)) or type(source).__name__ == "RunDatabase":
            from .rundb import RunDatabase

            db = RunDatabase(source) if isinstance(source, (str, os.PathLike)) else source
            try:
                table = db.epochs(run)
                errors = error_names(db.params(run).get("loss"), runs_only=True)
            finally:
                if db is not source:
                    db.close()
            keep = np.isfinite(table["train_error"].to_numpy())
            epochs_train = table["epoch"].to_numpy()[keep]
            train_error = table["train_error"].to_numpy()[keep]
            test = table["test_error"].to_numpy()
            if np.isfinite(test).any():
                epochs_val = table["epoch"].to_numpy()[np.isfinite(test)]
                validation_error = test[np.isfinite(test)]
        elif hasattr(source, "fit") and hasattr(source, "get_params"):
            raise ValueError(f"this {type(source).__name__} is not fitted yet: call fit before plotting it")
        else:
            raise TypeError(f"cannot read a training curve from a {type(source).__name__}")
    if train_error is None:
        raise TypeError("no training errors: pass a fitted estimator, a run database or train_error")
    # An estimator fitted with n_folds has one curve (and best epoch) per fold.
    folded = isinstance(train_error, list) and len(train_error) > 0 and all(np.ndim(t) == 1 for t in train_error)
    trains = list(train_error) if folded else [train_error]
    vals = [None] * len(trains) if validation_error is None else (
        list(validation_error) if folded else [validation_error])
    bests = [None] * len(trains) if best_epoch is None else list(np.reshape(best_epoch, -1))
    own_axes = ax is None
    if own_axes:
        _, ax = plt.subplots(figsize=(7.5 if folded else 6.0, 4.0), layout="constrained")
    # Epochs count from 1, as the fit's progress lines do.
    for k, (train, val, best) in enumerate(zip(trains, vals, bests)):
        train = np.asarray(train, dtype=float).reshape(-1)
        val = None if val is None else np.asarray(val, dtype=float).reshape(-1)
        ex = np.arange(1, len(train) + 1) if epochs_train is None else np.asarray(epochs_train) + 1
        # Folds: the colour tells the fold, the line style the curve; the legend says both once.
        line = ax.plot(ex, train, marker="o", markersize=3 if folded else 6, label="_nolegend_" if folded else
                       "training", gid="train")[0]
        if val is not None and val.size:
            vx = np.arange(1, len(val) + 1) if epochs_val is None else np.asarray(epochs_val) + 1
            style = dict(color=line.get_color(), markersize=3) if folded else {}
            ax.plot(vx, val, marker="s", linestyle="--", label="_nolegend_" if folded else "validation",
                    gid="validation", **style)
        if best is not None:
            kept = int(best) + 1
            ax.axvline(kept, color=line.get_color() if folded else "grey", linestyle=":", gid="kept",
                       label="_nolegend_" if folded else f"kept epoch ({kept})")
    if folded:
        from matplotlib.lines import Line2D

        handles = [Line2D([], [], color="black", marker="o", label="training error"),
                   Line2D([], [], color="black", marker="s", linestyle="--", label="validation error (its fold)")]
        if any(b is not None for b in bests):
            handles.append(Line2D([], [], color="black", linestyle=":", label="epoch kept"))
        colors = [ln.get_color() for ln in ax.get_lines() if ln.get_gid() == "train"]
        handles += [Line2D([], [], color=c, linewidth=6, label=f"fold {k + 1}") for k, c in enumerate(colors)]
    ax.set_xlabel("epoch")
    ax.set_ylabel(errors["title"].replace("; ", "\n"))
    ax.set_title("Training curve" + (f" of {len(trains)} folds' models" if folded else ""))
    ax.xaxis.get_major_locator().set_params(integer=True)
    if folded and own_axes:
        # The folds' curves fill the axes: their long legend goes beside them, not over them.
        ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.02, 1.0), fontsize="small")
    elif folded:
        ax.legend(handles=handles, loc="best", fontsize="small")
    else:
        ax.legend(loc="best")
    return ax



# -- contributions -------------------------------------------------------------
def _explanation(model, X, background, feature_names, target=None) -> Explanation:
    """An Explanation given as such, or computed for X: by the estimator's
    explain (its kept background by default; a classifier's of class
    `target`) or by an ORV model's compute_contributions (background rows
    required)."""
    if target is not None and not hasattr(model, "predict_proba"):
        raise TypeError("target names a classifier's class: pass it with a fitted ORVClassifier only")
    if isinstance(model, Explanation):
        if X is not None or background is not None:
            raise TypeError("an Explanation is plotted as it is: pass no X or background with it")
        exp = model
        if feature_names is not None:
            exp = Explanation(exp.values, exp.base_value, exp.data, _feature_names(exp.values.shape[1], feature_names),
                              exp.categories, exp.scale)
        return exp
    if X is None:
        raise TypeError("pass the rows to explain as X (or an Explanation in place of the model)")
    orv, est_names, _, _ = _unwrap(model, any_class=True)
    x, df_names = _matrix(_encoded(model, X), orv, est_names)
    if hasattr(model, "explain"):
        exp = model.explain(X, background) if target is None else model.explain(X, background, target=target)
        return Explanation(exp.values, exp.base_value, exp.data,
                           _feature_names(x.shape[1], feature_names, df_names, exp.feature_names), exp.categories,
                           exp.scale)
    values, base = contributions(orv, x, background, getattr(model, "background_", None))
    return Explanation(values, base, x, _feature_names(x.shape[1], feature_names, df_names, est_names),
                       scale=raw_scale(orv.loss))


def plot_waterfall(model, x=None, background=None, *, row=0, feature_names=None, max_features=10, ax=None,
                   target=None):
    """How one row's prediction is built from the mean prediction, feature by feature.

    Bars, largest contribution on top, each starting where the one below it
    ends: from the base value (the mean prediction over the background) to the
    row's prediction. The features beyond `max_features` share one bar.

    `model` is an ORV model or a fitted estimator (then `x` holds the rows and
    row `row` is drawn; `background` as for ``ORVRegressor.explain``, required
    for an ORV model), or an :class:`~orv_py.Explanation` (``estimator.explain(X)``),
    whose row `row` is drawn. `target`: the class whose raw score a
    classifier's contributions build (as for ``ORVClassifier.explain``;
    required with more than two classes).
    """
    plt = _pyplot()
    exp = _explanation(model, x, background, feature_names, target)
    if not 0 <= row < len(exp):
        raise ValueError(f"row {row} out of range for {len(exp)} explained rows")
    if int(max_features) < 1:
        raise ValueError(f"max_features must be at least 1, got {max_features}")
    phi = exp.values[row]
    order = np.argsort(-np.abs(phi), kind="stable")
    shown = order[: int(max_features)]
    widths = list(phi[shown])
    labels = [f"{exp.feature_names[j]} = {exp.value_text(row, j)}" for j in shown]
    if len(order) > len(shown):
        widths.append(float(phi[order[len(shown):]].sum()))
        labels.append(f"{len(order) - len(shown)} other features")
    # Drawn bottom-up: the last bar starts at the base value, the top bar ends at the prediction.
    widths, labels = widths[::-1], labels[::-1]
    lefts = exp.base_value + np.concatenate([[0.0], np.cumsum(widths)[:-1]])
    if ax is None:
        _, ax = plt.subplots(figsize=(7.0, 1.2 + 0.4 * len(widths)), layout="constrained")
    colors = ["tab:red" if w >= 0 else "tab:blue" for w in widths]
    pos = np.arange(len(widths), dtype=float)
    ax.barh(pos, widths, left=lefts, color=colors, gid="contributions")
    for k, w in enumerate(widths):
        ax.annotate(f"{w:+.3g}", (lefts[k] + w, pos[k]), xytext=(3 if w >= 0 else -3, 0),
                    textcoords="offset points", ha="left" if w >= 0 else "right", va="center", fontsize=8)
    prediction = exp.base_value + float(phi.sum())
    ax.axvline(exp.base_value, color="grey", linestyle=":", gid="base_value",
               label=f"mean prediction {exp.base_value:.4g}")
    ax.axvline(prediction, color="black", linestyle="--", gid="prediction", label=f"this prediction {prediction:.4g}")
    ax.set_yticks(pos, labels)
    ax.set_xlabel(_on_scale("prediction", exp.scale))
    ax.set_title("Contributions to one prediction")
    ax.legend(loc="best", fontsize=8)
    return ax


def plot_beeswarm(model, X=None, background=None, *, feature_names=None, max_features=20, ax=None, seed=0,
                  target=None):
    """Contributions of every feature over many rows, one row of dots per feature.

    Features are sorted by their mean absolute contribution (largest on top);
    a dot's horizontal position is its row's contribution, its colour the
    feature's value in that row (by rank within the rows: blue low, red high),
    and it is spread vertically where dots crowd. Arguments as for
    :func:`plot_waterfall`, with every row of X (or of the Explanation) drawn.
    """
    plt = _pyplot()
    exp = _explanation(model, X, background, feature_names, target)
    if int(max_features) < 1:
        raise ValueError(f"max_features must be at least 1, got {max_features}")
    n, p = exp.values.shape
    mean_abs = np.abs(exp.values).mean(axis=0) if n else np.zeros(p)
    order = np.argsort(-mean_abs, kind="stable")[: int(max_features)]
    if ax is None:
        _, ax = plt.subplots(figsize=(7.0, 1.2 + 0.45 * len(order)), layout="constrained")
    rng = np.random.default_rng(seed)
    cmap = plt.get_cmap("coolwarm")
    for k, j in enumerate(order):
        phi = exp.values[:, j]
        column = exp.data[:, j]
        # Colour by rank, so one extreme value does not wash out the others.
        ranks = np.argsort(np.argsort(column, kind="stable"), kind="stable")
        shade = ranks / max(n - 1, 1)
        # Vertical spread grows with the local density of the dots.
        if n > 1 and np.ptp(phi) > 0:
            bins = np.clip(((phi - phi.min()) / np.ptp(phi) * 50).astype(int), 0, 49)
            density = np.bincount(bins, minlength=50)[bins] / n
        else:
            density = np.ones(n)
        jitter = rng.uniform(-1.0, 1.0, n) * np.minimum(0.4, 2.0 * density)
        ax.scatter(phi, np.full(n, float(k)) + jitter, c=cmap(shade), s=10, gid=f"feature:{exp.feature_names[j]}")
    ax.axvline(0.0, color="grey", linewidth=0.8)
    ax.set_yticks(np.arange(len(order), dtype=float), [exp.feature_names[j] for j in order])
    ax.invert_yaxis()
    ax.set_xlabel(_on_scale("contribution to the prediction", exp.scale))
    ax.set_title("Contributions per feature (colour: feature value, low to high)")
    return ax
