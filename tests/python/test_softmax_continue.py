"""Continuing a softmax fit (ORV.fit's init_model as a list of class models)
and ORVClassifier's warm_start."""

import pickle

import numpy as np
import pytest

pytest.importorskip("sklearn")

from test_softmax import _three  # noqa: E402

from orv_py import ORV, ORVClassifier  # noqa: E402


_FIT = dict(n_trees=2, decay=0.7, verbosity=0, loss="softmax", seed=3)


@pytest.mark.parametrize("extra", [
    {},
    dict(sample_weight="weights", eval_set="held out"),
    dict(n_classes=4),  # class 3 has no rows: its model has no stages
])
def test_continued_softmax_fit_is_the_longer_fit_bit_for_bit(extra):
    x, y = _three(200)
    kw = dict(_FIT, **extra)
    if "sample_weight" in kw:
        kw["sample_weight"] = np.random.default_rng(1).uniform(0.2, 2.0, size=len(y))
    if "eval_set" in kw:
        kw["eval_set"] = (x[:40] + 0.1, y[:40])
    seen_long, seen_more = [], []
    longer, long_result = ORV.fit(x, y, 6, **kw, after_epoch=lambda e, m, t, v: seen_long.append((e, t, v)))
    shorter, _ = ORV.fit(x, y, 3, **kw)
    # Through the file format too: a saved model continues as the one in memory.
    init = [ORV.from_bytes(m.to_bytes()) for m in shorter]
    more, more_result = ORV.fit(x, y, 6, **kw, init_model=init,
                                after_epoch=lambda e, m, t, v: seen_more.append((e, t, v)))
    assert [m.to_bytes() for m in more] == [m.to_bytes() for m in longer]
    assert more_result.err == long_result.err
    np.testing.assert_array_equal(more_result.y_hat, long_result.y_hat)
    # The continuation reports the longer fit's epochs 3 to 5, with its errors.
    assert seen_more == seen_long[3:]
    if "n_classes" in extra:
        assert len(more[3].stage_predictors) == 0 and len(more[0].stage_predictors) == 6
    # The models given are copied, not consumed.
    assert [m.to_bytes() for m in init] == [m.to_bytes() for m in shorter]


def test_softmax_init_model_refusals():
    x, y = _three(80)
    models, _ = ORV.fit(x, y, 2, **_FIT)
    longer, _ = ORV.fit(x, y, 3, **_FIT)
    binary, _ = ORV.fit(x, (y == 1).astype(float), 2, n_trees=2, verbosity=0, loss="log_loss")
    narrow, _ = ORV.fit(x[:, :2], y, 2, **_FIT)
    cases = [
        (dict(init_model=models[:2]), "init_model has 2 class models, the fit has n_classes=3"),
        (dict(init_model=[models[0], binary, models[2]]), r"init_model\[1\] was fitted with loss='log_loss'"),
        (dict(init_model=models[0]), "the list of every class's model, not one model"),
        (dict(init_model=[models[0], longer[1], models[2]]), "class 0 has 2 stages, expected 3"),
        (dict(init_model=narrow), "class 0, stage 0, has 2 features, the data has 3"),
        (dict(init_model=longer, epochs=2), "init_model has 3 stages, more than epochs=2"),
        # A class with no rows here had rows (and stages) in the fit continued.
        (dict(init_model=models, n_classes=3, y=np.minimum(y, 1.0)), "class 2 has 2 stages, expected 0"),
        (dict(init_model=models, loss="log_loss", y=(y == 1).astype(float)),
         "init_model is a list of class models, which only loss='softmax' continues"),
    ]
    for kw, message in cases:
        kw = dict(_FIT, **kw)
        target, epochs = kw.pop("y", y), kw.pop("epochs", 4)
        with pytest.raises(ValueError, match=message):
            ORV.fit(x, target, epochs, **kw)
    with pytest.raises(TypeError, match="must be an ORV model, a list of them"):
        ORV.fit(x, y, 4, **_FIT, init_model=[models[0], "model", models[2]])


@pytest.mark.parametrize("classes", [3, 2])
@pytest.mark.parametrize("stopping", [
    dict(n_folds=2, n_iter_no_change=3),  # folds kept at their best epoch, some ended early
    dict(early_stopping=False),  # one model of every epoch, continued from its last
])
def test_warm_started_classifier_is_the_longer_fit_and_pickles(classes, stopping, capsys):
    x, y = _three(240, seed=4)
    labels = np.array(["a", "b", "c"])[y.astype(int) % classes]
    params = dict(n_trees=2, random_state=0, verbose=1, **stopping)

    def same(a, b):
        assert [m.to_bytes() for m in a.models_] == [m.to_bytes() for m in b.models_]
        np.testing.assert_array_equal(a.best_epoch_, b.best_epoch_)
        np.testing.assert_array_equal(a.n_epochs_, b.n_epochs_)
        for s, t in zip(a.validation_score_, b.validation_score_):
            np.testing.assert_array_equal(s, t)

    warm = ORVClassifier(epochs=3, warm_start=True, **params).fit(x, labels)
    capsys.readouterr()
    warm.set_params(epochs=7).fit(x, labels)
    # It went on from the kept models: no epoch was fitted again.
    assert "Epoch 1/7" not in capsys.readouterr().out
    same(warm, ORVClassifier(epochs=7, **params).fit(x, labels))
    assert "Epoch 1/7" in capsys.readouterr().out
    # The kept state travels with the pickle: the copy goes on as the original would.
    again = pickle.loads(pickle.dumps(warm))
    again.set_params(epochs=12).fit(x, labels)
    same(again, ORVClassifier(epochs=12, **params).fit(x, labels))
    np.testing.assert_array_equal(again.predict_proba(x), ORVClassifier(epochs=12, **params).fit(x, labels)
                                  .predict_proba(x))
    with pytest.raises(ValueError, match="must be at least the"):
        again.set_params(epochs=2).fit(x, labels)
    before = again.predict_proba(x)
    with pytest.raises(ValueError, match="warm_start: y has the classes"):
        again.set_params(epochs=14).fit(x, np.where(labels == "a", "z", labels))
    # The refused fit left the classifier as it was, classes and all.
    np.testing.assert_array_equal(again.predict_proba(x), before)
    assert list(again.classes_) == sorted(set(labels))
    # Without warm_start a second fit starts again.
    cold = ORVClassifier(epochs=3, **params).fit(x, labels)
    cold.set_params(epochs=7).fit(x, labels)
    same(cold, ORVClassifier(epochs=7, **params).fit(x, labels))
