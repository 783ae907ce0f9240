"""Pickle, copy and joblib round trips of the four classes, ORV.to_bytes /
ORV.from_bytes, and paths given as os.PathLike."""

import copy
import pathlib
import pickle

import joblib
import numpy as np
import pytest

from orv_py import ORV, FitResult, GridTensor, StagePredictor


def pickle_trip(obj):
    return pickle.loads(pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL))


def joblib_trip(obj, tmp_path):
    path = tmp_path / "obj.joblib"
    joblib.dump(obj, path)
    return joblib.load(path)


TRIPS = {
    "pickle": lambda obj, tmp_path: pickle_trip(obj),
    "pickle0": lambda obj, tmp_path: pickle.loads(pickle.dumps(obj, protocol=0)),
    "deepcopy": lambda obj, tmp_path: copy.deepcopy(obj),
    "copy": lambda obj, tmp_path: copy.copy(obj),
    "joblib": joblib_trip,
}


@pytest.fixture(scope="module")
def parts(fitted, data):
    model, result = fitted
    x, y = data
    tensor, tensor_result = GridTensor.fit(x, y, 5, 3, 0.9, seed=4)
    return dict(model=model, result=result, stage=model.stage_predictors[1], tensor=tensor,
                tensor_result=tensor_result, x=x)


@pytest.mark.parametrize("trip", TRIPS)
def test_models_round_trip_with_identical_predictions(parts, trip, tmp_path):
    x = parts["x"]
    for name, cls in (("model", ORV), ("stage", StagePredictor), ("tensor", GridTensor)):
        original = parts[name]
        restored = TRIPS[trip](original, tmp_path)
        assert type(restored) is cls
        assert restored is not original
        assert np.array_equal(restored.predict(x), original.predict(x)), name
    model = TRIPS[trip](parts["model"], tmp_path)
    assert model.to_bytes() == parts["model"].to_bytes()
    tensor = TRIPS[trip](parts["tensor"], tmp_path)
    for attr in ("splits", "intervals", "backbone_values", "tilt_values", "lambda_plus", "lambda_minus", "scaling"):
        assert getattr(tensor, attr) == getattr(parts["tensor"], attr), attr
    stage = TRIPS[trip](parts["stage"], tmp_path)
    for attr in ("candidate_indices", "scaling_plus", "scaling_minus"):
        assert getattr(stage, attr) == getattr(parts["stage"], attr), attr
    assert len(stage.grid_tensors) == len(parts["stage"].grid_tensors)


@pytest.mark.parametrize("trip", TRIPS)
def test_fit_result_round_trip(parts, trip, tmp_path):
    original = parts["result"]
    restored = TRIPS[trip](original, tmp_path)
    assert type(restored) is FitResult
    assert restored.err == original.err
    assert np.array_equal(restored.residuals, original.residuals)
    assert np.array_equal(restored.y_hat, original.y_hat)
    assert restored.residuals is restored.residuals  # still one array per attribute
    assert repr(restored) == repr(original)
    if trip != "copy":
        assert restored.residuals is not original.residuals


def test_to_bytes_is_the_file_and_from_bytes_reads_it(parts, tmp_path):
    model, x = parts["model"], parts["x"]
    path = tmp_path / "model.orv"
    model.save(path)  # a pathlib.Path
    data = model.to_bytes()
    assert isinstance(data, bytes)
    assert path.read_bytes() == data
    for given in (data, bytearray(data), memoryview(data), data + b"trailing"):
        assert np.array_equal(ORV.from_bytes(given).predict(x), model.predict(x))
    assert np.array_equal(ORV.load(path).predict(x), model.predict(x))


@pytest.mark.parametrize("data, error, message", [
    (b"", ValueError, "Failed to deserialize ORV model: io error: unexpected end of file"),
    (b"\x01\x00", ValueError, "Failed to deserialize ORV model: "),
    ("text", TypeError, "ORV.from_bytes() argument 'data' must be a bytes-like object, not str"),
    (None, TypeError, "ORV.from_bytes() argument 'data' must be a bytes-like object, not NoneType"),
])
def test_from_bytes_errors_match_load(data, error, message, tmp_path):
    with pytest.raises(error) as from_bytes_error:
        ORV.from_bytes(data)
    assert str(from_bytes_error.value).startswith(message)
    if isinstance(data, bytes):
        path = tmp_path / "bad.orv"
        path.write_bytes(data)
        with pytest.raises(ValueError) as load_error:
            ORV.load(path)
        assert str(load_error.value) == str(from_bytes_error.value)


def test_unpickling_a_damaged_stage_or_tensor_raises_value_error(parts):
    for obj in (parts["stage"], parts["tensor"]):
        restore, (data,) = obj.__reduce__()
        with pytest.raises(ValueError, match="Failed to deserialize"):
            restore(data[: len(data) // 2])
        whole_model = ORV.from_bytes(parts["model"].to_bytes()).to_bytes()
        with pytest.raises(ValueError, match="expected one stage, found 3"):
            restore(whole_model)


class PathLikeOnly:
    """An os.PathLike that is not a pathlib.Path."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("wrap", [pathlib.Path, lambda p: PathLikeOnly(str(p)), lambda p: PathLikeOnly(bytes(p))])
def test_save_and_load_accept_path_like(parts, wrap, tmp_path):
    model, x = parts["model"], parts["x"]
    target = wrap(tmp_path / "model.orv")
    model.save(target)
    assert np.array_equal(ORV.load(target).predict(x), model.predict(x))
    with pytest.raises(OSError, match="Failed to read from file .*missing.orv"):
        ORV.load(wrap(tmp_path / "missing.orv"))


@pytest.mark.parametrize("bad", [b"model.orv", 3, None])
def test_save_and_load_refuse_other_path_types(parts, bad):
    with pytest.raises(TypeError, match="'path' must be a str or os.PathLike"):
        parts["model"].save(bad)
    with pytest.raises(TypeError, match="'path' must be a str or os.PathLike"):
        ORV.load(bad)
