import numpy as np
import pytest

from orv_py import GridTensor


def constant_fit(y):
    """n_iter=0 leaves a constant model; for y = [-1, 1] it predicts 0."""
    x = np.arange(float(len(y)))[:, None]
    return GridTensor.fit(x, np.asarray(y, dtype=np.float64), 0, 1, 1.0)[1]


def test_repr_uses_plain_error_and_numpy_str():
    result = constant_fit([-1.0, 1.0])
    assert result.err == 1.0
    assert repr(result) == "FitResult(error=1, residuals=[-1.  1.], y_hat=[0. 0.])"
    assert repr(constant_fit([-0.5, 0.5])).startswith("FitResult(error=0.25, ")


def test_arrays_are_the_same_object_on_every_access():
    result = constant_fit([-1.0, 1.0])
    residuals = result.residuals
    assert residuals is result.residuals and result.y_hat is result.y_hat
    assert residuals.dtype == np.float64 and residuals.ndim == 1
    residuals[0] = 7.0
    assert result.residuals[0] == 7.0
    assert "residuals=[7. 1.]" in repr(result)
    assert result.err == 1.0  # the error was taken once, at the fit


def test_repr_survives_a_failing_array_str():
    result = constant_fit([-1.0, 1.0])

    def broken(value):
        raise RuntimeError("no printing today")

    old = np.get_printoptions()
    np.set_printoptions(formatter={"float": broken})
    try:
        text = repr(result)
    finally:
        np.set_printoptions(**old)
    assert text == "FitResult(error=1, residuals=<unprintable object>, y_hat=<unprintable object>)"
