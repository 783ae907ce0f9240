"""Categorical columns of ORVRegressor: which columns are categorical, and
their levels as codes that the native fit reads as one ordered feature.

A categorical column is fitted without one-hot expansion: its levels are
mapped to codes 0 .. k-1 ordered by the level's mean training target, shrunk
towards the overall mean for rare levels (as if every level had
``SMOOTHING`` more rows at the overall mean; weighted by the sample weights
when there are any), and the core then fits the codes as an ordered feature,
so a split separates levels by their effect. Levels unseen in training, and
missing levels, become NaN: they go where missing values go.

The encoding is done in three steps so that X and y are validated by
scikit-learn in between: :func:`prepare` replaces every categorical column by
the index of its level among the levels seen (NaN for a missing one),
:func:`order_levels` renumbers those indices by the target statistic once y
is known, and :func:`transform` maps new rows straight to the codes.

Imports NumPy only (pandas for DataFrames, when it is handed one): the Dask
workers encode their partitions with :func:`transform`.
"""

from __future__ import annotations

import math

import numpy as np

__all__ = ["MAX_LEVELS", "SMOOTHING", "categorical_mask", "encode", "order_levels", "prepare", "same", "transform"]

# At most this many levels per categorical column: the largest max_bins, so
# that a binned fit can give every level a bin of its own. A column with more
# distinct values than that is an identifier or a number, not a category.
MAX_LEVELS = 65535

# A level's statistic is its mean target shrunk towards the overall mean as if
# it had this many more rows at the overall mean: a level seen a few times is
# ordered near the middle instead of at an extreme set by its noise.
SMOOTHING = 10.0


def _is_frame(X) -> bool:
    return hasattr(X, "columns") and hasattr(X, "iloc") and hasattr(X, "dtypes")


def _frame_names(X):
    """The column names of a DataFrame as scikit-learn takes them (all strings), else None."""
    if not _is_frame(X):
        return None
    names = list(X.columns)
    return [str(n) for n in names] if names and all(isinstance(n, str) for n in names) else None


def _categorical_dtype(column) -> bool:
    """Whether "from_dtype" takes a DataFrame column as categorical: a pandas
    ``category`` or string dtype, or an object column holding only strings
    (and missing values)."""
    import pandas as pd

    dtype = column.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        return True
    if dtype == object:
        return pd.api.types.infer_dtype(column, skipna=True) == "string"
    return pd.api.types.is_string_dtype(dtype)


def categorical_mask(selection, X):
    """The boolean mask of X's categorical columns under ``categorical_features``
    = ``selection``, or None when no column is categorical.

    ``selection`` follows scikit-learn's convention: "from_dtype" (a DataFrame's
    ``category`` and string columns; no column of an array), None, integer
    indices, feature names (X must be a DataFrame that has them) or a boolean
    mask over the columns."""
    if selection is None:
        return None
    if isinstance(selection, str):  # "from_dtype", the one string the parameter takes
        if not _is_frame(X):
            return None
        mask = np.array([_categorical_dtype(X.iloc[:, j]) for j in range(X.shape[1])], dtype=bool)
        return mask if mask.any() else None
    n_features = _as_table(X).shape[1]
    selection = np.asarray(selection)
    if selection.ndim != 1:
        raise ValueError(f"categorical_features must be a 1-D list of indices, names or a boolean mask, "
                         f"got an array of shape {selection.shape}")
    mask = np.zeros(n_features, dtype=bool)
    if selection.size == 0:
        return None
    if selection.dtype.kind == "b":
        if selection.shape[0] != n_features:
            raise ValueError(f"categorical_features as a boolean mask must have one entry per feature: "
                             f"got {selection.shape[0]} entries for {n_features} features")
        mask = selection.copy()
    elif selection.dtype.kind in "iu":
        bad = selection[(selection < 0) | (selection >= n_features)]
        if bad.size:
            raise ValueError(f"categorical_features index {int(bad[0])} is out of range for {n_features} "
                             f"features: the indices must be in [0, {n_features - 1}]")
        mask[selection] = True
    elif selection.dtype.kind in "UO" and all(isinstance(s, str) for s in selection):
        names = _frame_names(X)
        if names is None:
            raise ValueError("categorical_features names columns, but X has no feature names: pass a DataFrame "
                             "with string column names, or give column indices")
        for s in map(str, selection):
            if s not in names:
                raise ValueError(f"categorical_features names {s!r}, which is not a column of X; "
                                 f"the columns are {', '.join(names)}")
            mask[names.index(s)] = True
    else:
        raise ValueError(f"categorical_features must be 'from_dtype', None, integer indices, feature names "
                         f"or a boolean mask; got an array of dtype {selection.dtype}")
    return mask if mask.any() else None


def _is_missing(v) -> bool:
    if v is None:
        return True
    try:
        return bool(v != v)  # NaN and NaT
    except TypeError:  # pandas' NA, neither equal nor unequal to itself
        return True


def _missing(values: np.ndarray) -> np.ndarray:
    """Where an object array holds a missing value (None, NaN, NaT, pandas' NA)."""
    try:
        import pandas as pd

        return np.asarray(pd.isna(values), dtype=bool)
    except ImportError:  # pragma: no cover - depends on the environment
        pass
    return np.fromiter((_is_missing(v) for v in values), dtype=bool, count=len(values))


def _sorted_levels(values: np.ndarray) -> np.ndarray:
    """The distinct values of a 1-D array of non-missing values in their natural
    order (by type name, then text, where the values cannot be compared)."""
    try:
        return np.unique(values)
    except TypeError:
        distinct = list(dict.fromkeys(values.tolist()))
        distinct.sort(key=lambda v: (type(v).__name__, str(v)))
        out = np.empty(len(distinct), dtype=object)
        out[:] = distinct
        return out


def _level_indices(column):
    """(levels, indices) of one column: its distinct non-missing values in their
    natural order (a ``category`` column's in the order of its categories), and
    per row the index of its value among them as float64, NaN when missing."""
    if hasattr(column, "cat"):  # a pandas category column: its own order of categories
        codes = np.asarray(column.cat.codes, dtype=np.intp)
        used = np.flatnonzero(np.bincount(codes[codes >= 0], minlength=len(column.cat.categories)))
        rank = np.full(len(column.cat.categories) + 1, np.nan)  # rank[-1]: a missing value's
        rank[used] = np.arange(used.size, dtype=np.float64)
        return np.asarray(column.cat.categories)[used], rank[codes]
    values = np.asarray(column)
    if values.dtype.kind in "biuf":
        present = ~np.isnan(values) if values.dtype.kind == "f" else np.ones(values.shape[0], dtype=bool)
    else:
        values = values.astype(object, copy=False)
        present = ~_missing(values)
    levels = _sorted_levels(values[present])
    indices = np.full(values.shape[0], np.nan)
    indices[present] = _lookup(levels, values[present])
    return levels, indices


def _lookup(levels: np.ndarray, values) -> np.ndarray:
    """Per value its index in ``levels`` as float64, NaN for a value that is none of them."""
    values = np.asarray(values)
    if values.shape[0] == 0 or levels.size == 0:
        return np.full(values.shape[0], np.nan)
    if levels.dtype.kind in "biuf" and values.dtype.kind in "biuf":
        sorter = np.argsort(levels, kind="stable")
        pos = np.minimum(np.searchsorted(levels, values, sorter=sorter), levels.size - 1)
        out = sorter[pos].astype(np.float64)
        out[levels[sorter[pos]] != values] = np.nan
        return out
    try:
        import pandas as pd
    except ImportError:  # pragma: no cover - pandas is there whenever X was a DataFrame
        pd = None
    if pd is not None:
        try:
            found = pd.Index(levels, dtype=object).get_indexer(values.astype(object, copy=False))
            return np.where(found >= 0, found, np.nan).astype(np.float64)
        except TypeError:  # an unhashable value: look the values up one by one
            pass
    index = {v: float(k) for k, v in enumerate(levels.tolist())}
    out = np.empty(values.shape[0], dtype=np.float64)
    for i, v in enumerate(values.tolist()):
        try:
            out[i] = index.get(v, math.nan)
        except TypeError:  # an unhashable value is no level
            out[i] = math.nan
    return out


def _column(X, j):
    return X.iloc[:, j] if _is_frame(X) else X[:, j]


def _with_columns(X, replaced: dict):
    """X with the given columns replaced by float64 columns: a DataFrame keeps
    its columns' names (for scikit-learn's checks), anything else becomes an
    ndarray with the other columns converted to float64."""
    if _is_frame(X):
        out = X.copy(deep=False)
        for j, values in replaced.items():
            out.isetitem(j, values)
        return out
    out = np.empty(X.shape, dtype=np.float64)
    for j in range(X.shape[1]):
        out[:, j] = replaced[j] if j in replaced else X[:, j]
    return out


def _as_table(X):
    """X as a DataFrame or a 2-D ndarray whose columns can be taken one by one."""
    if _is_frame(X):
        return X
    if not (isinstance(X, np.ndarray) and X.dtype.kind in "biuf"):
        # A list of rows mixing text and numbers keeps its numbers as numbers.
        X = np.asarray(X, dtype=object)
    if X.ndim != 2:
        raise ValueError(f"Expected a 2-D array for X, got an array of {X.ndim} dimension(s)")
    return X


def _feature_label(X, j) -> str:
    names = _frame_names(X)
    return repr(names[j]) if names is not None else str(j)


def prepare(selection, X):
    """X with each categorical column replaced by its rows' level indices (see
    :func:`order_levels`), and the levels per feature in natural order (None for
    a numeric feature); (X, None) unchanged when no column is categorical."""
    mask = categorical_mask(selection, X)
    if mask is None:
        return X, None
    X = _as_table(X)
    replaced, levels = {}, [None] * X.shape[1]
    for j in np.flatnonzero(mask):
        found, indices = _level_indices(_column(X, j))
        if found.size > MAX_LEVELS:
            raise ValueError(
                f"categorical feature {_feature_label(X, j)} has {found.size} levels, more than the {MAX_LEVELS} a "
                "categorical feature can have (the most a binned fit can keep apart): leave it out of "
                "categorical_features to fit it as a number, or group its rare levels"
            )
        levels[j], replaced[j] = found, indices
    return _with_columns(X, replaced), levels


def order_levels(x: np.ndarray, y: np.ndarray, levels, sample_weight=None):
    """(x, categories): the validated matrix ``x`` with the level indices that
    :func:`prepare` left in its categorical columns renumbered by the levels'
    shrunk mean target (see the module's docstring; ties keep the natural
    order), in place where x is writeable, and the levels per feature in code
    order (None for a numeric feature): code k of feature j is level
    ``categories[j][k]``."""
    if not x.flags.writeable:  # a DataFrame's own read-only buffer
        x = x.copy()
    w = np.ones_like(y) if sample_weight is None else np.asarray(sample_weight, dtype=np.float64)
    # The order does not depend on y's unit; y / peak keeps the sums finite.
    peak = float(np.max(np.abs(y))) if y.size else 0.0
    t = y / peak if peak > 0 and math.isfinite(peak) else y
    total = float(w.sum())
    overall = float(np.dot(w, t)) / total if total > 0 else 0.0
    categories = [None] * len(levels)
    for j, found in enumerate(levels):
        if found is None:
            continue
        column = x[:, j]
        present = ~np.isnan(column)
        index = column[present].astype(np.intp)
        weight = np.bincount(index, weights=w[present], minlength=found.size)
        sums = np.bincount(index, weights=(w * t)[present], minlength=found.size)
        statistic = (sums + SMOOTHING * overall) / (weight + SMOOTHING)
        order = np.argsort(statistic, kind="stable")
        code = np.empty(found.size, dtype=np.float64)
        code[order] = np.arange(found.size, dtype=np.float64)
        column[present] = code[index]
        x[:, j] = column
        categories[j] = found[order]
    return x, categories


def transform(X, categories):
    """X with each categorical column replaced by its codes under ``categories``
    (as :func:`order_levels` returns them): NaN for a missing value or a level
    not seen in training. X unchanged when ``categories`` is None."""
    if categories is None:
        return X
    X = _as_table(X)
    if X.shape[1] != len(categories):
        raise ValueError(f"X has {X.shape[1]} features, but the model has {len(categories)}")
    replaced = {}
    for j, found in enumerate(categories):
        if found is None:
            continue
        column = _column(X, j)
        if hasattr(column, "cat"):
            # By category, not by row: a categorical column holds few distinct values.
            per_category = _lookup(found, np.asarray(column.cat.categories))
            codes = np.asarray(column.cat.codes, dtype=np.intp)
            replaced[j] = np.where(codes >= 0, per_category[codes] if per_category.size else np.nan, np.nan)
        else:
            # A missing value matches no level: NaN.
            replaced[j] = _lookup(found, np.asarray(column))
    return _with_columns(X, replaced)


def encode(est, X):
    """X as the model of the fitted estimator ``est`` reads it: its categorical
    columns as codes, once X's column count and names are checked (before
    columns are picked by position). X unchanged without categorical features."""
    categories = getattr(est, "categories_", None)
    if categories is None:
        return X
    from sklearn.utils.validation import _check_feature_names, _check_n_features

    _check_feature_names(est, X, reset=False)
    _check_n_features(est, X, reset=False)
    return transform(X, categories)


def same(a, b) -> bool:
    """Whether two lists of categories (as :func:`order_levels` returns them) are equal."""
    if a is None or b is None:
        return a is b
    return len(a) == len(b) and all(
        (u is None and v is None) or (u is not None and v is not None and u.shape == v.shape and bool((u == v).all()))
        for u, v in zip(a, b))
