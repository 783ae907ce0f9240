"""Models fitted with histogram binning (ORV.fit(..., max_bins=...)) are
ordinary models: they predict, explain themselves, save and load through the
same model file, and a fit with a run database records its run."""

import sqlite3

import numpy as np
import pytest

from orv_py import ORV


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    x = rng.uniform(size=(3000, 5))
    x[:, 4] = np.floor(x[:, 4] * 3)  # fewer distinct values than bins
    y = np.sin(4 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * x[:, 4] + 0.1 * rng.normal(size=3000)
    return x, y


@pytest.fixture(scope="module")
def binned(data):
    x, y = data
    model, result = ORV.fit(x, y, 3, n_trees=4, verbosity=0, max_bins=32)
    return model, result


def test_binned_fit_splits_only_at_bin_edges_and_predicts_its_fitted_values(data, binned):
    x, y = data
    model, result = binned
    np.testing.assert_allclose(model.predict(x), result.y_hat, rtol=1e-9, atol=1e-9)
    for stage in model.stage_predictors:
        for tensor in stage.grid_tensors:
            for j, splits in enumerate(tensor.splits):
                # every split value is a value of the column, and a binned
                # feature has at most max_bins - 1 of them
                assert set(splits) <= set(x[:, j])
                assert len(splits) <= 31
    plain, _ = ORV.fit(x, y, 3, n_trees=4, verbosity=0)
    assert result.err < 1.5 * np.mean((y - plain.predict(x)) ** 2)


def test_binned_model_saves_loads_and_explains_like_any_model(data, binned, tmp_path):
    x, _ = data
    model, _ = binned
    path = tmp_path / "binned.orv"
    model.save(path)
    loaded = ORV.load(path)
    assert loaded.to_bytes() == model.to_bytes()
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))
    importance = model.compute_per_stage_feature_importance(x)[0]
    assert importance.shape == (3, 5) and np.all(np.isfinite(importance))
    assert model.compute_ice_curves(x[:5], 0, np.array([0.1, 0.5, 0.9]), x).shape[0] == 5
    curves = model.compute_first_order_partial_dependence_functions(x[:20], x)
    assert len(curves) == 5


def test_binned_fit_with_a_run_database_records_the_run(data, tmp_path):
    x, y = data
    db = tmp_path / "runs.db"
    model, result = ORV.fit(x[:500], y[:500], 2, n_trees=2, verbosity=0, visualdb=str(db), max_bins=16)
    con = sqlite3.connect(db)
    try:
        assert con.execute("SELECT COUNT(*) FROM runs").fetchone()[0] == 1
        tables = [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table'")]
        rows = sum(con.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0] for t in tables if t != "runs")
    finally:
        con.close()
    assert rows > 0
    np.testing.assert_allclose(model.predict(x[:500]), result.y_hat, rtol=1e-9, atol=1e-9)


def test_estimator_bins_by_default_from_ten_thousand_rows(monkeypatch):
    from orv_py import estimator
    from orv_py.estimator import ORVRegressor

    seen = []
    fit_locally = estimator.fit_locally

    def spy(x, y, epochs, args, *rest):
        seen.append(args["max_bins"])
        return fit_locally(x, y, epochs, args, *rest)

    monkeypatch.setattr(estimator, "fit_locally", spy)
    rng = np.random.default_rng(0)
    for n in (200, 10_000):
        x = rng.uniform(size=(n, 2))
        ORVRegressor(epochs=1, n_trees=1, early_stopping=False).fit(x, x[:, 0])
    ORVRegressor(epochs=1, n_trees=1, early_stopping=False, max_bins=None).fit(x, x[:, 0])
    ORVRegressor(epochs=1, n_trees=1, early_stopping=False, max_bins=16).fit(x[:200], x[:200, 0])
    assert seen == [None, 255, None, 16]


def test_trees_on_a_sample_of_rows_are_deterministic_and_ordinary_models(data):
    """max_samples fits every tree on its own draw of rows; the stage is still
    projected on all rows, so the model predicts its fitted values."""
    x, y = data
    args = dict(n_trees=4, verbosity=0, max_bins=32)
    whole, _ = ORV.fit(x, y, 3, **args)
    for enough in (len(x), 10 * len(x)):
        assert ORV.fit(x, y, 3, **args, max_samples=enough)[0].to_bytes() == whole.to_bytes()
    one, result = ORV.fit(x, y, 3, **args, max_samples=400, n_jobs=1)
    four, _ = ORV.fit(x, y, 3, **args, max_samples=400, n_jobs=4)
    assert one.to_bytes() == four.to_bytes() != whole.to_bytes()
    np.testing.assert_allclose(one.predict(x), result.y_hat, rtol=1e-9, atol=1e-9)
    for stage in one.stage_predictors:
        for tensor in stage.grid_tensors:
            for j, splits in enumerate(tensor.splits):
                assert set(splits) <= set(x[:, j])
    unbinned, _ = ORV.fit(x, y, 2, n_trees=2, verbosity=0, max_samples=400)
    assert np.isfinite(unbinned.predict(x)).all()
    with pytest.raises(ValueError, match="max_samples must be None or a positive integer, got 0"):
        ORV.fit(x, y, 1, verbosity=0, max_samples=0)


@pytest.mark.parametrize("option, constants", [
    ("max_samples", {"_AUTO_SAMPLES": 300, "_AUTO_SAMPLES_MIN_ROWS": 500}),
    ("projection_rows", {"_AUTO_PROJECTION_ROWS": 300}),
])
def test_estimator_samples_rows_above_its_auto_size(monkeypatch, option, constants):
    """max_samples (rows per tree) and projection_rows (rows of the weights'
    least squares): 300 rows from the auto size on, none below or beyond n."""
    from orv_py import estimator

    seen = []
    fit_locally = estimator.fit_locally

    def spy(x, y, epochs, args, *rest):
        seen.append(args[option])
        return fit_locally(x, y, epochs, args, *rest)

    monkeypatch.setattr(estimator, "fit_locally", spy)
    for name, value in constants.items():
        monkeypatch.setattr(estimator, name, value)
    rng = np.random.default_rng(0)
    x = rng.uniform(size=(1000, 2))
    for n, rows in ((200, "auto"), (1000, "auto"), (1000, None), (1000, 50), (40, 50)):
        estimator.ORVRegressor(epochs=1, n_trees=1, early_stopping=False, **{option: rows}).fit(x[:n], x[:n, 0])
    assert seen == [None, 300, None, 50, None]


@pytest.mark.parametrize("max_bins", [None, 16])
def test_tree_feature_fraction_limits_the_features_of_each_tree(max_bins):
    rng = np.random.default_rng(4)
    x = rng.uniform(-1, 1, size=(300, 5))
    y = x.sum(axis=1) + 0.1 * rng.normal(size=300)
    args = dict(n_trees=6, n_iter=8, verbosity=0, max_bins=max_bins)
    model, _ = ORV.fit(x, y, 2, **args, tree_feature_fraction=0.4)  # round(0.4 * 5) = 2 features per tree
    used = [{j for j, s in enumerate(t.splits) if s} for st in model.stage_predictors for t in st.grid_tensors]
    assert all(len(u) <= 2 for u in used)
    assert len(set().union(*used)) > 2  # each tree draws its own
    # None draws nothing: the fit of every other parameter is unchanged.
    off, _ = ORV.fit(x, y, 2, **args, tree_feature_fraction=None)
    assert off.to_bytes() == ORV.fit(x, y, 2, **args)[0].to_bytes()



def _test_rmse(x, y, **kw):
    # Averaged over three seeds: the binned and the per-position engine sum in
    # another order, and the greedy search amplifies the last bits.
    fit, test = slice(0, 4000), slice(4000, None)
    errors = []
    for seed in range(3):
        model, _ = ORV.fit(x[fit], y[fit], 5, n_trees=16, split_try=5, alpha=0.01, seed=seed, verbosity=0, **kw)
        errors.append(np.sqrt(np.mean((y[test] - model.predict(x[test])) ** 2)))
    return float(np.mean(errors))


@pytest.mark.parametrize("values", [40, 300])
def test_bins_by_value_keep_the_split_values_of_tied_columns(values):
    # Columns recorded on a grid of `values` values: 40 is fewer than the bins
    # (one bin per value), 300 more (quantile edges moved to the ends of runs).
    rng = np.random.default_rng(values)
    x = np.round(rng.uniform(size=(6000, 3)) * (values - 1)) / (values - 1)
    y = np.sin(6 * x[:, 0]) + 2 * x[:, 1] * x[:, 2] + 0.1 * rng.normal(size=6000)
    unbinned = _test_rmse(x, y)
    assert _test_rmse(x, y, max_bins=255, bins_by_value=True) <= 1.01 * unbinned
    # The quantile rule drops every edge inside a run of ties.
    assert _test_rmse(x, y, max_bins=255) > 1.2 * unbinned


def test_histogram_subtraction_is_an_l2_binned_option_that_keeps_the_fit_close(data, binned):
    x, y = data
    model, result = binned
    on, on_result = ORV.fit(x, y, 3, n_trees=4, verbosity=0, max_bins=32, histogram_subtraction=True)
    assert on.to_bytes() != model.to_bytes()
    # The sums round differently, so the fits part after a few splits; a
    # wrong derived sum costs several times the error.
    assert on_result.err < 1.3 * result.err
    np.testing.assert_allclose(on.predict(x), on_result.y_hat, rtol=1e-9, atol=1e-9)
    # Huber terms do not scale with the update: the option leaves that fit alone.
    huber = dict(n_trees=4, verbosity=0, max_bins=32, refinement_strategy="huber")
    assert (ORV.fit(x, y, 2, **huber, histogram_subtraction=True)[0].to_bytes()
            == ORV.fit(x, y, 2, **huber)[0].to_bytes())
