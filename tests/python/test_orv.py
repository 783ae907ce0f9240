import os
import re
import sqlite3

import numpy as np
import pytest

from orv_py import ORV, FitResult, GridTensor, StagePredictor


def small_fit(x, y, **kwargs):
    args = dict(n_trees=3, n_iter=4, seed=5, verbosity=0)
    args.update(kwargs)
    return ORV.fit(x, y, 2, **args)


def test_fit_returns_model_and_fit_result(data, fitted):
    x, y = data
    model, result = fitted
    assert isinstance(model, ORV) and isinstance(result, FitResult)
    # y_hat comes from the least-squares design matrix, predict from the stages:
    # equal up to the rounding of the two orders of summation.
    np.testing.assert_allclose(result.y_hat, model.predict(x), rtol=1e-7, atol=1e-7)
    np.testing.assert_array_equal(result.residuals, y - result.y_hat)
    assert result.err < np.var(y)


def test_stage_predictors(data, fitted):
    x, _ = data
    model = fitted[0]
    stages = model.stage_predictors
    assert len(stages) == 3 and all(isinstance(s, StagePredictor) for s in stages)
    assert stages[0] is not model.stage_predictors[0]
    total = sum(s.predict(x) for s in stages)
    np.testing.assert_allclose(total, model.predict(x), rtol=1e-12, atol=1e-12)
    for s in stages:
        tensors = s.grid_tensors
        assert len(tensors) == 4 and all(isinstance(t, GridTensor) for t in tensors)
        assert isinstance(s.combined_grid_tensor, GridTensor)
        assert isinstance(s.candidate_indices, list) and all(type(i) is int for i in s.candidate_indices)
        # After the least-squares projection both weights are present.
        assert type(s.scaling_plus) is float and type(s.scaling_minus) is float


def test_epochs_zero_gives_an_empty_model(data):
    x, y = data
    model, result = ORV.fit(x, y, 0, verbosity=0)
    assert model.stage_predictors == []
    pred = model.predict(x)
    assert pred.shape == (len(y),) and not pred.any()
    np.testing.assert_array_equal(result.residuals, y)


@pytest.mark.parametrize("cols", [0, 1, 2, 4])
def test_predict_refuses_another_width_than_the_model_was_fitted_on(fitted, cols):
    """A model of 3 features used to predict from the first columns of a
    narrower x and to fail with an InternalError on a wider one."""
    model = fitted[0]
    assert len(model.stage_predictors[0].combined_grid_tensor.splits) == 3
    x = np.ones((5, cols))
    message = f"x has {cols} columns, but the model has 3 features"
    with pytest.raises(ValueError) as info:
        model.predict(x)
    assert str(info.value) == message
    # Without stages there is no width to compare with: zeros for any x.
    empty = ORV.fit(np.ones((4, 3)), np.ones(4), 0, verbosity=0)[0]
    assert empty.predict(x).tolist() == [0.0] * 5


def test_with_feature_scale_moves_splits_exactly_or_refuses(data, fitted):
    x, _ = data
    model = fitted[0]
    k = np.array([-70.0, 0.0, 45.0])
    scaled = model._with_feature_scale(k)
    assert scaled.predict(np.ldexp(x, k.astype(int))).tobytes() == model.predict(x).tobytes()
    for exponents, message in [
        (np.zeros(2), "got 2 feature scales for a model of 3 features"),
        (np.array([0.0, 0.5, 0.0]), "exponents must be integers in [-2200, 2200], got 0.500000 for feature 1"),
        (np.array([0.0, np.nan, 0.0]), "exponents must be integers in [-2200, 2200], got nan for feature 1"),
        (np.array([1e9, 0.0, 0.0]), "exponents must be integers"),
        (np.array([1100.0, 0.0, 0.0]), "cannot be scaled exactly by 2^1100"),
    ]:
        with pytest.raises(ValueError, match=re.escape(message)):
            model._with_feature_scale(exponents)


def test_fit_is_deterministic_and_bagged_is_ignored(data):
    x, y = data
    ref = small_fit(x, y)[0].predict(x)
    np.testing.assert_array_equal(small_fit(x, y)[0].predict(x), ref)
    np.testing.assert_array_equal(small_fit(x, y, bagged=True)[0].predict(x), ref)
    # With "best_split" the random-split arguments have no effect.
    a = small_fit(x, y, split_strategy="best_split", split_try=2, colsample_bytree=0.3, top_k=1)[0]
    b = small_fit(x, y, split_strategy="best_split", must_fill_all_k=False)[0]
    np.testing.assert_array_equal(a.predict(x), b.predict(x))


@pytest.mark.parametrize(
    "kwargs,message",
    [
        (dict(split_strategy="Random"), "Unknown split_strategy: 'Random'. Valid: 'random', 'best_split', 'top_k'"),
        (dict(split_strategy="best-split"), "Unknown split_strategy: 'best-split'."),
        (dict(refinement_strategy="L2"), "Unknown refinement_strategy: 'L2'. Valid: 'l2', 'huber'"),
        (dict(split_strategy="x", refinement_strategy="y"), "Unknown split_strategy: 'x'."),
    ],
)
def test_unknown_strategy_names(data, kwargs, message, capfd):
    x, y = data
    with pytest.raises(ValueError) as info:
        ORV.fit(x, y, 1, verbosity=1, **kwargs)
    assert str(info.value).startswith(message)
    assert capfd.readouterr().out == ""  # rejected before any log line


def test_other_strategies_fit(data):
    x, y = data
    for kwargs in (dict(split_strategy="top_k", top_k=3), dict(refinement_strategy="huber")):
        model, result = small_fit(x, y, **kwargs)
        assert len(model.stage_predictors) == 2 and np.isfinite(result.err)


def test_mismatched_lengths_raise_value_error(data):
    x, y = data
    with pytest.raises(ValueError):
        ORV.fit(x, y[:-1], 1, verbosity=0)


def test_save_load_round_trip_is_bit_identical(tmp_path, data, fitted):
    x, _ = data
    model = fitted[0]
    path = str(tmp_path / "model.orv")
    assert model.save(path) is None
    loaded = ORV.load(path)
    probe = np.vstack([x, np.full((1, 3), np.nan), np.full((1, 3), np.inf), np.full((1, 3), -0.0)])
    assert model.predict(probe).tobytes() == loaded.predict(probe).tobytes()
    loaded.save(str(tmp_path / "again.orv"))
    assert (tmp_path / "again.orv").read_bytes() == (tmp_path / "model.orv").read_bytes()
    # Trailing bytes after the model are ignored.
    with open(path, "ab") as f:
        f.write(b"trailing garbage")
    assert ORV.load(path).predict(x).tobytes() == model.predict(x).tobytes()


def test_empty_model_file_is_eight_zero_bytes(tmp_path, data):
    x, y = data
    path = str(tmp_path / "empty.orv")
    ORV.fit(x, y, 0, verbosity=0)[0].save(path)
    assert (tmp_path / "empty.orv").read_bytes() == bytes(8)
    assert ORV.load(path).stage_predictors == []


def test_file_errors(tmp_path, fitted):
    model = fitted[0]
    missing_dir = str(tmp_path / "no" / "such" / "dir" / "m.orv")
    with pytest.raises(OSError) as info:
        model.save(missing_dir)
    assert str(info.value).startswith("Failed to write to file ") and missing_dir in str(info.value)

    with pytest.raises(OSError) as info:
        ORV.load(str(tmp_path / "missing.orv"))
    assert str(info.value).startswith("Failed to read from file ")

    empty = tmp_path / "empty.orv"
    empty.write_bytes(b"")
    with pytest.raises(ValueError) as info:
        ORV.load(str(empty))
    assert str(info.value) == "Failed to deserialize ORV model: io error: unexpected end of file"


def test_visualdb_records_the_fit(tmp_path, data):
    x, y = data
    db = str(tmp_path / "run.db")
    small_fit(x, y, visualdb=db)
    assert os.path.getsize(db) > 0
    with sqlite3.connect(db) as con:
        tables = {r[0] for r in con.execute("select name from sqlite_master where type = 'table'")}
        assert tables
        counts = {t: con.execute(f'select count(*) from "{t}"').fetchone()[0] for t in tables}
    assert sum(counts.values()) > 0


def test_mean_of_models_and_its_errors(data, fitted):
    x, y = data
    other = ORV.fit(x, y, 2, n_trees=2, n_iter=4, seed=9, verbosity=0)[0]
    mean = ORV.mean_of((fitted[0], other))
    np.testing.assert_allclose(mean.predict(x), (fitted[0].predict(x) + other.predict(x)) / 2, rtol=1e-12, atol=1e-12)
    assert len(mean.stage_predictors) == len(fitted[0].stage_predictors) + len(other.stage_predictors)
    # Loose: a stage's two weights can nearly cancel, so rounding each of them loses digits of their difference.
    np.testing.assert_allclose(ORV.mean_of([other], scale=-1e-3).predict(x), -1e-3 * other.predict(x), rtol=1e-6)
    for bad, error in (([], ValueError), ([fitted[0], "model"], TypeError), (fitted[0], TypeError),
                       ("ab", TypeError), ([other, ORV.fit(x[:, :2], y, 1, verbosity=0)[0]], ValueError)):
        with pytest.raises(error):
            ORV.mean_of(bad)
    with pytest.raises(ValueError):
        ORV.mean_of([other], scale=float("inf"))
