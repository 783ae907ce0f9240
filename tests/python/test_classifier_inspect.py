"""ORVClassifier's interpretation: the plots of one class's raw score,
feature_importances_ of more classes, its run database record, pickling."""

import json
import pickle
import re

import numpy as np
import pytest

pytest.importorskip("sklearn")
matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
from sklearn.base import clone  # noqa: E402

from orv_py import ORV, ORVClassifier, ORVRegressor, plotting  # noqa: E402
from orv_py._explain import importances, softmax_importances  # noqa: E402

KW = dict(epochs=4, n_trees=2, random_state=0, early_stopping=False)


def _data(n=200, seed=0):
    """Three classes driven by x0 and x1; x2 is noise."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    raw = np.column_stack([2 * x[:, 0], -2 * x[:, 0] + x[:, 1], np.zeros(n)])
    p = np.exp(raw) / np.exp(raw).sum(axis=1, keepdims=True)
    y = (rng.uniform(size=(n, 1)) > np.cumsum(p, axis=1)).sum(axis=1)
    return x, np.array(["a", "b", "c"])[y]


@pytest.fixture(scope="module")
def fitted():
    x, labels = _data()
    three = ORVClassifier(**KW).fit(x, labels)
    two = ORVClassifier(**KW).fit(x, labels == "b")
    return x, three, two


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    plt.close("all")


def _pd_line(axes):
    return next(ln for ln in np.ravel(axes)[0].get_lines() if ln.get_gid() == "pd").get_ydata()


def _mean_at(raw_score, x, j, grid):
    """Brute-force partial dependence: the mean raw score with feature j set to each grid value."""
    out = []
    for g in grid:
        xg = x.copy()
        xg[:, j] = g
        out.append(raw_score(xg).mean())
    return np.asarray(out)


def _stairs(axes, gid):
    fig = np.ravel(axes)[0].figure
    return next(p for a in fig.axes for p in a.patches if p.get_gid() == gid).get_data().values


def test_partial_dependence_is_of_the_target_class_raw_score(fitted):
    x, three, two = fitted
    for k, label in enumerate(three.classes_):
        axes = plotting.plot_partial_dependence(three, x, features=[0], target=label)
        assert np.ravel(axes)[0].get_ylabel() == f"mean prediction\n(softmax logit of class {label})"
        # The class's mean logit, its base score included.
        line = next(ln for ln in np.ravel(axes)[0].get_lines() if ln.get_gid() == "pd")
        np.testing.assert_allclose(line.get_ydata(), _mean_at(three.models_[k].predict, x, 0, line.get_xdata()),
                                   rtol=1e-9, atol=1e-9)
    # Two classes: classes_[1]'s log-odds by default, classes_[0]'s their negative.
    default = plotting.plot_partial_dependence(two, x, features=[0], kind="both")
    first = plotting.plot_partial_dependence(two, x, features=[0], kind="both", target=False)
    np.testing.assert_allclose(_pd_line(first), -_pd_line(default), rtol=1e-12, atol=1e-12)
    grid = next(ln for ln in np.ravel(first)[0].get_lines() if ln.get_gid() == "pd").get_xdata()
    np.testing.assert_allclose(_pd_line(first), _mean_at(lambda v: -two.decision_function(v), x, 0, grid),
                               rtol=1e-9, atol=1e-9)
    ice = [[ln.get_ydata() for ln in np.ravel(a)[0].get_lines() if ln.get_gid() == "ice"] for a in (default, first)]
    np.testing.assert_allclose(ice[1], -np.asarray(ice[0]), rtol=1e-12, atol=1e-12)
    assert np.ravel(default)[0].get_ylabel() == "prediction (log-odds)"
    assert np.ravel(first)[0].get_ylabel() == "prediction\n(log-odds of class False)"


def test_shape_functions_draw_the_target_class_stages(fitted):
    x, three, two = fitted
    axes = plotting.plot_shape_functions(three, features=[1], target="c")
    tensor = three.models_[2].stage_predictors[0].combined_grid_tensor
    np.testing.assert_array_equal(_stairs(axes, "tilt:0"), tensor.tilt_values[1])
    assert axes[0, 0].get_title() == "x1 (softmax logit of class c)"
    # classes_[0] of two: each stage's halves swapped, i.e. the tilts negated.
    default = plotting.plot_shape_functions(two, features=[0])
    first = plotting.plot_shape_functions(two, features=[0], target=False)
    np.testing.assert_array_equal(_stairs(first, "tilt:1"), -_stairs(default, "tilt:1"))
    np.testing.assert_array_equal(_stairs(first, "backbone:1"), _stairs(default, "backbone:1"))


def test_importance_plot_of_a_classifier(fitted):
    x, three, two = fitted
    bars = plotting.plot_importance(three).patches
    np.testing.assert_array_equal(sorted(b.get_width() for b in bars), np.sort(three.feature_importances_))
    ax = plotting.plot_importance(three, target="a")
    expected = importances(three.models_[0], three._importance_rows)
    np.testing.assert_array_equal(sorted(b.get_width() for b in ax.patches), np.sort(expected))
    assert ax.get_xlabel() == "importance for the softmax logit of class a (share of the total)"
    np.testing.assert_array_equal([b.get_width() for b in plotting.plot_importance(two, target=True).patches],
                                  [b.get_width() for b in plotting.plot_importance(two).patches])


@pytest.mark.parametrize("plot, needs_target", [
    (lambda est, x, **kw: plotting.plot_partial_dependence(est, x, features=[0], **kw), True),
    (lambda est, x, **kw: plotting.plot_shape_functions(est, features=[0], **kw), True),
    # Without a target, the bars are feature_importances_, of every class.
    (lambda est, x, **kw: plotting.plot_importance(est, **kw), False),
    (lambda est, x, **kw: plotting.plot_waterfall(est, x[:3], **kw), True),
], ids=["dependence", "shape", "importance", "waterfall"])
def test_plots_name_a_bad_target(fitted, plot, needs_target):
    x, three, two = fitted
    with pytest.raises(ValueError, match=r"target 'z' is not one of classes_ \['a', 'b', 'c'\]"):
        plot(three, x, target="z")
    with pytest.raises(ValueError, match=r"target 2 is not one of classes_ \[False, True\]"):
        plot(two, x, target=2)
    reg = ORVRegressor(**KW).fit(x, x[:, 0])
    with pytest.raises(TypeError, match="target names a classifier's class"):
        plot(reg, x, target="a")
    with pytest.raises(ValueError, match="not fitted yet"):
        plot(ORVClassifier(), x, target="a")
    if needs_target:
        with pytest.raises(ValueError, match=r"pass target, one of classes_ \['a', 'b', 'c'\]"):
            plot(three, x)


def test_multiclass_importances_measure_what_moves_the_probabilities(fitted):
    x, three, _ = fitted
    imp = three.feature_importances_
    assert imp.shape == (3,) and np.isclose(imp.sum(), 1.0) and (imp >= 0).all()
    assert imp[2] < min(imp[0], imp[1])  # the noise column
    m = three.models_[0]
    rows = three._importance_rows
    # A function added to every class's logit moves no probability ...
    np.testing.assert_array_equal(softmax_importances([m, m, m], rows), np.zeros(3))
    # ... and logits f and -f are the binary model of log-odds 2f.
    np.testing.assert_allclose(softmax_importances([m, ORV.mean_of([m], scale=-1.0)], rows), importances(m, rows),
                               rtol=1e-12, atol=1e-15)


def test_run_database_records_the_classifier_and_the_report_names_its_loss(tmp_path):
    pd = pytest.importorskip("pandas")
    from orv_py.report import build_report
    from orv_py.rundb import RunDatabase

    x, labels = _data(160, seed=1)
    frame = pd.DataFrame(x, columns=["u", "v", "w"])
    path = tmp_path / "fit.db"
    two = np.where(labels == "b", "yes", "no")
    clf = ORVClassifier(epochs=3, n_trees=2, random_state=0, n_folds=2, visualdb=str(path)).fit(frame, two)
    with RunDatabase(path) as db:
        assert len(db.run_ids()) == 2  # one run per fold's model
        record = db.estimator_fit(db.run_ids()[-1])
    # The classifier's own name, labels and column names, not those of the model it fits on codes.
    assert (record["estimator"], record["classes"], record["loss"]) == ("ORVClassifier", ["no", "yes"], "log_loss")
    assert record["feature_names"] == ["u", "v", "w"]
    np.testing.assert_array_equal(record["feature_importances"], clf.feature_importances_)
    np.testing.assert_array_equal(record["parts"][1]["validation"], clf.validation_score_[1])
    np.testing.assert_array_equal(record["model"].predict(x), clf.decision_function(frame))
    text = build_report(path)
    data = json.loads(re.search(r'<script id="orv-data" type="application/json">(.*?)</script>', text, re.S)
                      .group(1))
    assert data["fit"]["estimator"] == "ORVClassifier"
    curves = data["overview"]["curves"]
    assert (curves["loss"], curves["title"]) == ("log_loss", "mean log-loss (half the binomial deviance)")
    assert data["overview"]["dependence"]["features"]
    assert data["overview"]["scale"] == "log-odds of class yes"
    # More classes: refused before any work, and the file is left as it was.
    size = path.stat().st_size
    with pytest.raises(ValueError, match="visualdb records the fit of two classes only, and y has 3"):
        ORVClassifier(visualdb=str(path)).fit(frame, labels)
    assert path.stat().st_size == size


def test_pickled_and_cloned_classifiers_explain_alike(fitted):
    x, three, two = fitted
    for clf, target in ((three, "b"), (two, False)):
        again = pickle.loads(pickle.dumps(clf))
        np.testing.assert_array_equal(again.feature_importances_, clf.feature_importances_)
        np.testing.assert_array_equal(again.explain(x[:5], target=target).values,
                                      clf.explain(x[:5], target=target).values)
        np.testing.assert_array_equal(
            _pd_line(plotting.plot_partial_dependence(again, x, features=[1], target=target)),
            _pd_line(plotting.plot_partial_dependence(clf, x, features=[1], target=target)))
        fresh = clone(clf)
        assert not hasattr(fresh, "models_") and fresh.get_params() == clf.get_params()
    # A refit on more classes leaves no single model of the fit before.
    refit = clone(two).fit(x[:120], np.repeat(["a", "b", "c"], 40))
    assert not hasattr(refit, "model_")
    refit = pickle.loads(pickle.dumps(two)).fit(x[:120], np.repeat(["a", "b", "c"], 40))
    assert not hasattr(refit, "model_") and len(refit.models_) == 3
