"""sample_weight of the native fit: checked at the boundary, a factor of every row sum."""

import pickle

import numpy as np
import pytest

from orv_py import _orv_py

FIT = dict(epochs=3, n_trees=3, n_iter=5, verbosity=0)


def _data(n=240, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 10, size=(n, 3)).astype(float)
    y = np.sin(x[:, 0] / 3.0) + 0.1 * x[:, 1] - 0.4 + 0.1 * rng.standard_normal(n)
    return x, y


@pytest.mark.parametrize("extra", [{}, {"max_bins": 16}, {"refinement_strategy": "huber"},
                                   {"split_strategy": "best_split", "similarity_threshold": 0.3}])
def test_unit_weights_give_the_unweighted_model_bit_for_bit(extra):
    x, y = _data()
    plain, r0 = _orv_py.ORV.fit(x, y, **FIT, **extra)
    weighted, r1 = _orv_py.ORV.fit(x, y, **FIT, **extra, sample_weight=np.ones(len(y)))
    assert pickle.dumps(weighted) == pickle.dumps(plain)
    assert r1.err == r0.err and np.array_equal(r1.y_hat, r0.y_hat)


# The binned engine picks its update order by the row count: the same sums up
# to rounding, which later epochs of a best-split fit can amplify, so it is
# compared on one epoch.
@pytest.mark.parametrize("max_bins, epochs", [(None, 3), (1024, 1)])
def test_zero_weight_rows_drop_out(max_bins, epochs):
    x, y = _data()
    w = np.where(np.arange(len(y)) % 3 == 0, 0.0, 1.0)
    opts = dict(FIT, epochs=epochs, split_strategy="best_split", max_bins=max_bins)
    weighted, rw = _orv_py.ORV.fit(x, y, **opts, sample_weight=w)
    kept = w > 0
    reference, rk = _orv_py.ORV.fit(x[kept], y[kept], **opts)
    np.testing.assert_allclose(weighted.predict(x[kept]), reference.predict(x[kept]), rtol=1e-8, atol=1e-8)
    assert rw.err == pytest.approx(rk.err, rel=1e-9)


def test_weights_change_the_fit():
    x, y = _data()
    w = 1.0 + (x[:, 0] > 5)
    plain, _ = _orv_py.ORV.fit(x, y, **FIT)
    weighted, _ = _orv_py.ORV.fit(x, y, **FIT, sample_weight=w)
    assert not np.array_equal(weighted.predict(x), plain.predict(x))


@pytest.mark.parametrize("w, message", [
    (np.ones(5), "one value per row"),
    (np.r_[np.ones(239), -1.0], "finite values >= 0"),
    (np.r_[np.ones(239), np.nan], "finite values >= 0"),
    (np.r_[np.ones(239), np.inf], "finite values >= 0"),
    (np.zeros(240), "all zero"),
])
def test_unusable_weights_are_a_value_error(w, message):
    x, y = _data()
    with pytest.raises(ValueError, match=f"sample_weight.*{message}|{message}"):
        _orv_py.ORV.fit(x, y, **FIT, sample_weight=w)
