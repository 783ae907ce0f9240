"""Losses beyond the squared error: ORV.fit(loss=...), ORVRegressor(loss=...) and ORVClassifier."""

import pickle

import numpy as np
import pytest

pytest.importorskip("sklearn")

from sklearn.metrics import log_loss, mean_pinball_loss, mean_poisson_deviance  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

from orv_py import ORV, ORVClassifier, ORVRegressor  # noqa: E402


def _counts(n=400, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, size=(n, 3))
    mu = np.exp(0.3 + x[:, 0] - 0.8 * x[:, 1] ** 2)
    return x, rng.poisson(mu).astype(np.float64), mu


def _small(cls, **kw):
    return cls(epochs=kw.pop("epochs", 12), n_trees=kw.pop("n_trees", 4), random_state=0, **kw)


def test_native_fit_predicts_raw_scores_from_a_base_score():
    x, y, _ = _counts()
    model, result = ORV.fit(x, y, 6, n_trees=4, loss="poisson", verbosity=0)
    raw = model.predict(x)
    assert model.base_score != 0.0
    np.testing.assert_allclose(np.exp(raw), result.y_hat, rtol=1e-12)
    assert mean_poisson_deviance(y, np.exp(raw)) < 0.9 * mean_poisson_deviance(y, np.full_like(y, y.mean()))
    # Pickling keeps the base score.
    again = pickle.loads(pickle.dumps(model))
    assert again.base_score == model.base_score
    np.testing.assert_array_equal(again.predict(x), raw)
    # A squared-error model has none and is unchanged.
    plain, _ = ORV.fit(x, y, 2, n_trees=2, verbosity=0)
    assert plain.base_score == 0.0


@pytest.mark.parametrize(
    "kw, message",
    [
        (dict(loss="hinge"), "loss must be one of"),
        (dict(loss="quantile", quantile=1.5), "quantile must be a number in"),
        (dict(loss="poisson", y_shift=-10.0), r"loss='poisson' requires non-negative y and sum\(y\) > 0."),
        (dict(loss="gamma"), "loss='gamma' requires strictly positive y."),
        (dict(loss="poisson", newton_ridge=-1.0), "newton_ridge must be a finite number >= 0, got -1.0"),
        (dict(loss="poisson", newton_ridge=float("inf")), "newton_ridge must be a finite number >= 0"),
        (dict(loss="poisson", newton_tolerance=-1e-3), "newton_tolerance must be a finite number >= 0"),
        (dict(loss="poisson", newton_tolerance=float("nan")), "newton_tolerance must be a finite number >= 0"),
        (dict(loss="poisson", newton_max_steps=0), "newton_max_steps must be None or a positive integer, got 0"),
        (dict(loss="poisson", newton_full_every=0), "newton_full_every must be None or a positive integer, got 0"),
    ],
)
def test_native_fit_refuses_bad_losses_and_targets(kw, message):
    x, y, _ = _counts(60)
    y = y + kw.pop("y_shift", 0.0)
    with pytest.raises(ValueError, match=message):
        ORV.fit(x, y, 2, n_trees=2, verbosity=0, **kw)


@pytest.mark.parametrize("loss, n_classes", [("poisson", None), ("softmax", 3)])
def test_newton_ridge_defaults_to_today_and_shrinks_the_stages(loss, n_classes):
    x, y, _ = _counts(300)
    if loss == "softmax":
        y = np.minimum(y, 2.0)
    kw = dict(n_trees=3, loss=loss, n_classes=n_classes, verbosity=0)

    def fit(**extra):
        models, result = ORV.fit(x, y, 4, **kw, **extra)
        models = models if isinstance(models, list) else [models]
        scale = sum(abs(s.scaling_plus) + abs(s.scaling_minus) for m in models for s in m.stage_predictors)
        return [m.predict(x) for m in models], scale, result.err

    raw, scale, error = fit()
    same, _, _ = fit(newton_ridge=1e-3)
    for a, b in zip(raw, same):
        np.testing.assert_array_equal(a, b)
    _, loose_scale, _ = fit(newton_ridge=0.0)
    _, tight_scale, tight_error = fit(newton_ridge=10.0)
    # More ridge: smaller stage weights (a much larger one also fits worse).
    assert tight_scale < scale < loose_scale
    assert error < tight_error


@pytest.mark.parametrize("loss, n_classes", [("poisson", None), ("log_loss", None), ("softmax", 3)])
def test_projection_settings_default_to_today_and_cut_the_projection(loss, n_classes):
    x, y, _ = _counts(300)
    if loss != "poisson":
        y = np.minimum(y, 2.0 if loss == "softmax" else 1.0)
    kw = dict(n_trees=3, loss=loss, n_classes=n_classes, verbosity=0)

    def fit(epochs=6, **extra):
        seen = []

        def after_epoch(epoch, model, train_error, eval_error):
            # Every class's stage weights as this epoch left them.
            models = model if isinstance(model, list) else [model]
            seen.append([(s.scaling_plus, s.scaling_minus) for m in models for s in m.stage_predictors])

        models, result = ORV.fit(x, y, epochs, **kw, **extra, after_epoch=after_epoch)
        models = models if isinstance(models, list) else [models]
        return models, seen, result.err

    models, _, error = fit()
    same, _, _ = fit(newton_tolerance=1e-9, newton_max_steps=50, newton_full_every=1)
    for a, b in zip(models, same):
        np.testing.assert_array_equal(a.predict(x), b.predict(x))
    # One epoch without a ridge: the same first step, which the full projection only improves on.
    _, _, full = fit(epochs=1, newton_ridge=0.0)
    _, _, one_step = fit(epochs=1, newton_ridge=0.0, newton_max_steps=1)
    _, _, loose = fit(epochs=1, newton_ridge=0.0, newton_tolerance=0.1)
    assert full < one_step and full <= loose

    # Every third epoch re-fits all stages; between them the older ones keep their weights.
    models, seen, _ = fit(newton_full_every=3)
    for e in (1, 3, 4):
        older = [s for j, s in enumerate(seen[e]) if (j % (e + 1)) < e]
        assert older == seen[e - 1]
    for e in (2, 5):
        assert [s for j, s in enumerate(seen[e]) if (j % (e + 1)) < e] != seen[e - 1]
    # A fit continued from epoch 4's model goes on as the longer fit did.
    first, _, _ = fit(epochs=4, newton_full_every=3)
    init = first if loss == "softmax" else first[0]
    continued, _, _ = fit(epochs=6, newton_full_every=3, init_model=init)
    for a, b in zip(models, continued):
        np.testing.assert_array_equal(a.predict(x), b.predict(x))


@pytest.mark.parametrize("loss, y_shift, message", [
    ("poisson", -10.0, r"loss='poisson' requires non-negative y and sum\(y\) > 0."),
    ("gamma", 0.0, "loss='gamma' requires strictly positive y."),
])
def test_regressor_refuses_targets_outside_the_domain(loss, y_shift, message):
    x, y, _ = _counts(60)
    with pytest.raises(ValueError, match=message):
        ORVRegressor(loss=loss).fit(x, y + y_shift)


def test_regressor_losses_beat_the_constant_on_their_own_metric():
    x, y, mu = _counts(600)
    pois = _small(ORVRegressor, loss="poisson").fit(x, y)
    pred = pois.predict(x)
    assert np.all(pred > 0)
    assert mean_poisson_deviance(y, pred) < 0.9 * mean_poisson_deviance(y, np.full_like(y, y.mean()))
    assert pois.target_scale_ == 1.0
    # A continuous target for the quantiles: the low quantiles of counts are a constant 0.
    y = mu * np.exp(np.random.default_rng(1).normal(scale=0.5, size=mu.size))
    for q in (0.1, 0.9):
        est = _small(ORVRegressor, loss="quantile", quantile=q).fit(x, y)
        pq = est.predict(x)
        assert mean_pinball_loss(y, pq, alpha=q) < mean_pinball_loss(y, np.full_like(y, np.quantile(y, q)), alpha=q)
        assert abs(np.mean(y <= pq) - q) < 0.1


def _binary(n=300, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    p = 1 / (1 + np.exp(-(2 * x[:, 0] - x[:, 1] + 0.5 * x[:, 2] * x[:, 3])))
    return x, (rng.uniform(size=n) < p)


def test_classifier_binary_labels_probabilities_and_pickling():
    x, y = _binary()
    labels = np.where(y, "yes", "no")
    clf = _small(ORVClassifier).fit(x, labels)
    assert list(clf.classes_) == ["no", "yes"]
    proba = clf.predict_proba(x)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_allclose(proba[:, 1], 1 / (1 + np.exp(-clf.decision_function(x))))
    np.testing.assert_allclose(clf.predict_log_proba(x), np.log(proba))
    assert log_loss(labels, proba, labels=clf.classes_) < 0.8 * log_loss(labels, np.full_like(proba, 0.5))
    assert set(clf.predict(x)) <= {"no", "yes"}
    again = pickle.loads(pickle.dumps(clf))
    np.testing.assert_array_equal(again.predict_proba(x), proba)
    # Early stopping watches the validation log-loss.
    assert clf.do_early_stopping_
    assert all(np.all(np.asarray(v) > 0) for v in clf.validation_score_)
    explanation = clf.explain(x[:5])
    np.testing.assert_allclose(explanation.predictions, clf.decision_function(x[:5]), atol=1e-8)


def test_classifier_multiclass_one_model_per_class():
    from sklearn.datasets import load_iris

    x, y = load_iris(return_X_y=True)
    clf = _small(ORVClassifier, early_stopping=False).fit(x, y)
    assert len(clf.models_) == 3
    proba = clf.predict_proba(x)
    assert proba.shape == (150, 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    assert np.mean(clf.predict(x) == y) > 0.9
    with pytest.raises(ValueError, match="pass target"):
        clf.explain(x[:2])


def test_classifier_refuses_a_single_class_and_unknown_validation_labels():
    x, y = _binary(50)
    with pytest.raises(ValueError, match="class"):
        ORVClassifier().fit(x, np.zeros(50))
    with pytest.raises(ValueError, match="not seen in y"):
        ORVClassifier().fit(x, y.astype(int), X_val=x[:5], y_val=np.array([0, 1, 2, 0, 1]))


@pytest.mark.parametrize("n_classes", [2, 3])
def test_classifier_names_an_infinite_x_in_the_callers_terms(n_classes):
    # The native message counts the rows of the fold that failed, which the
    # caller never sees (and which differ from fold to fold).
    x, y = _binary(120)
    y = (y + (x[:, 1] > 0.5)) % n_classes
    x[7, 2] = np.inf
    with pytest.raises(ValueError, match=r"^Input X contains infinity\.$"):
        ORVClassifier(epochs=2, n_trees=2, n_folds=4, random_state=0).fit(x, y)


def test_losses_learn_missing_cells_and_refuse_a_sampled_projection():
    rng = np.random.default_rng(3)
    x = rng.uniform(-1, 1, size=(400, 2))
    missing = rng.uniform(size=400) < 0.3
    x[missing, 0] = np.nan
    # The class follows the missing cells: only a fit that sees them separates it.
    y = np.where(missing, rng.uniform(size=400) < 0.9, rng.uniform(size=400) < 0.1)
    clf = _small(ORVClassifier, early_stopping=False).fit(x, y)
    proba = clf.predict_proba(x)[:, 1]
    assert proba[missing].mean() > 0.7 > 0.3 > proba[~missing].mean()
    xc, counts, _ = _counts()
    with pytest.raises(ValueError, match="projection_rows is not supported with loss='poisson'"):
        ORV.fit(xc, counts, 2, n_trees=2, verbosity=0, loss="poisson", projection_rows=100)
    with pytest.raises(ValueError, match="projection_rows"):
        _small(ORVRegressor, loss="poisson", projection_rows=100, early_stopping=False).fit(xc, counts)


# Early stopping's folds split rows, not weights: a row of weight 2 is not
# the same fit as two copies of it, which may fall in different folds.
@parametrize_with_checks([_small(ORVClassifier)], expected_failed_checks=lambda est: {
    "check_sample_weight_equivalence_on_dense_data": "folds split rows: a weight of 2 is not two copies of a row"})
def test_scikit_learn_checks(estimator, check):
    check(estimator)
