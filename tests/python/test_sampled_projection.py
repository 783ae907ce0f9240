"""projection_rows: the stages' weights fitted on a fixed sample of the rows.
A sample as large as x is the exact projection bit for bit; a smaller one gives
a deterministic model whose fitted values are its predictions, close to the
exact fit's training error. A weighted fit solves the sample's weighted least
squares."""

import numpy as np
import pytest

from orv_py import ORV


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    x = rng.uniform(size=(6000, 4))
    y = np.sin(4 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.1 * rng.normal(size=6000)
    return x, y


def test_sampled_projection_is_exact_for_a_full_sample_and_close_below(data):
    x, y = data
    args = dict(n_trees=3, verbosity=0, max_bins=32)
    exact, exact_result = ORV.fit(x, y, 4, **args)
    for enough in (len(x), 10 * len(x)):
        assert ORV.fit(x, y, 4, **args, projection_rows=enough)[0].to_bytes() == exact.to_bytes()
    one, result = ORV.fit(x, y, 4, **args, projection_rows=2000, n_jobs=1)
    four, _ = ORV.fit(x, y, 4, **args, projection_rows=2000, n_jobs=4)
    assert one.to_bytes() == four.to_bytes() != exact.to_bytes()
    np.testing.assert_allclose(one.predict(x), result.y_hat, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(result.residuals, y - result.y_hat, rtol=0, atol=1e-12)
    assert result.err <= 1.02 * exact_result.err
    # Continuing a sampled fit replays its projection: one longer fit, bit for bit.
    first, _ = ORV.fit(x, y, 2, **args, projection_rows=2000)
    longer, _ = ORV.fit(x, y, 4, **args, projection_rows=2000, init_model=first)
    assert longer.to_bytes() == one.to_bytes()
    with pytest.raises(ValueError, match="projection_rows must be None or a positive integer, got 0"):
        ORV.fit(x, y, 1, verbosity=0, projection_rows=0)


def test_weighted_sampled_projection(data):
    x, y = data
    rng = np.random.default_rng(8)
    w = rng.uniform(0.0, 3.0, size=len(y)) * (x[:, 3] > 0.2)
    # Rows of weight 0 hold a target far off: a projection that counted them
    # would pull the stages' weights towards it.
    y = np.where(w == 0, y + 50.0, y)
    args = dict(n_trees=3, verbosity=0, max_bins=32)
    exact, exact_result = ORV.fit(x, y, 4, **args, sample_weight=w)
    for enough in (len(x), 10 * len(x)):
        assert ORV.fit(x, y, 4, **args, projection_rows=enough, sample_weight=w)[0].to_bytes() == exact.to_bytes()
    # Weights all 1 scale nothing: the unweighted sampled fit, bit for bit.
    plain = ORV.fit(x, y, 4, **args, projection_rows=2000)[0]
    ones = ORV.fit(x, y, 4, **args, projection_rows=2000, sample_weight=np.ones(len(y)))[0]
    assert ones.to_bytes() == plain.to_bytes()
    sampled, result = ORV.fit(x, y, 4, **args, projection_rows=2000, sample_weight=w)
    assert sampled.to_bytes() not in (plain.to_bytes(), exact.to_bytes())
    np.testing.assert_allclose(sampled.predict(x), result.y_hat, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(result.residuals, y - result.y_hat, rtol=0, atol=1e-12)
    assert result.err == pytest.approx(np.average(result.residuals ** 2, weights=w), rel=1e-12)
    # Close to the exact weighted projection despite the far-off rows (the
    # weights leave fewer effective rows in the sample than the unweighted
    # test's 2000, hence the wider margin).
    assert result.err <= 1.1 * exact_result.err
    first, _ = ORV.fit(x, y, 2, **args, projection_rows=2000, sample_weight=w)
    longer, _ = ORV.fit(x, y, 4, **args, projection_rows=2000, sample_weight=w, init_model=first)
    assert longer.to_bytes() == sampled.to_bytes()
