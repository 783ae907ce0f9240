"""ORVRegressor.fit(..., sample_weight): the weights go with their rows into
every fold's fit and validation error, the validation error is the weighted
one, and bad weights are a ValueError."""

import numpy as np
import pytest

pytest.importorskip("sklearn")

from orv_py import ORVRegressor  # noqa: E402
from orv_py import estimator as estimator_module  # noqa: E402


def _data(n=240, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, size=(n, 3))
    y = x[:, 0] + np.sin(3 * x[:, 1]) + 0.1 * rng.normal(size=n)
    w = rng.uniform(0.0, 3.0, size=n)
    return x, y, w


@pytest.mark.parametrize("kw", [dict(), dict(n_folds=None)])
def test_weights_follow_their_rows_into_every_fit_and_validation(kw):
    x, y, w = _data()
    weight_of = {tuple(row): v for row, v in zip(x, w)}
    calls = []

    def spy(xf, yf, epochs, args, after_epoch, eval_set, init_model):
        calls.append((xf, args["sample_weight"], eval_set))
        return estimator_module.fit_locally(xf, yf, epochs, args, after_epoch, eval_set, init_model)

    est = ORVRegressor(epochs=3, n_trees=2, random_state=0, **kw)
    estimator_module.fit_estimator(est, x, y, None, None, spy, sample_weight=w)
    assert len(calls) == (5 if not kw else 1)
    for xf, wf, (xv, _, wv) in calls:
        assert len(xf) + len(xv) == len(x)
        np.testing.assert_array_equal(wf, [weight_of[tuple(r)] for r in xf])
        np.testing.assert_array_equal(wv, [weight_of[tuple(r)] for r in xv])


def test_early_stopping_watches_the_weighted_validation_error():
    x, y, w = _data()
    xv, yv, wv = _data(80, seed=1)
    wv[:40] = 0.0  # the first half does not count
    kw = dict(epochs=8, n_trees=2, random_state=0, clip_predictions=False)
    est = ORVRegressor(**kw).fit(x, y, w, X_val=xv, y_val=yv, sample_weight_val=wv)
    # The kept model is the best epoch's: its score is its weighted mean
    # squared error on the validation rows.
    want = np.average((yv - est.predict(xv)) ** 2, weights=wv)
    assert est.validation_score_[est.best_epoch_] == pytest.approx(want, rel=1e-12)
    assert est.score(xv, yv, sample_weight=wv) == pytest.approx(
        1 - want / np.average((yv - np.average(yv, weights=wv)) ** 2, weights=wv), rel=1e-9)
    unweighted = ORVRegressor(**kw).fit(x, y, w, X_val=xv, y_val=yv)
    assert unweighted.validation_score_[-1] != est.validation_score_[-1]
    # The weights change the model; weights all 1 do not.
    plain = ORVRegressor(**kw).fit(x, y, X_val=xv, y_val=yv)
    ones = ORVRegressor(**kw).fit(x, y, np.ones(len(y)), X_val=xv, y_val=yv)
    assert ones.model_.to_bytes() == plain.model_.to_bytes()
    assert est.model_.to_bytes() != plain.model_.to_bytes()


def test_zero_weights_drop_rows_from_the_target_scale_and_range():
    x, y, _ = _data()
    w = np.ones(len(y))
    w[np.argmax(y)] = 0.0
    est = ORVRegressor(epochs=2, n_trees=2, random_state=0, early_stopping=False).fit(x, y, w)
    assert est.target_range_[1] == np.max(y[w > 0])
    assert est.target_scale_ == pytest.approx(np.std(y[w > 0]), rel=1e-12)


@pytest.mark.parametrize("fit_kw, match", [
    (dict(sample_weight=-np.ones(240)), "Negative values"),
    (dict(sample_weight=np.full(240, np.nan)), "NaN"),
    (dict(sample_weight=np.ones(7)), "7"),
    (dict(sample_weight=np.zeros(240)), "zero"),
    (dict(sample_weight_val=np.ones(240)), "without X_val"),
])
def test_unusable_weights_are_a_value_error(fit_kw, match):
    x, y, _ = _data()
    with pytest.raises(ValueError, match=match):
        ORVRegressor(epochs=2, n_trees=2, random_state=0).fit(x, y, **fit_kw)


def test_categorical_levels_are_ordered_by_the_weighted_mean_target():
    # Level "a" has the higher mean target only through its rows of weight 0.
    colour = np.array(["a"] * 60 + ["b"] * 60, dtype=object)[:, None]
    y = np.r_[np.full(30, 10.0), np.full(30, -1.0), np.zeros(60)]
    w = np.r_[np.zeros(30), np.ones(90)]
    est = ORVRegressor(epochs=1, n_trees=1, random_state=0, early_stopping=False, categorical_features=[0])
    assert est.fit(colour, y).categories_[0].tolist() == ["b", "a"]
    assert est.fit(colour, y, w).categories_[0].tolist() == ["a", "b"]
