"""Plots of orv_py.plotting: the data of the drawn artists against what the
model's interpretation methods compute, inputs and errors."""

from types import SimpleNamespace

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from matplotlib.colors import to_rgb  # noqa: E402

from conftest import run_python  # noqa: E402
from orv_py import ORV  # noqa: E402
from orv_py import plotting  # noqa: E402

NAMES = ["age", "dose", "weight"]


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


@pytest.fixture(scope="module")
def model(fitted):
    return fitted[0]


def bars(ax):
    """Widths of the three bar groups (combined, backbone, tilt) in drawing order."""
    return [np.array([p.get_width() for p in c.patches]) for c in ax.containers]


def test_importance_draws_the_combined_importance_sorted_and_named(model, data):
    x, _ = data
    for gamma in (None, 0.5):
        ax = plotting.plot_importance(model, pd.DataFrame(x, columns=NAMES), gamma=gamma)
        combined, backbone, tilt = model.compute_combined_feature_importance(x, gamma)
        order = np.argsort(-combined, kind="stable")
        drawn = bars(ax)
        np.testing.assert_array_equal(drawn[0], combined[order])
        np.testing.assert_array_equal(drawn[1], backbone[order])
        np.testing.assert_array_equal(drawn[2], tilt[order])
        assert [t.get_text() for t in ax.get_yticklabels()] == [NAMES[j] for j in order]
    # Names from an estimator, explicit names winning over them; a given ax is drawn on.
    est = SimpleNamespace(model_=model, feature_names_in_=np.array(["a", "b", "c"], dtype=object))
    _, given = plt.subplots()
    ax = plotting.plot_importance(est, x, ax=given, max_features=2)
    assert ax is given and len(bars(ax)[0]) == 2
    assert {t.get_text() for t in ax.get_yticklabels()} <= {"a", "b", "c"}
    ax = plotting.plot_importance(est, x, feature_names=["u", "v", "w"])
    assert {t.get_text() for t in ax.get_yticklabels()} == {"u", "v", "w"}


def lines(ax, gid):
    return [line for line in ax.get_lines() if line.get_gid() == gid]


def test_partial_dependence_and_ice_equal_the_model_methods(model, data):
    x, _ = data
    axes = plotting.plot_partial_dependence(model, x, features=[0, 2], kind="both", n_ice=7)
    assert len(axes) == 2
    for ax, j in zip(axes, [0, 2]):
        (pd_line,) = lines(ax, "pd")
        grid = pd_line.get_xdata()
        assert pd_line.get_drawstyle() == "steps-post"
        # Steps at every split value of the stages inside the data's range.
        splits = np.unique(np.concatenate([s.combined_grid_tensor.splits[j] for s in model.stage_predictors]))
        inside = splits[(splits > x[:, j].min()) & (splits <= x[:, j].max())]
        expected_grid = np.unique(np.r_[x[:, j].min(), inside, x[:, j].max()])
        np.testing.assert_array_equal(grid[:len(expected_grid)], expected_grid)
        assert len(grid) == len(expected_grid) + (x[:, j].max() in splits)
        values_x = np.zeros((len(grid), x.shape[1]))
        values_x[:, j] = grid
        expected = model.compute_first_order_partial_dependence_functions(values_x, x)[j][1].sum(axis=1)
        np.testing.assert_allclose(pd_line.get_ydata(), expected, rtol=0, atol=0)
        # Independently: the average prediction with feature j set to each grid value.
        for v, drawn in zip(grid[::5], pd_line.get_ydata()[::5]):
            xv = x.copy()
            xv[:, j] = v
            assert drawn == pytest.approx(model.predict(xv).mean(), rel=1e-6, abs=1e-9)
        ice = lines(ax, "ice")
        assert len(ice) == 7
        rows = np.sort(np.random.default_rng(0).choice(len(x), size=7, replace=False))
        curves = model.compute_ice_curves(x[rows], j, grid, x).sum(axis=2)
        for line, curve, r in zip(ice, curves, rows):
            np.testing.assert_array_equal(line.get_ydata(), curve)
            # At the row's own value the ICE curve is the model's prediction of that row.
            k = np.searchsorted(grid, x[r, j], side="right") - 1
            xr = x[r:r + 1].copy()
            xr[0, j] = grid[k]
            assert curve[k] == pytest.approx(model.predict(xr)[0], rel=1e-6, abs=1e-9)
        (rug,) = lines(ax, "rug")
        np.testing.assert_array_equal(np.sort(rug.get_xdata()), np.sort(x[:, j]))
    # kind and feature names select what is drawn.
    df = pd.DataFrame(x, columns=NAMES)
    (ax,) = plotting.plot_partial_dependence(model, df, features="dose", kind="average", rug=False)
    assert ax.get_title() == "dose" and len(lines(ax, "pd")) == 1 and not lines(ax, "ice") + lines(ax, "rug")
    (ax,) = plotting.plot_partial_dependence(model, df, features=["weight"], kind="individual", n_ice=500)
    assert len(lines(ax, "ice")) == len(x) and not lines(ax, "pd")


def test_partial_dependence_shows_every_level_of_a_binary_feature():
    rng = np.random.default_rng(3)
    x = np.c_[rng.normal(size=300), rng.random(300) < 0.5].astype(np.float64)
    model, _ = ORV.fit(x, x[:, 0] + 3.0 * x[:, 1], 2, n_trees=3, n_iter=4, seed=1, verbosity=0)
    (ax,) = plotting.plot_partial_dependence(model, x, features=[1], kind="both", n_ice=5)
    for line in lines(ax, "pd") + lines(ax, "ice"):
        # Both levels span some width: the step at 1 is not a bare vertical line at the edge.
        xs, ys = line.get_xdata(), line.get_ydata()
        assert xs[0] == 0.0 and xs[-2] == 1.0 and xs[-1] > 1.0 and ys[-1] == ys[-2]
    x1 = x.copy()
    x1[:, 1] = 1.0
    assert lines(ax, "pd")[0].get_ydata()[-1] == pytest.approx(model.predict(x1).mean(), rel=1e-6)


def test_shape_functions_draw_every_stage_backbone_and_tilt(model, data):
    x, _ = data
    axes = plotting.plot_shape_functions(model, X=x)
    p, stages = x.shape[1], model.stage_predictors
    assert axes.shape == (2, p)
    for j in range(p):
        for row, field in ((0, "backbone"), (1, "tilt")):
            patches = {a.get_gid(): a for a in axes[row, j].patches}
            assert len(patches) == len(stages)
            for s, stage in enumerate(stages):
                tensor = stage.combined_grid_tensor
                data_ = patches[f"{field}:{s}"].get_data()
                np.testing.assert_array_equal(data_.values, getattr(tensor, f"{field}_values")[j])
                np.testing.assert_array_equal(data_.edges[1:-1], tensor.splits[j])
                assert data_.edges[0] < x[:, j].min() and data_.edges[-1] > x[:, j].max()
    # Every stage's line stands out on white (viridis' yellow end did not).
    colors = [to_rgb(a.get_edgecolor()) for a in axes[0, 0].patches]
    assert len(set(colors)) == len(stages)
    assert all(0.2126 * r + 0.7152 * g + 0.0722 * b < 0.6 for r, g, b in colors), colors
    axes = plotting.plot_shape_functions(model, features=[1], stages=[2], feature_names=NAMES)
    assert axes.shape == (2, 1) and axes[0, 0].get_title() == "dose"
    assert [a.get_gid() for a in axes[1, 0].patches] == ["tilt:2"]


def test_training_curve_from_estimator_run_database_and_arrays(tmp_path, data):
    x, y = data
    est = SimpleNamespace(model_=None, train_score_=np.array([3.0, 2.0, 1.5]),
                          validation_score_=np.array([3.5, 2.5, 2.6]), best_epoch_=1)
    ax = plotting.plot_training_curve(est)
    (train,), (val,) = lines(ax, "train"), lines(ax, "validation")
    np.testing.assert_array_equal(train.get_ydata(), est.train_score_)
    np.testing.assert_array_equal(val.get_ydata(), est.validation_score_)
    assert any(line.get_xdata()[0] == 1 for line in ax.get_lines() if line.get_gid() is None)

    ax = plotting.plot_training_curve(train_error=[1.0, 0.5])
    np.testing.assert_array_equal(lines(ax, "train")[0].get_xdata(), [0, 1])
    assert not lines(ax, "validation")

    # From a run database: the model's training MSE after every epoch but the last.
    path = tmp_path / "run.db"
    ORV.fit(x, y, 3, n_trees=2, n_iter=4, seed=5, verbosity=0, visualdb=str(path))
    ax = plotting.plot_training_curve(path)
    (train,) = lines(ax, "train")
    np.testing.assert_array_equal(train.get_xdata(), [0, 1])
    expected = [ORV.fit(x, y, e, n_trees=2, n_iter=4, seed=5, verbosity=0)[1].err for e in (1, 2)]
    np.testing.assert_allclose(train.get_ydata(), expected, rtol=1e-12)


@pytest.mark.parametrize("call, error, message", [
    (lambda m, x: plotting.plot_importance(m, x[:, :2]), ValueError, "X has 2 features, but the model has 3"),
    (lambda m, x: plotting.plot_importance(object(), x), TypeError, "expected an ORV model"),
    (lambda m, x: plotting.plot_importance(m, x, feature_names=["a"]), ValueError, "1 feature names given"),
    (lambda m, x: plotting.plot_partial_dependence(m, x, kind="mean"), ValueError, "kind must be"),
    (lambda m, x: plotting.plot_partial_dependence(m, x, features=["nope"]), ValueError, "unknown feature"),
    (lambda m, x: plotting.plot_partial_dependence(m, x, features=[3]), ValueError, "out of range"),
    (lambda m, x: plotting.plot_partial_dependence(m, x[:0]), ValueError, "X has no rows"),
    (lambda m, x: plotting.plot_partial_dependence(m, x, kind="both", n_ice=0), ValueError, "n_ice must be at least 1"),
    (lambda m, x: plotting.plot_importance(m, x, max_features=-1), ValueError, "max_features must be at least 1"),
    (lambda m, x: plotting.plot_shape_functions(m, stages=[9]), ValueError, "stage 9 out of range"),
    (lambda m, x: plotting.plot_shape_functions(m, ax=plt.subplots()[1]), ValueError, "needs 6"),
    (lambda m, x: plotting.plot_importance(SimpleNamespace(model_=m, feature_names_in_=NAMES),
                                           pd.DataFrame(x, columns=NAMES[::-1])), ValueError,
     "are not the features the estimator was fitted on"),
    (lambda m, x: plotting.plot_training_curve(m), TypeError, "keeps no training history"),
    (lambda m, x: plotting.plot_waterfall(m, x[:2]), ValueError, "keeps no background sample"),
    (lambda m, x: plotting.plot_waterfall(m, x[:2], x, row=2), ValueError, "row 2 out of range"),
    (lambda m, x: plotting.plot_beeswarm(m, x[:2], "joint"), ValueError, "background must be"),
    (lambda m, x: plotting.plot_beeswarm(m), TypeError, "pass the rows to explain"),
    (lambda m, x: plotting.plot_training_curve(), TypeError, "no training errors"),
])
def test_errors_name_the_problem(model, data, call, error, message):
    with pytest.raises(error, match=message):
        call(model, data[0])


def test_importing_the_package_loads_no_optional_dependency():
    proc = run_python("""
        import sys
        import orv_py
        heavy = [m for m in ("matplotlib", "pandas", "plotly") if m in sys.modules]
        assert not heavy, heavy
    """)
    assert proc.returncode == 0, proc.stderr


def test_plots_of_a_fitted_estimator_use_its_names_and_scores():
    from sklearn.base import clone

    from orv_py import ORVRegressor

    rng = np.random.default_rng(1)
    X = pd.DataFrame(rng.normal(size=(400, 3)), columns=NAMES)
    y = np.sin(X["age"]) + X["dose"] * X["weight"]
    est = ORVRegressor(epochs=8, n_trees=3, n_iter=5, early_stopping=True, n_iter_no_change=2, random_state=0)
    with pytest.raises(ValueError, match="not fitted yet"):
        plotting.plot_importance(est, X)
    est.fit(X, y)
    ax = plotting.plot_training_curve(est)
    # One curve and best epoch per fold (the default n_folds=5).
    assert len(lines(ax, "train")) == len(lines(ax, "validation")) == 5
    for k in range(5):
        np.testing.assert_array_equal(lines(ax, "train")[k].get_ydata(), est.train_score_[k])
        np.testing.assert_array_equal(lines(ax, "validation")[k].get_ydata(), est.validation_score_[k])
    labels = [t.get_text() for t in ax.get_legend().get_texts()]
    assert "training, fold 5" in labels and "best epoch (dotted)" in labels
    # The eleven legend entries sit beside the curves, not over them.
    ax.figure.canvas.draw()
    assert not ax.get_legend().get_window_extent().overlaps(ax.get_window_extent())
    assert sorted(line.get_xdata()[0] for line in ax.get_lines() if line.get_linestyle() == ":") == sorted(
        est.best_epoch_)
    single = clone(est).set_params(n_folds=None).fit(X, y)
    ax = plotting.plot_training_curve(single)
    np.testing.assert_array_equal(lines(ax, "train")[0].get_ydata(), single.train_score_)
    np.testing.assert_array_equal(lines(ax, "validation")[0].get_ydata(), single.validation_score_)
    assert f"best epoch ({single.best_epoch_})" in [t.get_text() for t in ax.get_legend().get_texts()]
    # Without early stopping no epoch was chosen: nothing is marked as the best.
    ax = plotting.plot_training_curve(ORVRegressor(epochs=2, n_trees=2, n_iter=3, early_stopping=False).fit(X, y))
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["training"]
    # Names come from the estimator when X is a bare array.
    ax = plotting.plot_importance(est, X.to_numpy())
    combined = est.model_.compute_combined_feature_importance(X.to_numpy())[0]
    assert [t.get_text() for t in ax.get_yticklabels()] == [NAMES[j] for j in np.argsort(-combined, kind="stable")]
    (ax,) = plotting.plot_partial_dependence(est, X, features="dose")
    assert ax.get_title() == "dose"


def test_waterfall_stacks_one_rows_contributions_from_the_base_to_the_prediction(model, data):
    x, _ = data
    rows, background = x[:5], x[20:60]
    phi, base = model.compute_contributions(rows, background)
    pred = model.predict(rows)
    for max_features, row in [(10, 3), (2, 1)]:
        ax = plotting.plot_waterfall(model, rows, background, row=row, max_features=max_features,
                                     feature_names=NAMES)
        patches = [p for p in ax.patches if p.get_gid() == "contributions"]
        widths = np.array([p.get_width() for p in patches])[::-1]  # top bar first
        lefts = np.array([p.get_x() for p in patches])[::-1]
        order = np.argsort(-np.abs(phi[row]), kind="stable")
        expected = list(phi[row][order[:max_features]])
        if max_features < len(order):
            expected.append(phi[row][order[max_features:]].sum())
        np.testing.assert_allclose(widths, expected, rtol=1e-12)
        # Each bar starts where the one below ends; the bottom one at the base value, the top one ends at the prediction.
        assert lefts[-1] == pytest.approx(base)
        assert lefts[0] + widths[0] == pytest.approx(base + phi[row].sum())
        assert lefts[0] + widths[0] == pytest.approx(pred[row], rel=1e-6)
        labels = [t.get_text() for t in ax.get_yticklabels()][::-1]
        assert labels[0].startswith(NAMES[order[0]] + " = ")
        assert (labels[-1] == "1 other features") == (max_features == 2)
        (base_line,) = lines(ax, "base_value")
        assert base_line.get_xdata()[0] == pytest.approx(base)


def test_beeswarm_draws_every_rows_contribution_per_feature_sorted(model, data):
    x, _ = data
    phi, base = model.compute_contributions(x[:40], x[40:80])
    exp = plotting.Explanation(phi, base, x[:40], NAMES)
    ax = plotting.plot_beeswarm(exp)
    order = np.argsort(-np.abs(phi).mean(axis=0), kind="stable")
    assert [t.get_text() for t in ax.get_yticklabels()] == [NAMES[j] for j in order]
    for k, j in enumerate(order):
        (dots,) = [c for c in ax.collections if c.get_gid() == f"feature:{NAMES[j]}"]
        offsets = dots.get_offsets()
        np.testing.assert_array_equal(offsets[:, 0], phi[:, j])
        assert np.all(np.abs(offsets[:, 1] - k) <= 0.4)
        # Colour follows the feature's rank among the rows: lowest at the blue end, highest at the red end.
        ranks = np.argsort(np.argsort(x[:40, j]))
        np.testing.assert_allclose(dots.get_facecolors(), plt.get_cmap("coolwarm")(ranks / 39))
    # The independent background through the same path; max_features keeps the top ones.
    ax = plotting.plot_beeswarm(model, x[:40], x[40:80], max_features=1)
    assert len([c for c in ax.collections if c.get_gid()]) == 1
    assert len(ax.get_yticklabels()) == 1


def test_partial_dependence_shows_the_missing_point_of_a_model_with_missing_cells(model, data):
    x, y = data
    x = x.copy()
    x[::4, 0] = np.nan
    fitted, _ = ORV.fit(x, y, 3, n_trees=3, n_iter=5, seed=2, verbosity=0, allow_missing=True)
    axes = plotting.plot_partial_dependence(fitted, x, features=[0, 1], kind="both", n_ice=5)
    rows = np.sort(np.random.default_rng(0).choice(len(x), size=5, replace=False))
    for ax, j in zip(axes, [0, 1]):
        gone = x.copy()
        gone[:, j] = np.nan
        (point,) = lines(ax, "pd_missing")
        assert point.get_xdata()[0] > lines(ax, "pd")[0].get_xdata()[-1]
        assert point.get_ydata()[0] == pytest.approx(fitted.predict(gone).mean(), rel=1e-6, abs=1e-9)
        (ice,) = lines(ax, "ice_missing")
        np.testing.assert_allclose(ice.get_ydata(), fitted.predict(gone[rows]), rtol=1e-6, atol=1e-9)
    # A model without missing cells draws no such point.
    (ax,) = plotting.plot_partial_dependence(model, data[0], features=[0])
    assert not lines(ax, "pd_missing")
