"""More than two classes: ORV.fit(loss="softmax") and ORVClassifier's joint
fit, and the categorical columns of a classifier."""

import numpy as np
import pytest

pytest.importorskip("sklearn")

from sklearn.metrics import log_loss  # noqa: E402

from orv_py import ORV, ORVClassifier  # noqa: E402


def _three(n=300, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    raw = np.column_stack([x[:, 0], -x[:, 0] + x[:, 1], 0.5 * x[:, 2] * x[:, 1]])
    p = np.exp(raw) / np.exp(raw).sum(axis=1, keepdims=True)
    y = (rng.uniform(size=(n, 1)) > np.cumsum(p, axis=1)).sum(axis=1)
    return x, y.astype(np.float64)


def _softmax(raw):
    e = np.exp(raw - raw.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def _mean_log_loss(models, x, y):
    p = _softmax(np.column_stack([m.predict(x) for m in models]))
    return -np.mean(np.log(p[np.arange(len(y)), y.astype(int)]))


def test_native_softmax_fit_is_one_model_per_class_on_the_multinomial_loss():
    x, y = _three()
    seen = []
    models, result = ORV.fit(x[:240], y[:240], 6, n_trees=3, verbosity=0, loss="softmax", n_jobs=1,
                             eval_set=(x[240:], y[240:]),
                             after_epoch=lambda e, m, train, ev: seen.append((len(m), train, ev)))
    assert len(models) == 3 and all(len(m.stage_predictors) == 6 for m in models)
    # The errors are the mean log-loss of the softmax of the models' predictions.
    assert result.err == pytest.approx(_mean_log_loss(models, x[:240], y[:240]), rel=1e-10)
    assert seen[-1][2] == pytest.approx(_mean_log_loss(models, x[240:], y[240:]), rel=1e-10)
    # Each epoch's projection starts from the last one's weights: the training loss never rises.
    train = [t for _, t, _ in seen]
    assert all(b <= a for a, b in zip(train, train[1:])) and train[-1] < 0.8 * np.log(3)
    assert {k for k, _, _ in seen} == {3}
    # The thread count changes no bit.
    again, _ = ORV.fit(x[:240], y[:240], 6, n_trees=3, verbosity=0, loss="softmax", n_jobs=3,
                       eval_set=(x[240:], y[240:]))
    for a, b in zip(models, again):
        np.testing.assert_array_equal(a.predict(x), b.predict(x))


def test_a_class_without_rows_keeps_its_base_score():
    x, y = _three(120)
    models, _ = ORV.fit(x, y, 3, n_trees=2, verbosity=0, loss="softmax", n_classes=4)
    assert len(models) == 4 and len(models[3].stage_predictors) == 0
    p = _softmax(np.column_stack([m.predict(x) for m in models]))
    assert p[:, 3].max() < 1e-9


@pytest.mark.parametrize("kw, message", [
    (dict(y=2.5), "class indices 0 to 2"),
    (dict(y=-1.0), "class indices"),
    (dict(y=3.0, n_classes=3), "class indices 0 to 2"),
    (dict(n_classes=1), "n_classes must be"),
    (dict(loss="log_loss", n_classes=3), "n_classes is read with loss='softmax' only"),
    (dict(eval_y=5.0), "eval_set's y must hold class indices"),
])
def test_native_softmax_refuses_targets_that_are_not_class_indices(kw, message):
    x, y = _three(60)
    y[7] = kw.pop("y", y[7])
    eval_y = y[:10].copy()
    eval_y[0] = kw.pop("eval_y", eval_y[0])
    with pytest.raises(ValueError, match=message):
        ORV.fit(x, y, 2, n_trees=2, verbosity=0, **{"loss": "softmax", **kw}, eval_set=(x[:10], eval_y))


def test_classifier_fits_more_classes_jointly_and_averages_folds():
    x, y = _three(400, seed=1)
    labels = np.array(["a", "b", "c"])[y.astype(int)]
    clf = ORVClassifier(epochs=30, n_trees=3, random_state=0).fit(x[:300], labels[:300])
    assert clf.do_early_stopping_ and len(clf.best_epoch_) == 5 and len(clf.models_) == 3
    raw = clf.decision_function(x[300:])
    proba = clf.predict_proba(x[300:])
    np.testing.assert_allclose(proba, _softmax(raw), rtol=1e-12)
    assert log_loss(labels[300:], proba, labels=clf.classes_) < 0.85 * log_loss(
        labels[300:], np.tile(np.mean(labels[:300, None] == clf.classes_, axis=0), (100, 1)))
    assert clf.feature_importances_.shape == (3,) and clf.feature_importances_.sum() == pytest.approx(1.0)
    # class_weight reaches the joint fit: a class weighed ~0 is barely predicted.
    light = ORVClassifier(epochs=8, n_trees=3, random_state=0, early_stopping=False,
                          class_weight={"a": 1.0, "b": 1.0, "c": 1e-6}).fit(x[:300], labels[:300])
    assert light.predict_proba(x[300:])[:, 2].max() < 0.05


def test_classifier_orders_categorical_levels_for_all_classes():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(2)
    n = 600
    level = rng.choice(list("pqrstu"), size=n)
    # Levels p, q lean to class 0, r, s to class 2, t, u to class 1: no numeric
    # order of the names keeps the classes together.
    lean = {"p": 0, "q": 0, "r": 2, "s": 2, "t": 1, "u": 1}
    y = np.array([lean[v] if rng.uniform() < 0.85 else rng.integers(3) for v in level])
    frame = pd.DataFrame({"level": pd.Categorical(level), "noise": rng.normal(size=n)})
    clf = ORVClassifier(epochs=15, n_trees=3, random_state=0).fit(frame.iloc[:450], y[:450])
    assert clf.categories_[1] is None
    order = list(clf.categories_[0])
    # Levels of one class are next to each other in the code order.
    for a, b in (("p", "q"), ("r", "s"), ("t", "u")):
        assert abs(order.index(a) - order.index(b)) == 1
    assert np.mean(clf.predict(frame.iloc[450:]) == y[450:]) > 0.75
    # A level unseen in fit goes where missing values go: still a probability row.
    unseen = pd.DataFrame({"level": pd.Categorical(["zz"]), "noise": [0.0]})
    np.testing.assert_allclose(clf.predict_proba(unseen).sum(), 1.0)
    # Two classes take the same path, ordered by the second class's frequency.
    binary = y[:450] == 1
    two = ORVClassifier(epochs=6, n_trees=3, random_state=0).fit(frame.iloc[:450], binary)
    assert set(two.categories_[0][-2:]) == {"t", "u"}


def test_dask_classifier_fits_the_local_models_byte_for_byte():
    distributed = pytest.importorskip("distributed")
    import pickle

    from orv_py.dask import DaskORVClassifier

    x, y = _three(120, seed=3)
    params = dict(epochs=4, n_trees=2, n_folds=2, random_state=0, n_jobs=1)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as client:
        for labels in (y, y == 1):  # softmax and binary
            local = ORVClassifier(**params).fit(x, labels)
            remote = DaskORVClassifier(client=client, **params).fit(x, labels)
            assert [pickle.dumps(m) for m in remote.models_] == [pickle.dumps(m) for m in local.models_]
            np.testing.assert_array_equal(remote.best_epoch_, local.best_epoch_)
            np.testing.assert_array_equal(remote.to_local().predict_proba(x), local.predict_proba(x))
    again = pickle.loads(pickle.dumps(remote))
    assert again.client is None
    np.testing.assert_array_equal(again.predict_proba(x), local.predict_proba(x))


def test_class_models_record_softmax_and_round_trip_bit_for_bit(tmp_path):
    import pickle

    x, y = _three(150, seed=4)
    models, _ = ORV.fit(x, y, 4, n_trees=2, verbosity=0, loss="softmax")
    for k, model in enumerate(models):
        assert model.loss == "softmax" and model.quantile is None and model.base_score != 0.0
        data = model.to_bytes()
        path = tmp_path / f"class{k}.orv"
        model.save(path)
        copies = [ORV.from_bytes(data), ORV.load(path), pickle.loads(pickle.dumps(model))]
        for again in copies:
            assert again.to_bytes() == data
            assert (again.loss, again.base_score) == ("softmax", model.base_score)
            np.testing.assert_array_equal(again.predict(x), model.predict(x))
    # The snapshots of after_epoch carry it too, and averaging keeps it.
    seen = []
    ORV.fit(x, y, 1, n_trees=2, verbosity=0, loss="softmax", after_epoch=lambda e, m, t, v: seen.extend(m))
    assert {m.loss for m in seen} == {"softmax"}
    assert ORV.mean_of(models[:2]).loss == "softmax"
    # A class model's raw score is not another loss's: no single-model fit continues it.
    with pytest.raises(ValueError, match="init_model was fitted with loss='softmax'"):
        ORV.fit(x, (y == 1).astype(float), 2, n_trees=2, verbosity=0, loss="log_loss", init_model=models[1])


def test_pickled_multiclass_classifier_predicts_identically():
    import pickle

    x, y = _three(200, seed=5)
    labels = np.array(["a", "b", "c"])[y.astype(int)]
    clf = ORVClassifier(epochs=5, n_trees=2, random_state=0, n_folds=2).fit(x, labels)
    again = pickle.loads(pickle.dumps(clf))
    assert [m.to_bytes() for m in again.models_] == [m.to_bytes() for m in clf.models_]
    np.testing.assert_array_equal(again.decision_function(x), clf.decision_function(x))
    np.testing.assert_array_equal(again.predict_proba(x), clf.predict_proba(x))
    np.testing.assert_array_equal(again.predict(x), clf.predict(x))


def test_classifier_explains_one_class_raw_score():
    x, y = _three(200, seed=6)
    labels = np.array(["a", "b", "c"])[y.astype(int)]
    clf = ORVClassifier(epochs=5, n_trees=2, random_state=0, early_stopping=False).fit(x, labels)
    raw = clf.decision_function(x[:20])
    for k, label in enumerate(clf.classes_):
        exp = clf.explain(x[:20], target=label)
        np.testing.assert_allclose(exp.predictions, raw[:, k], atol=1e-8)
        assert exp.scale == f"softmax logit of class {label}"
    for target, message in ((None, "pass target"), ("z", "'z' is not one of classes_")):
        with pytest.raises(ValueError, match=message):
            clf.explain(x[:2], target=target)
    # Two classes: the log-odds of target, classes_[1] by default, classes_[0]'s the negative.
    two = ORVClassifier(epochs=4, n_trees=2, random_state=0, early_stopping=False).fit(x, labels == "b")
    default, first = two.explain(x[:20]), two.explain(x[:20], target=False)
    np.testing.assert_allclose(default.predictions, two.decision_function(x[:20]), atol=1e-8)
    np.testing.assert_array_equal(first.values, -default.values)
    assert first.base_value == -default.base_value
    assert (default.scale, first.scale) == ("log-odds", "log-odds of class False")


def test_contribution_plots_take_a_classifier_target():
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from orv_py import plotting

    x, y = _three(150, seed=7)
    clf = ORVClassifier(epochs=3, n_trees=2, random_state=0, early_stopping=False).fit(x, y)
    ax = plotting.plot_waterfall(clf, x[:5], target=2.0)
    assert ax.get_xlabel() == "prediction (softmax logit of class 2.0)"
    ax = plotting.plot_beeswarm(clf, x[:30], target=0.0)
    assert ax.get_xlabel().endswith("(softmax logit of class 0.0)")
    with pytest.raises(ValueError, match="pass target"):
        plotting.plot_waterfall(clf, x[:5])
    with pytest.raises(TypeError, match="target names a classifier's class"):
        plotting.plot_beeswarm(clf.explain(x[:5], target=1.0), target=1.0)
    assert "multinomial" in plotting.plot_training_curve(clf).get_ylabel()
    plt.close("all")


def test_early_stopping_ignores_log_loss_falls_below_min_delta():
    from orv_py._early_stopping import EpochMonitor

    # A validation loss falling by 10% an epoch towards 0, as on rows a model
    # separates: the relative tolerance alone never stops it.
    val = 0.02 * 0.9 ** np.arange(60)
    stops = {}
    for min_delta in (0.0, 1e-4):
        monitor = EpochMonitor(60, patience=5, tol=1e-4, verbose=False, min_delta=min_delta)
        stops[min_delta] = next((e for e, v in enumerate(val) if monitor(e, f"model {e}", 0.0, v)), None)
        best = monitor.best_epoch
    assert stops[0.0] is None
    # It stops `patience` epochs after the last fall of more than 1e-4 below
    # the best so far, having counted the large falls before it.
    stop = stops[1e-4]
    assert stop == best + 5 and val[best] < 0.25 * val[0]
    assert val[best] - val[best + 1:stop + 1].min() <= 1e-4


def test_classifier_stops_soon_on_classes_it_separates():
    rng = np.random.default_rng(0)
    x = np.concatenate([rng.normal(c, 0.3, size=(30, 2)) for c in (0, 3, 6)])
    y = np.repeat([0, 1, 2], 30)
    # Without a least improvement its validation log-loss falls for all 100 epochs.
    est = ORVClassifier(random_state=0, n_jobs=1, n_folds=None, early_stopping=True, epochs=100).fit(x, y)
    assert est.n_epochs_ < 50 and est.validation_score_[est.best_epoch_] < 1e-3
