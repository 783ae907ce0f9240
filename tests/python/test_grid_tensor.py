import math

import numpy as np
import pytest

from orv_py import FitResult, GridTensor, InternalError


def tensor_state(t):
    return (t.splits, t.intervals, t.backbone_values, t.tilt_values, t.lambda_plus, t.lambda_minus, t.scaling)


def test_fit_is_deterministic_and_defaults_are_zero_penalty_and_seed_42(data):
    x, y = data
    first, r1 = GridTensor.fit(x, y, 6, 4, 0.7)
    again, r2 = GridTensor.fit(x, y, 6, 4, 0.7)
    explicit = GridTensor.fit(x, y, 6, 4, 0.7, 0.0, 42)[0]
    keywords = GridTensor.fit(x=x, y=y, n_iter=6, split_try=4, colsample_bytree=0.7, seed=42, complexity_penalty=0.0)[0]
    assert tensor_state(first) == tensor_state(again) == tensor_state(explicit) == tensor_state(keywords)
    np.testing.assert_array_equal(r1.residuals, r2.residuals)
    assert sum(len(s) for s in first.splits) == 6


def test_fit_result_agrees_with_the_returned_tensor(data):
    x, y = data
    tensor, result = GridTensor.fit(x, y, 5, 10, 1.0)
    assert isinstance(result, FitResult)
    np.testing.assert_array_equal(tensor.predict(x), result.y_hat)
    np.testing.assert_array_equal(result.residuals, y - result.y_hat)
    assert result.err == pytest.approx(np.mean(result.residuals**2), rel=1e-12)
    assert result.err < np.var(y)


def test_property_shapes_types_and_interval_bounds():
    # Column 1 is constant: no split can separate equal values.
    x = np.column_stack([np.arange(8.0), np.full(8, 3.0)])
    y = np.where(x[:, 0] < 4, 0.0, 2.0)
    tensor = GridTensor.fit(x, y, 1, 10, 1.0)[0]
    assert tensor.splits == [[4.0], []]
    assert tensor.intervals == [[(-math.inf, 4.0), (4.0, math.inf)], [(-math.inf, math.inf)]]
    assert all(type(b) is tuple and len(b) == 2 for f in tensor.intervals for b in f)
    assert [len(v) for v in tensor.backbone_values] == [2, 1] == [len(v) for v in tensor.tilt_values]
    assert tensor.mean_factor == tensor.grid_values
    for b, d, m in zip(tensor.backbone_values, tensor.tilt_values, tensor.mean_factor):
        assert m == pytest.approx([bk * math.cosh(dk) for bk, dk in zip(b, d)])
    assert tensor.scaling == 1.0
    assert all(type(v) is float for v in (tensor.scaling, tensor.lambda_plus, tensor.lambda_minus))
    # A value equal to the split falls into the right-hand interval.
    assert tensor.predict(np.array([[4.0, 3.0]]))[0] == pytest.approx(2.0, abs=1e-6)


def test_returned_values_are_copies(data):
    x, y = data
    tensor = GridTensor.fit(x, y, 4, 10, 1.0)[0]
    before = tensor_state(tensor)
    tensor.splits[0].append(123.0)
    tensor.backbone_values.clear()
    tensor.intervals[0].pop()
    pred = tensor.predict(x)
    pred[:] = 0.0
    assert tensor_state(tensor) == before
    assert np.any(tensor.predict(x) != 0.0)
    assert tensor.predict(x) is not tensor.predict(x)


@pytest.mark.parametrize(
    "x,y,fragment",
    [
        (np.zeros((3, 2)), np.zeros(2), "x and y"),
        (np.zeros((0, 2)), np.zeros(0), "x"),
        (np.array([[0.0, 1.0], [np.nan, 1.0]]), np.zeros(2), "x contains NaN"),
        (np.zeros((2, 2)), np.array([0.0, np.nan]), "y contains"),
        (np.zeros((2, 2)), np.array([np.inf, 0.0]), "y contains"),
    ],
    ids=["lengths", "no rows", "nan in x", "nan in y", "inf in y"],
)
def test_unusable_training_data_raises_value_error(x, y, fragment):
    with pytest.raises(ValueError, match=fragment):
        GridTensor.fit(x, y, 2, 2, 1.0)


def test_predict_with_too_many_columns_raises_internal_error(data):
    x, y = data
    tensor = GridTensor.fit(x, y, 2, 2, 1.0)[0]
    wide = np.zeros((2, x.shape[1] + 1))
    with pytest.raises(InternalError):
        try:
            tensor.predict(wide)
        except Exception:  # the internal failure class must pass through this
            pytest.fail("InternalError was caught by `except Exception`")
    # The interpreter and the object stay usable.
    assert tensor.predict(x[:3]).shape == (3,)
