"""Categorical columns of ORVRegressor: which columns count, how their levels
become codes ordered by the target, and that every layer (predict, explain,
the plots, pickling, warm start) reads the levels by name."""

import pickle

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from orv_py import ORVRegressor, _categorical  # noqa: E402

# A level's effect on the target, not monotone in the level names' order.
EFFECTS = {"red": 2.0, "green": -1.0, "blue": 0.5, "cyan": -2.0, "magenta": 1.0, "yellow": 0.0}


def _frame(n=400, seed=0):
    rng = np.random.default_rng(seed)
    colour = rng.choice(list(EFFECTS), size=n)
    size = rng.uniform(-1, 1, size=n)
    y = np.array([EFFECTS[c] for c in colour]) + np.sin(3 * size) + 0.1 * rng.normal(size=n)
    frame = pd.DataFrame({"colour": pd.Categorical(colour), "size": size})
    return frame, y


def _small(**kw):
    return ORVRegressor(**{**dict(epochs=10, n_trees=4, random_state=0), **kw})


# -- which columns are categorical ---------------------------------------------------
MIXED = pd.DataFrame({
    "cat": pd.Categorical(["a", "b", "a"]),
    "text": ["x", None, "y"],
    "string": pd.array(["u", "v", pd.NA], dtype="string"),
    "object_numbers": pd.Series([1.0, 2.0, 3.0], dtype=object),
    "number": [1.0, 2.0, 3.0],
})


@pytest.mark.parametrize("selection,X,want", [
    ("from_dtype", MIXED, [True, True, True, False, False]),
    ("from_dtype", MIXED.to_numpy(), None),  # an array has no dtype per column
    ("from_dtype", MIXED[["number"]], None),
    (None, MIXED, None),
    ([4, 0], MIXED, [True, False, False, False, True]),
    (np.array([3]), MIXED, [False, False, False, True, False]),
    (["number", "cat"], MIXED, [True, False, False, False, True]),
    ([False, True, False, False, False], MIXED, [False, True, False, False, False]),
    ([], MIXED, None),
    ([1], np.zeros((2, 3)), [False, True, False]),
])
def test_categorical_features_follow_scikit_learns_conventions(selection, X, want):
    mask = _categorical.categorical_mask(selection, X)
    assert (mask is None) if want is None else mask.tolist() == want


@pytest.mark.parametrize("selection,X,match", [
    ([5], MIXED, r"index 5 is out of range for 5 features"),
    ([-1], MIXED, r"index -1 is out of range"),
    (["nope"], MIXED, r"names 'nope', which is not a column"),
    (["a"], np.zeros((2, 3)), r"X has no feature names"),
    ([True, False], MIXED, r"one entry per feature: got 2 entries for 5 features"),
    ([1.5], MIXED, r"must be 'from_dtype', None, integer indices"),
    ([[0, 1]], MIXED, r"1-D list"),
])
def test_a_bad_categorical_features_is_a_value_error_saying_why(selection, X, match):
    with pytest.raises(ValueError, match=match):
        _categorical.categorical_mask(selection, X)


def test_a_column_with_more_levels_than_the_limit_is_refused():
    many = np.arange(_categorical.MAX_LEVELS + 1, dtype=np.float64)[:, None]
    _categorical.prepare([0], many[:-1])  # the limit itself is fine
    with pytest.raises(ValueError, match=r"categorical feature 0 has 65536 levels, more than the 65535"):
        _categorical.prepare([0], many)


# -- the codes -------------------------------------------------------------------------
def test_levels_are_coded_by_their_shrunk_mean_target():
    # "rare" has the highest raw mean, but one row: shrunk towards the
    # overall mean it lands between the two frequent levels.
    colour = np.array(["low"] * 100 + ["high"] * 100 + ["rare"])
    y = np.concatenate([np.zeros(100), np.full(100, 10.0), [20.0]])
    x, levels = _categorical.prepare([0], colour[:, None])
    x = x.astype(np.float64)
    x, categories = _categorical.order_levels(x, y, levels)
    assert categories[0].tolist() == ["low", "rare", "high"]
    np.testing.assert_array_equal(x[[0, 100, 200], 0], [0.0, 2.0, 1.0])
    # The order does not depend on the unit of y, and a rescaled y of any size stays finite.
    for scale in (1e-300, 1e300):
        x2, levels2 = _categorical.prepare([0], colour[:, None])
        assert _categorical.order_levels(x2.astype(np.float64), y * scale, levels2)[1][0].tolist() == \
            ["low", "rare", "high"]


def test_missing_and_unseen_levels_become_nan_codes_and_absent_categories_no_level():
    column = pd.Categorical(["b", "a", None, "b"], categories=["a", "b", "never"])
    x, levels = _categorical.prepare("from_dtype", pd.DataFrame({"c": column}))
    assert levels[0].tolist() == ["a", "b"]  # a category no row has is no level
    np.testing.assert_array_equal(x["c"].to_numpy(), [1.0, 0.0, np.nan, 1.0])
    categories = [np.array(["b", "a"], dtype=object)]
    for new in (pd.DataFrame({"c": pd.Categorical(["a", "zzz", None])}),
                pd.DataFrame({"c": ["a", "zzz", None]}),
                np.array([["a"], ["zzz"], [None]], dtype=object)):
        got = _categorical.transform(new, categories)
        np.testing.assert_array_equal(np.asarray(got, dtype=np.float64)[:, 0], [1.0, np.nan, np.nan])


# -- the estimator -----------------------------------------------------------------------
def test_every_form_of_a_categorical_column_fits_the_same_model():
    frame, y = _frame()
    text = frame.assign(colour=frame["colour"].astype(str))
    reference = _small().fit(frame, y)
    assert reference.is_categorical_.tolist() == [True, False]
    # Coded by effect: cyan (-2) first, red (+2) last.
    assert reference.categories_[0].tolist() == ["cyan", "green", "yellow", "blue", "magenta", "red"]
    assert reference.categories_[1] is None
    want = reference.model_.to_bytes()
    for X, selection in [
        (text, "from_dtype"),                                         # object column of strings
        (text.astype({"colour": "string"}), "from_dtype"),            # pandas string dtype
        (text, ["colour"]),
        (text.to_numpy(dtype=object), [0]),                           # an object array, by index
        (text.to_numpy(dtype=object).tolist(), [True, False]),        # a list of rows
    ]:
        got = _small(categorical_features=selection).fit(X, y)
        assert got.model_.to_bytes() == want, selection
        np.testing.assert_array_equal(got.predict(X), reference.predict(frame))


def test_levels_ordered_by_effect_fit_better_than_their_names_as_numbers():
    frame, y = _frame(n=600)
    test, y_test = _frame(n=600, seed=1)
    # A small budget of splits: the effect order reaches the levels' effects in fewer.
    kw = dict(epochs=2, n_iter=2, early_stopping=False)
    native = _small(**kw).fit(frame, y)
    codes = frame.assign(colour=frame["colour"].cat.codes)  # alphabetical: no order of effect
    as_number = _small(categorical_features=None, **kw).fit(codes, y)

    def rmse(est, X):
        return float(np.sqrt(np.mean((est.predict(X) - y_test) ** 2)))

    assert rmse(native, test) < 0.85 * rmse(as_number, test.assign(colour=test["colour"].cat.codes))


def test_hundreds_of_levels_each_get_their_own_effect():
    rng = np.random.default_rng(3)
    k = 300
    effect = rng.normal(size=k)
    level = rng.permutation(np.repeat(np.arange(k), 10))
    y = effect[level] + 0.01 * rng.normal(size=level.size)
    names = np.array([f"L{i:03d}" for i in range(k)], dtype=object)
    frame = pd.DataFrame({"level": pd.Categorical(names[level])})
    est = ORVRegressor(epochs=30, n_iter=400, n_trees=2, min_interval_samples=1, early_stopping=False,
                       max_bins=None, random_state=0).fit(frame, y)
    assert len(est.categories_[0]) == k
    levels = pd.DataFrame({"level": pd.Categorical(names)})
    # Most levels' own effect is recovered: they are kept apart, not pooled.
    assert np.corrcoef(est.predict(levels), effect)[0, 1] > 0.95


def test_predict_explain_and_validation_rows_take_the_levels():
    frame, y = _frame()
    est = _small(n_folds=None).fit(frame, y, X_val=frame.iloc[:80], y_val=y[:80])
    codes = _categorical.transform(frame, est.categories_).to_numpy(dtype=np.float64)
    np.testing.assert_array_equal(est.predict(frame), np.clip(est.model_.predict(codes), *est.target_range_))
    exp = est.explain(frame.iloc[:5])
    np.testing.assert_allclose(exp.predictions, est.model_.predict(codes[:5]), rtol=1e-9, atol=1e-9)
    assert exp.feature_names == ["colour", "size"]
    assert [exp.value_text(i, 0) for i in range(5)] == frame["colour"].iloc[:5].astype(str).tolist()
    assert exp[2].value_text(0, 0) == str(frame["colour"].iloc[2])
    assert exp.value_text(0, 1) == f"{frame['size'].iloc[0]:.4g}"
    # Columns are matched by name before they are encoded.
    with pytest.raises(ValueError, match="feature names"):
        est.predict(frame[["size", "colour"]])


def test_unseen_and_missing_levels_go_where_missing_values_go():
    frame, y = _frame(n=600)
    # A tenth of the rows miss their level, with an effect of their own.
    gone = np.arange(600) % 10 == 0
    frame.loc[gone, "colour"] = None
    y = np.where(gone, 4.0 + np.sin(3 * frame["size"]), y)
    est = _small().fit(frame, y)
    size = np.full(len(EFFECTS) + 3, 0.1)
    new = pd.DataFrame({"colour": [*EFFECTS, "never seen", None, np.nan], "size": size})
    got = est.predict(new)
    seen, unseen = got[:len(EFFECTS)], got[len(EFFECTS):]
    assert unseen[0] == unseen[1] == unseen[2]
    assert unseen[0] > seen.max() + 1.0  # the missing rows' own effect, not a level's
    as_text = est.predict(new.astype({"colour": "string"}))
    np.testing.assert_array_equal(as_text, got)


def test_pickling_and_warm_start_keep_the_encoding():
    frame, y = _frame()
    est = _small(warm_start=True, epochs=3).fit(frame, y)
    back = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(back.predict(frame), est.predict(frame))
    assert back.categories_[0].tolist() == est.categories_[0].tolist()
    est.set_params(epochs=5).fit(frame, y)  # the same levels: continued
    other = frame.assign(colour=frame["colour"].cat.rename_categories(lambda c: c.upper()))
    with pytest.raises(ValueError, match="warm_start: the categorical features have other levels"):
        est.set_params(epochs=7).fit(other, y)
    # A refit without categories forgets them.
    est.set_params(warm_start=False).fit(frame[["size"]], y)
    assert est.categories_ is None and est.is_categorical_ is None


def test_plots_draw_a_categorical_feature_per_level_by_name():
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from orv_py import plotting

    frame, y = _frame()
    est = _small().fit(frame, y)
    names = est.categories_[0].tolist()
    try:
        (colour_ax, size_ax) = plotting.plot_partial_dependence(est, frame, kind="both", n_ice=5)
        assert [t.get_text() for t in colour_ax.get_xticklabels()] == [*names, "missing"]
        [pd_line] = [line for line in colour_ax.get_lines() if line.get_gid() == "pd"]
        np.testing.assert_array_equal(pd_line.get_xdata(), np.arange(len(names) + 1))
        # The average over the rows of the prediction with every row set to a level (or missing).
        codes = _categorical.transform(frame, est.categories_).to_numpy(dtype=np.float64)
        for k in (0, len(names) - 1, np.nan):
            at = codes.copy()
            at[:, 0] = k
            point = pd_line.get_ydata()[len(names) if np.isnan(k) else k]
            np.testing.assert_allclose(point, est.model_.predict(at).mean(), rtol=1e-9)
        assert "rug" in {line.get_gid() for line in size_ax.get_lines()}
        assert "rug" not in {line.get_gid() for line in colour_ax.get_lines()}

        ax = plotting.plot_waterfall(est, frame.iloc[:1])
        assert any(t.get_text() == f"colour = {frame['colour'].iloc[0]}" for t in ax.get_yticklabels())
        plotting.plot_importance(est, frame)
        top, bottom = plotting.plot_shape_functions(est, X=frame, features=["colour"])[:, 0]
        assert [t.get_text() for t in bottom.get_xticklabels()] == names
    finally:
        plt.close("all")


def test_a_binned_fit_keeps_up_to_max_bins_levels_apart():
    k, n = 50, 25_500
    # A few common levels, many rare ones; level 0's 100 rows are n / 255, one quantile's width.
    counts = np.diff(np.round(np.cumsum(1.0 / np.arange(1, k) ** 1.2) / np.sum(1.0 / np.arange(1, k) ** 1.2)
                              * (n - 100)), prepend=0).astype(int)
    level = np.random.default_rng(0).permutation(np.repeat(np.arange(k), np.concatenate([[100], counts])))
    effect = np.concatenate([[0.0], np.random.default_rng(1).permutation(np.arange(1.0, k))])
    frame = pd.DataFrame({"level": pd.Categorical(level)})
    est = ORVRegressor(epochs=1, n_trees=1, n_iter=200, split_strategy="best_split", early_stopping=False,
                       max_bins=255, random_state=0).fit(frame, effect[level])
    [stage] = est.model_.stage_predictors
    assert len(stage.combined_grid_tensor.splits[0]) == k - 1  # a split between every two levels
