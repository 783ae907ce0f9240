"""Missing values: NaN in x as a value of its own, through the native fit,
the model file, pickling and the estimator."""
import pickle

import numpy as np
import pytest

from orv_py import ORV

FIT = dict(n_trees=3, n_iter=6, seed=5, verbosity=0)


def missing_data(n=300, seed=0):
    """x0 is missing in a quarter of the rows, where the target jumps by 3."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    y = np.sin(x[:, 0]) + 0.5 * x[:, 1] + 0.1 * rng.normal(size=n)
    gone = rng.random(n) < 0.25
    x[gone, 0] = np.nan
    y[gone] += 3.0
    return x, y, gone


def test_nan_is_refused_unless_allowed():
    x, y, _ = missing_data(60)
    with pytest.raises(ValueError, match=r"x contains NaN \(first at row"):
        ORV.fit(x, y, 2, **FIT)
    model, _ = ORV.fit(x, y, 2, **FIT, allow_missing=True)
    tensor = model.stage_predictors[0].combined_grid_tensor
    assert tensor.missing_counts[0] == int(np.isnan(x[:, 0]).sum())
    assert tensor.missing_counts[1:] == [0, 0]
    assert len(tensor.missing_backbone) == len(tensor.missing_tilt) == 3
    # A model fitted without the switch has no missing cells.
    plain, _ = ORV.fit(np.nan_to_num(x), y, 2, **FIT)
    assert plain.stage_predictors[0].combined_grid_tensor.missing_counts == []


@pytest.mark.parametrize("options", [{}, {"max_bins": 16}, {"max_samples": 200}])
def test_the_missing_cell_learns_the_jump(options):
    x, y, gone = missing_data()
    model, result = ORV.fit(x, y, 6, **FIT, allow_missing=True, **options)
    pred = model.predict(x)
    np.testing.assert_allclose(pred, y - result.residuals, rtol=1e-9, atol=1e-9)
    # The rows missing x0 are predicted near their own mean, not the others'.
    assert abs(pred[gone].mean() - y[gone].mean()) < 0.3
    assert pred[gone].mean() - pred[~gone].mean() > 2.0


def test_eval_set_may_hold_nan_with_the_switch():
    x, y, _ = missing_data()
    seen = []
    ORV.fit(x, y, 3, **FIT, allow_missing=True, eval_set=(x[:50], y[:50]),
            after_epoch=lambda e, m, tr, ev: seen.append(ev))
    assert len(seen) == 3 and all(np.isfinite(seen))
    with pytest.raises(ValueError, match="eval_set's x contains NaN"):
        ORV.fit(np.nan_to_num(x), y, 2, **FIT, eval_set=(x[:50], y[:50]))


def test_file_bytes_and_pickles_keep_the_cells(tmp_path):
    x, y, _ = missing_data(120)
    model, _ = ORV.fit(x, y, 3, **FIT, allow_missing=True)
    data = model.to_bytes()
    assert data[:8] == b"\x89ORV\r\n\x1a\n"
    path = tmp_path / "m.orv"
    model.save(str(path))
    probe = np.array([[np.nan, 0.0, 0.0], [0.5, np.nan, np.nan]])
    for back in (ORV.from_bytes(data), ORV.load(str(path)), pickle.loads(pickle.dumps(model))):
        assert back.to_bytes() == data
        np.testing.assert_array_equal(back.predict(probe), model.predict(probe))
    stage = model.stage_predictors[0]
    tensor = pickle.loads(pickle.dumps(stage.combined_grid_tensor))
    assert tensor.missing_backbone == stage.combined_grid_tensor.missing_backbone
    # A newer version is refused by name.
    newer = bytearray(data)
    newer[8] = 3
    with pytest.raises(ValueError, match="^Failed to deserialize ORV model: unsupported version 3 of the model file"):
        ORV.from_bytes(bytes(newer))


def test_estimator_fits_and_predicts_nan():
    sklearn = pytest.importorskip("sklearn")
    from orv_py import ORVRegressor

    x, y, gone = missing_data(400, seed=1)
    est = ORVRegressor(epochs=20, random_state=0).fit(x, y)
    assert est.__sklearn_tags__().input_tags.allow_nan
    pred = est.predict(x)
    assert np.all(np.isfinite(pred))
    assert abs(pred[gone].mean() - y[gone].mean()) < 0.3
    # An unseen NaN in a feature without missing training rows is predicted too.
    probe = x[:5].copy()
    probe[:, 2] = np.nan
    assert np.all(np.isfinite(est.predict(probe)))
    assert sklearn is not None
