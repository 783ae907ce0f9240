"""Models of a loss beyond the squared error as files and as the start of a
fit: the model file records the loss, init_model and warm_start continue it,
a run database records it."""

import pathlib
import pickle

import numpy as np
import pytest

from orv_py import ORV

GOLDEN = pathlib.Path(__file__).resolve().parents[1] / "data" / "golden"


def _counts(n=300, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, size=(n, 3))
    return x, rng.poisson(np.exp(0.3 + x[:, 0] - 0.8 * x[:, 1] ** 2)).astype(np.float64)


LOSSES = [dict(loss="poisson"), dict(loss="gamma"), dict(loss="quantile", quantile=0.9),
          dict(loss="absolute_error")]
FIT = dict(n_trees=3, verbosity=0)


def _target(kw, y):
    return y + 0.5 if kw["loss"] == "gamma" else y


@pytest.mark.parametrize("kw", LOSSES, ids=lambda kw: kw["loss"])
def test_file_records_the_loss_and_round_trips_bit_exactly(tmp_path, kw):
    x, y = _counts()
    model, _ = ORV.fit(x, _target(kw, y), 4, **FIT, **kw)
    assert model.loss == kw["loss"]
    assert model.quantile == kw.get("quantile")
    data = model.to_bytes()
    path = tmp_path / "m.orv"
    model.save(str(path))
    for back in (ORV.load(str(path)), ORV.from_bytes(data), pickle.loads(pickle.dumps(model))):
        assert (back.loss, back.quantile, back.base_score) == (model.loss, model.quantile, model.base_score)
        assert back.to_bytes() == data
        np.testing.assert_array_equal(back.predict(x), model.predict(x))


def test_files_without_a_loss_keep_their_layout_and_load_as_squared_error():
    x, y = _counts()
    plain, _ = ORV.fit(x, y, 2, **FIT)
    assert plain.to_bytes()[:8] == (2).to_bytes(8, "little")  # headerless: the stage count comes first
    for path in sorted(GOLDEN.glob("*.orv"))[:3]:
        old = ORV.load(str(path))
        assert (old.loss, old.quantile, old.base_score) == ("squared_error", None, 0.0)


@pytest.mark.parametrize("kw", [dict(loss="poisson"), dict(loss="quantile", quantile=0.2)], ids=lambda kw: kw["loss"])
def test_continuation_gives_the_longer_fit_bit_for_bit(kw):
    x, y = _counts()
    ev = (x[:50], y[:50])
    errors = {}

    def hook(name):
        return lambda epoch, model, train, val: errors.setdefault(name, []).append((train, val))

    full, full_result = ORV.fit(x, y, 5, **FIT, **kw, eval_set=ev, after_epoch=hook("full"))
    first, _ = ORV.fit(x, y, 2, **FIT, **kw, eval_set=ev)
    # Through the file, as warm starts and saved checkpoints go.
    first = ORV.from_bytes(first.to_bytes())
    cont, cont_result = ORV.fit(x, y, 5, **FIT, **kw, eval_set=ev, init_model=first, after_epoch=hook("cont"))
    assert cont.to_bytes() == full.to_bytes()
    assert errors["cont"] == errors["full"][2:]
    np.testing.assert_array_equal(cont_result.y_hat, full_result.y_hat)
    # A model as long as the fit is returned as it is.
    same, _ = ORV.fit(x, y, 2, **FIT, **kw, init_model=first)
    assert same.to_bytes() == first.to_bytes()


@pytest.mark.parametrize(
    "init_kw, fit_kw, message",
    [
        (dict(loss="poisson"), dict(), "init_model was fitted with loss='poisson', this fit has loss='squared_error'"),
        (dict(), dict(loss="poisson"), "init_model was fitted with loss='squared_error', this fit has loss='poisson'"),
        (dict(loss="quantile", quantile=0.1), dict(loss="quantile", quantile=0.9),
         "init_model was fitted with loss='quantile', quantile=0.1, this fit has loss='quantile', quantile=0.9"),
    ],
    ids=["to squared", "from squared", "other quantile"],
)
def test_continuation_with_another_loss_is_refused(init_kw, fit_kw, message):
    x, y = _counts(80)
    init, _ = ORV.fit(x, y, 2, **FIT, **init_kw)
    with pytest.raises(ValueError, match=message):
        ORV.fit(x, y, 4, **FIT, **fit_kw, init_model=init)


def test_mean_of_keeps_the_loss_and_refuses_a_mix():
    x, y = _counts(80)
    a, _ = ORV.fit(x, y, 2, **FIT, loss="poisson")
    b, _ = ORV.fit(x, y, 2, **FIT, loss="poisson", seed=1)
    mean = ORV.mean_of([a, b])
    assert mean.loss == "poisson"
    assert mean.base_score == pytest.approx((a.base_score + b.base_score) / 2)
    plain, _ = ORV.fit(x, y, 2, **FIT)
    with pytest.raises(ValueError, match="cannot average models of different losses"):
        ORV.mean_of([a, plain])


def test_run_database_records_a_fit_of_a_loss(tmp_path):
    rundb = pytest.importorskip("orv_py.rundb")
    x, y = _counts(120)
    db = tmp_path / "runs.db"
    model, result = ORV.fit(x, y, 3, **FIT, loss="quantile", quantile=0.75, visualdb=str(db),
                            eval_set=(x[:30], y[:30]))
    # The recording does not change the fit.
    again, _ = ORV.fit(x, y, 3, **FIT, loss="quantile", quantile=0.75, eval_set=(x[:30], y[:30]))
    assert again.to_bytes() == model.to_bytes()
    with rundb.RunDatabase(str(db)) as runs:
        assert len(runs.run_ids()) == 1
        params = runs.params()
        assert (params["loss"], params["quantile"]) == ("quantile", 0.75)
        epochs = runs.epochs()
        assert list(epochs["epoch"]) == [0, 1, 2]
        assert epochs["test_error"].notna().all()


def test_estimator_warm_start_continues_the_loss():
    pytest.importorskip("sklearn")
    from orv_py import ORVRegressor

    x, y = _counts(200)
    kw = dict(loss="poisson", n_trees=3, random_state=0, early_stopping=False)
    longer = ORVRegressor(epochs=4, **kw).fit(x, y)
    warm = ORVRegressor(epochs=2, warm_start=True, **kw).fit(x, y)
    warm.set_params(epochs=4).fit(x, y)
    assert warm.model_.to_bytes() == longer.model_.to_bytes()
    np.testing.assert_array_equal(warm.train_score_, longer.train_score_)
    with pytest.raises(ValueError, match="warm_start: the previous fit minimised loss='poisson', this one "
                                         "loss='quantile', quantile=0.5; refit with warm_start=False"):
        warm.set_params(loss="quantile", epochs=5).fit(x, y)


def test_report_names_the_loss_of_its_curves(tmp_path):
    pytest.importorskip("sklearn")
    from orv_py import ORVRegressor
    from orv_py.report._overview import overview
    from orv_py.rundb import RunDatabase

    x, y = _counts(160)
    path = tmp_path / "fit.db"
    ORV.fit(x, y, 2, **FIT, loss="poisson", visualdb=str(path), eval_set=(x[:40], y[:40]))  # run 1
    est = ORVRegressor(loss="poisson", epochs=3, n_trees=2, random_state=0, early_stopping=False,
                       visualdb=str(path)).fit(x, y)
    with RunDatabase(path) as db:
        native = overview(db, 1, None)["curves"]
        assert native["loss"] == "poisson"
        assert native["title"] == ("evaluation set: half the mean Poisson deviance (up to terms of y alone); "
                                   "training: squared error of the working response")
        last = db.run_ids()[-1]
        record = db.estimator_fit(last)
        assert (record["loss"], record["quantile"]) == ("poisson", None)
        curves = overview(db, last, record)["curves"]
    assert curves["title"] == "half the mean Poisson deviance (up to terms of y alone)"
    assert curves["metric"] == "poisson loss"
    np.testing.assert_array_equal(curves["parts"][0]["train"], est.train_score_)


@pytest.mark.parametrize(
    "make, scale, curve",
    [
        (lambda: ("ORVRegressor", dict(loss="poisson")), "log of the mean",
         "half the mean Poisson deviance (up to terms of y alone)"),
        (lambda: ("ORVRegressor", dict(loss="quantile", quantile=0.3)), None, "mean pinball loss"),
        (lambda: ("ORVRegressor", dict()), None, "mean squared error"),
        (lambda: ("ORVClassifier", dict()), "log-odds", "mean log-loss (half the binomial deviance)"),
    ],
    ids=["poisson", "quantile", "squared", "classifier"],
)
def test_interpretation_is_on_the_raw_scale_and_says_so(make, scale, curve):
    pytest.importorskip("sklearn")
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    import orv_py
    from orv_py import plotting

    name, kw = make()
    x, y = _counts(160)
    if name == "ORVClassifier":
        y = (y > np.median(y)).astype(int)
    est = getattr(orv_py, name)(epochs=3, n_trees=2, random_state=0, **kw).fit(x, y)
    exp = est.explain(x[:5])
    assert exp.scale == scale
    # The contributions add up to the raw score, on whichever scale it is.
    np.testing.assert_allclose(exp.predictions, est.model_.predict(x[:5]), rtol=1e-9, atol=1e-12)
    suffix = "" if scale is None else f" ({scale})"
    try:
        axes = plotting.plot_partial_dependence(est, x, features=[0])
        assert np.ravel(axes)[0].get_ylabel() == "mean prediction" + suffix
        assert plotting.plot_waterfall(est, x[:5]).get_xlabel() == "prediction" + suffix
        assert plotting.plot_beeswarm(est, x[:20]).get_xlabel() == "contribution to the prediction" + suffix
        assert plotting.plot_training_curve(est).get_ylabel() == curve
        # An ORV model on its own knows its loss too.
        assert plotting.plot_waterfall(est.model_, x[:5], x[:20]).get_xlabel() == "prediction" + suffix
    finally:
        plt.close("all")
