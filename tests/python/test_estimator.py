import math
import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")
from sklearn.base import clone  # noqa: E402
from sklearn.model_selection import GridSearchCV, cross_val_score  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

from orv_py import ORV, ORVRegressor  # noqa: E402


def _small(**kw):
    """A quick estimator for the tests: few trees, few epochs."""
    return ORVRegressor(epochs=kw.pop("epochs", 15), n_trees=kw.pop("n_trees", 4), random_state=0, **kw)


# As scikit-learn does for its own estimators whose weights cannot match
# removed or repeated rows: random split proposals are drawn among the rows'
# positions, so a row of weight 0 (or a repeated one) changes the draws; and
# even with best splits a 15-epoch fit moves with the order it adds rows in
# (reordering the same rows moves it as much), beyond the check's tolerance.
_EXPECTED_FAILED = {
    "check_sample_weight_equivalence_on_dense_data":
        "random split proposals are drawn by row position, and the fit is sensitive to the order of its "
        "sums beyond the check's tolerance: weights match repeated rows only approximately",
}


@parametrize_with_checks([_small()], expected_failed_checks=lambda est: _EXPECTED_FAILED)
def test_scikit_learn_checks(estimator, check):
    check(estimator)


def _data(n=150, p=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, size=(n, p))
    y = 3.0 + x[:, 0] + np.sin(3 * x[:, 1]) + 0.05 * rng.normal(size=n)
    return x, y


@pytest.mark.filterwarnings("ignore:X does not have valid feature names")
def test_inputs_of_any_real_dtype_lists_and_frames_fit_the_same_model():
    pd = pytest.importorskip("pandas")
    x, y = _data()
    x, y = np.round(x * 100), np.round(y * 8) / 8  # exact in every dtype below
    reference = _small().fit(x, y).predict(x)
    frame = pd.DataFrame(x, columns=["a", "b", "c"])
    for xx, yy in [
        (x.astype(np.float32), y),
        (x.astype(np.int64), y.astype(np.float32)),
        (x.tolist(), y.tolist()),
        (np.asfortranarray(x), y),
        (frame, pd.Series(y)),
    ]:
        np.testing.assert_array_equal(_small().fit(xx, yy).predict(x), reference)


def test_predict_checks_column_count_and_names():
    pd = pytest.importorskip("pandas")
    x, y = _data()
    frame = pd.DataFrame(x, columns=["a", "b", "c"])
    est = _small(epochs=2).fit(frame, y)
    np.testing.assert_array_equal(est.feature_names_in_, ["a", "b", "c"])
    assert est.n_features_in_ == 3
    with pytest.raises(ValueError, match="feature names"):
        est.predict(frame.rename(columns={"c": "d"}))
    with pytest.raises(ValueError, match="feature names"):
        est.predict(frame[["b", "a", "c"]])
    with pytest.raises(ValueError, match="3 features"), warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the missing names are reported too
        est.predict(x[:, :2])
    with pytest.warns(UserWarning, match="does not have valid feature names"):
        est.predict(x)


@pytest.mark.parametrize(
    "name, value",
    [
        ("alpha", math.nan),
        ("alpha", -1.0),
        ("colsample_bytree", 0.0),
        ("colsample_bytree", math.nan),
        ("decay", math.nan),
        ("epochs", 0),
        ("n_trees", 0),
        ("n_iter", 2.5),
        ("min_interval_samples", 0),
        ("similarity_threshold", 1.0),
        ("split_strategy", "Random"),
        ("refinement_strategy", "L2"),
        ("verbose", -1),
        ("colsample_bytree", 1.5),
        ("tilt_rho", math.nan),
        ("early_stopping", "yes"),
        ("validation_fraction", 1.0),
        ("n_iter_no_change", 0),
        ("tol", -1e-3),
        ("n_folds", 1),
        ("clip_predictions", "yes"),
        ("max_bins", 1),
        ("n_jobs", 0),
    ],
)
def test_invalid_parameter_is_a_value_error_naming_it(name, value):
    x, y = _data(n=30)
    with pytest.raises(ValueError, match=f"'{name}' parameter"):
        ORVRegressor(**{name: value}).fit(x, y)


def test_parameters_mirror_the_native_table():
    from orv_py import _orv_py

    rows = [e for e in _orv_py._FIT_PARAMETERS if not e["keyword_only"] and e["estimator"] is not None]
    params = ORVRegressor().get_params()
    for e in rows:
        assert params[e["name"]] == e["estimator"]["default"], e["name"]
        assert f"\n    {e['name']} : " in ORVRegressor.__doc__, e["name"]
    # The knobs that change no fit are ORV.fit's alone; one verbosity knob.
    for gone in ("prior_sample_size", "update_clamp", "bagged", "min_split_loss", "verbosity"):
        assert gone not in params
        with pytest.raises(TypeError):
            ORVRegressor(**{gone: 0})


# Each parameter the estimator keeps, set to a value that should matter on this
# data; the defaults' predictions must change. (For top_k and must_fill_all_k
# the base already uses split_strategy="top_k".)
CHANGES_THE_FIT = [
    ({}, dict(decay=0.3)),
    ({}, dict(n_trees=2)),
    ({}, dict(n_iter=3)),
    ({}, dict(split_try=1)),
    ({}, dict(alpha=5.0)),
    ({}, dict(complexity_penalty=1e6)),
    ({}, dict(min_interval_samples=40)),
    ({}, dict(refinement_strategy="huber")),
    ({}, dict(tilt_tau=50.0)),
    ({}, dict(tilt_rho=50.0)),
    ({}, dict(split_strategy="best_split")),
    ({}, dict(similarity_threshold=0.5)),
    ({}, dict(colsample_bytree=0.3)),
    (dict(split_strategy="top_k"), dict(top_k=1)),
    (dict(split_strategy="top_k", top_k=5000), dict(must_fill_all_k=False)),  # fewer candidates than top_k
]


@pytest.mark.parametrize("base,change", CHANGES_THE_FIT, ids=lambda v: ",".join(v) if v else "")
def test_every_parameter_changes_the_fit(base, change):
    x, y = _data(n=200, p=5)
    args = dict(dict(epochs=3, n_trees=4, early_stopping=False, random_state=3), **base)
    reference = ORVRegressor(**args).fit(x, y).predict(x)
    changed = ORVRegressor(**{**args, **change}).fit(x, y).predict(x)
    assert not np.array_equal(reference, changed)


def test_early_stopping_keeps_the_best_epochs_model():
    from sklearn.model_selection import train_test_split

    rng = np.random.default_rng(5)
    x = rng.uniform(-1, 1, size=(300, 4))
    y = 5.0 + x[:, 0] + rng.normal(size=300)  # mostly noise: validation error turns up early
    est = ORVRegressor(epochs=60, n_trees=3, n_iter_no_change=3, tol=0.0, early_stopping=True, n_folds=None,
                       random_state=11)
    est.fit(x, y)

    assert est.do_early_stopping_
    assert est.n_epochs_ == est.best_epoch_ + 1 + 3 < 60
    assert len(est.train_score_) == len(est.validation_score_) == est.n_epochs_
    assert est.best_epoch_ == int(np.argmin(est.validation_score_))
    assert len(est.model_.stage_predictors) == est.best_epoch_ + 1

    # The kept model is the projection the fit made at the best epoch: the
    # same as a plain fit of the standardised target that ends there, with its
    # weights scaled back.
    s = est.target_scale_
    assert s == pytest.approx(np.std(y), rel=1e-12)
    x_fit, x_val, y_fit, _ = train_test_split(x, y / s, test_size=0.1, random_state=np.random.RandomState(11))
    params = dict(n_trees=3, split_try=est.split_try, alpha=est.alpha, seed=11, verbosity=0)
    plain, result = ORV.fit(x_fit, y_fit, est.best_epoch_ + 1, **params)
    plain = ORV.mean_of([plain], scale=s)
    np.testing.assert_array_equal(est.model_.predict(x_val), plain.predict(x_val))
    np.testing.assert_array_equal(est.predict(x), np.clip(plain.predict(x), *est.target_range_))
    assert est.train_score_[est.best_epoch_] == result.err * s**2


def test_folds_average_one_early_stopped_model_per_fold():
    from sklearn.model_selection import KFold

    x, y = _data(n=200)
    est = ORVRegressor(epochs=30, n_trees=3, n_iter_no_change=3, n_folds=4, random_state=7).fit(x, y)
    assert est.do_early_stopping_
    assert est.best_epoch_.shape == est.n_epochs_.shape == (4,)
    assert len(est.model_.stage_predictors) == int(np.sum(est.best_epoch_ + 1))
    # Each fold's model is the plain fit on the other folds, stopped at that fold's best
    # epoch, with a seed of its own; the model is their average.
    folds = KFold(4, shuffle=True, random_state=np.random.RandomState(7)).split(x)
    y_units = y / est.target_scale_
    plain = []
    for k, (fit_rows, val_rows) in enumerate(folds):
        assert est.best_epoch_[k] == int(np.argmin(est.validation_score_[k]))
        assert len(est.train_score_[k]) == len(est.validation_score_[k]) == est.n_epochs_[k]
        plain.append(ORV.fit(x[fit_rows], y_units[fit_rows], int(est.best_epoch_[k]) + 1, n_trees=3,
                             split_try=est.split_try, alpha=est.alpha, seed=7 + k, verbosity=0)[0])
    mean = np.mean([m.predict(x) for m in plain], axis=0) * est.target_scale_
    np.testing.assert_allclose(est.model_.predict(x), mean, rtol=1e-9, atol=1e-9)
    np.testing.assert_array_equal(ORV.mean_of(plain, scale=est.target_scale_).predict(x), est.model_.predict(x))
    # Deterministic for a seed.
    again = clone(est).fit(x, y)
    assert again.model_.to_bytes() == est.model_.to_bytes()

    with pytest.raises(ValueError, match="n_folds=4 needs at least 4 samples"):
        clone(est).set_params(early_stopping=True).fit(x[:3], y[:3])


@pytest.mark.parametrize("rows, folds", [(39, 5), (40, 10), (199, 10), (200, 5)])
def test_auto_folds_are_ten_on_small_data_from_four_rows_per_fold(rows, folds):
    from orv_py import ORVClassifier

    x, y = _data(n=rows)
    assert ORVRegressor(epochs=2, n_trees=2, random_state=1).fit(x, y).n_epochs_.shape == (folds,)
    # The other losses keep five folds, and so the classifiers.
    assert ORVRegressor(epochs=2, n_trees=2, random_state=1, loss="poisson").fit(x, y).n_epochs_.shape == (5,)
    labels = (y > np.median(y)).astype(int)
    assert ORVClassifier(epochs=2, n_trees=2, random_state=1).fit(x, labels).n_epochs_.shape == (5,)


@pytest.mark.parametrize("rows, squared, folds", [
    (39, True, 5), (40, True, 10), (199, True, 10), (200, True, 5), (19_999, True, 5), (20_000, True, 3),
    (50_000, True, 3), (199_999, True, 3), (200_000, True, None),
    # The other losses and the classifiers: five folds below 200 000 rows.
    (40, False, 5), (50_000, False, 5), (199_999, False, 5), (200_000, False, None),
])
def test_auto_folds_by_training_rows(rows, squared, folds):
    from orv_py import estimator

    assert estimator._n_folds("auto", rows, squared_error=squared) == folds
    assert estimator._n_folds(4, rows, squared_error=squared) == 4
    assert estimator._n_folds(None, rows, squared_error=squared) is None


@pytest.mark.parametrize("option, fitted, samples", [
    ("auto", 131_071, None), ("auto", 131_072, 32_768), (None, 10**6, None), (100, 101, 100), (100, 100, None),
])
def test_rows_per_tree_by_fitted_rows(option, fitted, samples):
    from orv_py import estimator

    assert estimator._max_samples(option, fitted) == samples


def test_auto_folds_give_way_to_one_held_out_fraction_on_many_rows(monkeypatch):
    from orv_py import estimator

    monkeypatch.setattr(estimator, "_SQUARED_FOLDS", ((250, 5),))
    x, y = _data(n=300)
    small = ORVRegressor(epochs=3, n_trees=2, random_state=1).fit(x[:249], y[:249])
    assert small.n_epochs_.shape == (5,)
    large = ORVRegressor(epochs=3, n_trees=2, random_state=1).fit(x, y)
    single = ORVRegressor(epochs=3, n_trees=2, random_state=1, n_folds=None).fit(x, y)
    assert np.ndim(large.n_epochs_) == 0
    assert large.model_.to_bytes() == single.model_.to_bytes()


def test_the_unit_of_the_target_does_not_matter():
    x, y = _data()
    base = _small().fit(x, y)
    # A power of two scales every step of the fit exactly.
    tiny = _small().fit(x, y * 2.0**-40)
    assert tiny.target_scale_ == base.target_scale_ * 2.0**-40
    np.testing.assert_array_equal(tiny.predict(x), base.predict(x) * 2.0**-40)
    for a, b in zip(tiny.validation_score_, base.validation_score_, strict=True):
        np.testing.assert_array_equal(a, b * 2.0**-80)
    # Other units agree up to rounding; the fit once learnt nothing from a target in 1e-9 units.
    r2 = base.score(x, y)
    for c in (1e-9, 1e-3, 1e6):
        assert _small().fit(x, y * c).score(x, y * c) == pytest.approx(r2, abs=0.05)
    assert _small().fit(x, np.full_like(y, 1e-12)).target_scale_ == 1.0
    # A target near the largest float: no overflow warning, and early stopping still compares epochs.
    extreme = y.copy()
    extreme[0] = 1e300
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        est = _small().fit(x, extreme)
    assert np.isfinite(est.model_.predict(x[:5])).all()


def test_a_target_the_model_cannot_scale_back_is_refused_at_fit():
    """y = +-1.7e308: the fit in units of the standard deviation worked, but
    scaled back the model predicted NaN (inf - inf), without a word."""
    x, _ = _data(n=300)
    sign = np.where(np.random.default_rng(1).random(300) < 0.5, -1.0, 1.0)
    for kw in ({}, {"early_stopping": False}):
        with pytest.raises(ValueError, match="y is too large to be modelled in float64"):
            _small(**kw).fit(x, sign * 1.7e308)
    # Natively the target's squares overflow every gain of the fit: refused before fitting.
    with pytest.raises(ValueError, match=r"y is too large to fit: the sum of its squares overflows \(largest \|y\| is 1\.7e308\)"):
        ORV.fit(x, sign * 1.7e308, 2, n_trees=2, n_iter=3, verbosity=0)
    # A large target that still scales back fits, with finite predictions.
    est = _small().fit(x, sign * 1e300)
    assert np.isfinite(est.model_.predict(x)).all()


def test_the_unit_of_a_feature_does_not_matter():
    """Columns are fitted in power-of-two units of their own: the same fit,
    and model_ predicts in the caller's units. A column of 1e-20 units once
    fell under the tie rule (differences < 2.2e-16) and gave a constant model."""
    x, y = _data(n=200)
    base = _small().fit(x, y)
    scales = np.array([2.0**-60, 1.0, 2.0**60])
    scaled = _small().fit(x * scales, y)
    assert scaled.predict(x * scales).tobytes() == base.predict(x).tobytes()
    assert scaled.model_.predict(x * scales).tobytes() == base.model_.predict(x).tobytes()
    np.testing.assert_array_equal(scaled.feature_importances_, base.feature_importances_)
    splits = lambda est, j: np.concatenate(  # noqa: E731
        [s.combined_grid_tensor.splits[j] for s in est.model_.stage_predictors])
    for j in range(3):
        np.testing.assert_array_equal(splits(scaled, j), splits(base, j) * scales[j])
    tiny = _small().fit(x * 1e-20, y)
    assert tiny.score(x * 1e-20, y) == pytest.approx(base.score(x, y), abs=0.02)
    assert any(len(splits(tiny, j)) for j in range(3))


def test_predictions_stay_within_the_training_target_range():
    x, y = _data()
    far = np.vstack([x, 4 * x, -4 * x])  # rows unlike the training data: the model extrapolates
    est = _small(alpha=0.0, early_stopping=False).fit(x, y)  # far, without the ridge penalty
    assert est.target_range_ == (y.min(), y.max())
    raw = est.model_.predict(far)
    assert raw.min() < y.min() or raw.max() > y.max()  # the fixture does leave the range
    np.testing.assert_array_equal(est.predict(far), np.clip(raw, y.min(), y.max()))
    np.testing.assert_array_equal(est.set_params(clip_predictions=False).predict(far), raw)


def test_verbose_prints_one_line_per_epoch_and_zero_is_silent(capfd):
    x, y = _data()
    est = _small(epochs=4, verbose=1, early_stopping=True, n_folds=None).fit(x, y)
    lines = capfd.readouterr().out.splitlines()
    assert len(lines) == est.n_epochs_ == 4
    assert lines[0].startswith("Epoch 1/4: ") and "train MSE" in lines[0] and "validation MSE" in lines[0]
    assert "s left" in lines[0] and "s left" not in lines[-1]

    est = _small(epochs=4, verbose=1, early_stopping=True, n_folds=3).fit(x, y)
    lines = capfd.readouterr().out.splitlines()
    assert len(lines) == sum(est.n_epochs_) == 12
    # The folds may run at once: each one's lines are whole, in its own order.
    assert {line[:21] for line in lines} >= {"Fold 1/3: Epoch 1/4: ", "Fold 3/3: Epoch 4/4: "}

    _small(epochs=4).fit(x, y)
    assert capfd.readouterr().out == ""

    # From 2 on the native fit's own lines follow: 2 info, 3 debug.
    _small(epochs=2, verbose=2, early_stopping=False).fit(x, y)
    out = capfd.readouterr().out
    assert "Fitting boosted model with hyperparameters" in out and "Epoch 2/2" in out and "DEBUG" not in out
    _small(epochs=1, verbose=3, early_stopping=False).fit(x, y)
    assert "DEBUG" in capfd.readouterr().out


def test_clone_grid_search_cross_val_and_pipeline():
    x, y = _data()
    est = _small(epochs=3)
    assert clone(est).get_params() == est.get_params()

    scores = cross_val_score(est, x, y, cv=3)
    assert scores.shape == (3,) and np.all(np.isfinite(scores))

    search = GridSearchCV(est, {"n_iter": [2, 6]}, cv=2).fit(x, y)
    assert search.best_params_["n_iter"] in (2, 6)
    assert search.predict(x).shape == (len(y),)

    pipe = make_pipeline(StandardScaler(), est).fit(x, y)
    assert pipe.score(x, y) > 0.5


def test_validation_scores_are_those_of_the_kept_models_own_predictions():
    """The native fit measures every epoch on the held-out rows; the scores
    must be predict's mean squared errors there, bit for bit."""
    from sklearn.model_selection import train_test_split

    x, y = _data(n=300)
    est = ORVRegressor(epochs=6, n_trees=3, n_folds=None, n_iter_no_change=10, random_state=4).fit(x, y)
    s = est.target_scale_
    _, x_val, _, y_val = train_test_split(x, y / s, test_size=0.1, random_state=np.random.RandomState(4))
    kept = ORV.mean_of([est.model_], scale=1 / s)  # back in the fit's units
    assert len(est.validation_score_) == 6
    assert est.validation_score_[est.best_epoch_] == pytest.approx(np.mean((y_val - kept.predict(x_val)) ** 2) * s**2,
                                                                  rel=1e-12)


def _binary_and_uniform(n, seed, b_first):
    """y = 3 b + u + noise: b (P(b=1) = 0.3) carries 96% of the signal's
    variance, and 0.83 of its mean absolute deviation (3 * 0.42 against 0.25).
    The variance of the log factors gave b about 0.04 on such data."""
    rng = np.random.default_rng(seed)
    b = (rng.uniform(size=n) < 0.3).astype(np.float64)
    u = rng.uniform(size=n)
    y = 3 * b + u + 0.5 * rng.normal(size=n)  # R² about 0.89
    return (np.column_stack([b, u]) if b_first else np.column_stack([u, b])), y


@pytest.mark.parametrize("case", ["binary first", "binary second", "additive"])
def test_importances_rank_features_by_their_share_of_the_prediction(case):
    """The variance of the log factors once ranked a binary feature carrying
    96% of the signal below a uniform one; the mean absolute contribution
    gives each additive term its mean absolute deviation."""
    if case == "additive":
        # Mean absolute deviations 3/4, 2/4, 1/4 and 0 of uniform columns.
        rng = np.random.default_rng(1)
        x = rng.uniform(size=(1500, 4))
        y = 3 * x[:, 0] + 2 * x[:, 1] + x[:, 2] + 0.05 * rng.normal(size=len(x))
        want = np.array([3, 2, 1, 0]) / 6
    else:
        x, y = _binary_and_uniform(1500, 2, case == "binary first")
        want = np.array([0.834, 0.166]) if case == "binary first" else np.array([0.166, 0.834])
    est = ORVRegressor(n_trees=4, random_state=0).fit(x, y)
    got = est.feature_importances_
    assert got.sum() == pytest.approx(1.0)
    np.testing.assert_allclose(got, want, atol=0.04)


def test_importances_are_computed_on_first_read_from_a_kept_sample(monkeypatch):
    import pickle

    from orv_py import _explain

    monkeypatch.setattr(_explain, "IMPORTANCE_ROWS", 120)
    x, y = _data(n=400)
    est = _small(epochs=4, warm_start=True).fit(x, y)
    assert est._feature_importances is None  # nothing computed at fit
    assert est._importance_rows.shape == (120, 3)
    first = est.feature_importances_
    assert est._feature_importances is not None
    est.feature_importances_[0] = -1.0  # a copy: the kept value stays
    np.testing.assert_array_equal(est.feature_importances_, first)
    # Kept by a pickle, computed again after it, and the same for the same seed.
    back = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(back.feature_importances_, est.feature_importances_)
    back._feature_importances = None
    np.testing.assert_array_equal(back.feature_importances_, est.feature_importances_)
    np.testing.assert_array_equal(_small(epochs=4).fit(x, y)._importance_rows, est._importance_rows)
    # A warm start (more stages) and a refit on other data start again.
    est.set_params(epochs=8).fit(x, y)
    assert est._feature_importances is None and not np.array_equal(est.feature_importances_, first)
    x2, y2 = _data(n=400, seed=1)
    est.set_params(warm_start=False).fit(x2, y2)
    assert not np.array_equal(est._importance_rows, back._importance_rows)
    with pytest.raises(AttributeError):  # not fitted: hasattr is False
        ORVRegressor().feature_importances_


# NaN is a missing value (tests/python/test_missing.py); infinity is refused.
@pytest.mark.parametrize("bad", [math.inf, -math.inf])
@pytest.mark.parametrize("paths", [dict(early_stopping=False), dict(early_stopping=True, n_folds=None),
                                   dict(early_stopping=True, n_folds=3)])
def test_x_is_scanned_once_and_bad_values_are_refused_on_every_path(bad, paths, monkeypatch):
    import sklearn.utils.validation as validation

    x, y = _data(n=120)
    scanned = []
    real = validation._assert_all_finite
    monkeypatch.setattr(validation, "_assert_all_finite",
                        lambda X, *a, **k: (scanned.append(np.ndim(X)), real(X, *a, **k))[1])
    _small(epochs=2, **paths).fit(x, y)
    assert 1 in scanned and 2 not in scanned  # y is checked here; X by the native fit alone

    for row in (0, 119):  # with a split, one of them is held out, the other fitted on
        x_bad = x.copy()
        x_bad[row, 1] = bad
        with pytest.raises(ValueError, match="Input X contains infinity"):
            _small(epochs=2, **paths).fit(x_bad, y)


def test_a_validation_set_of_the_users_replaces_folds_and_hold_out():
    x, y = _data(n=240)
    x_val, y_val = _data(n=60, seed=5)
    kw = dict(epochs=20, n_trees=3, n_iter_no_change=3, random_state=2)
    est = ORVRegressor(**kw).fit(x, y, X_val=x_val, y_val=y_val)
    assert est.do_early_stopping_ and np.ndim(est.best_epoch_) == 0
    # Fitted on every row of x, stopped where the user's rows stopped improving.
    s = est.target_scale_
    scores = []
    plain, _ = ORV.fit(x, y / s, 20, n_trees=3, split_try=est.split_try, alpha=est.alpha, tilt_tau=est.tilt_tau,
                       seed=2, verbosity=0, eval_set=(x_val, y_val / s),
                       after_epoch=lambda e, m, err, ev: scores.append((m, ev)) or e == est.n_epochs_ - 1)
    np.testing.assert_array_equal(est.validation_score_, [ev * s**2 for _, ev in scores])
    best = scores[est.best_epoch_][0]
    np.testing.assert_array_equal(est.model_.predict(x), ORV.mean_of([best], scale=s).predict(x))
    # Small data: "auto" stops early when a validation set is given.
    small = ORVRegressor(**kw).fit(x[:50], y[:50], X_val=x_val, y_val=y_val)
    assert small.do_early_stopping_
    for bad, match in [(dict(X_val=x_val), "together"), (dict(y_val=y_val), "together")]:
        with pytest.raises(ValueError, match=match):
            ORVRegressor(**kw).fit(x, y, **bad)
    with pytest.raises(ValueError, match="early_stopping is False"):
        ORVRegressor(**kw, early_stopping=False).fit(x, y, X_val=x_val, y_val=y_val)
    with pytest.raises(ValueError, match="features"):
        ORVRegressor(**kw).fit(x, y, X_val=x_val[:, :2], y_val=y_val)


@pytest.mark.parametrize("kw, unit", [
    (dict(), 1.0),                              # five folds, each stopped early or not
    (dict(), 1e-20),                            # the same on columns the fit rescales
    (dict(n_folds=None), 1.0),                  # one held-out tenth
    (dict(early_stopping=False), 1.0),          # every epoch kept
])
def test_warm_start_adds_epochs_to_the_previous_fit(kw, unit):
    x, y = _data(n=200)
    x = x * unit
    kw = dict(kw, n_trees=3, n_iter_no_change=2, random_state=5)
    cold = ORVRegressor(epochs=9, **kw).fit(x, y)
    warm = ORVRegressor(epochs=4, warm_start=True, **kw).fit(x, y)
    assert warm.set_params(epochs=9).fit(x, y) is warm
    assert warm.model_.to_bytes() == cold.model_.to_bytes()
    np.testing.assert_array_equal(warm.best_epoch_, cold.best_epoch_)
    for got, want in zip(np.atleast_1d(warm.n_epochs_), np.atleast_1d(cold.n_epochs_), strict=True):
        assert got == want
    if kw.get("n_folds", "auto") == "auto" and kw.get("early_stopping", "auto") == "auto":
        for got, want in zip(warm.validation_score_, cold.validation_score_, strict=True):
            np.testing.assert_array_equal(got, want)
    with pytest.raises(ValueError, match="epochs=3 must be at least"):
        warm.set_params(epochs=3).fit(x, y)
    with pytest.raises(ValueError, match="rows"):
        warm.set_params(epochs=12).fit(x[:150], y[:150])
    with pytest.raises(ValueError, match="other scales"):
        warm.set_params(epochs=12).fit(x * 4, y)
    # Without warm_start a second fit starts again.
    assert ORVRegressor(epochs=4, **kw).fit(x, y).set_params(epochs=9).fit(x, y).model_.to_bytes() == \
        cold.model_.to_bytes()


@pytest.mark.parametrize("n, n_folds, stops", [(60, "auto", True), (20, "auto", True), (19, "auto", False),
                                               (12, 3, True), (60, None, False), (100, None, True)])
def test_auto_early_stopping_covers_small_data_when_folds_validate_every_row(n, n_folds, stops):
    x, y = _data(n=n)
    est = _small(epochs=6, n_folds=n_folds).fit(x, y)
    assert est.do_early_stopping_ is stops
    assert np.ndim(est.best_epoch_) == (1 if stops and n_folds is not None else 0)
