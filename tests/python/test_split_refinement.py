"""refine_split: a random split moves to the best position of its run."""

import numpy as np
import pytest

from orv_py import ORV


@pytest.mark.parametrize("max_bins", [None, 255])
def test_refined_split_lands_on_a_sharp_threshold(max_bins):
    rng = np.random.default_rng(4)
    x = rng.uniform(size=(2000, 2))
    y = 1.0 + 2.0 * (x[:, 0] > 0.37) + 0.01 * rng.normal(size=2000)
    first_right = np.min(x[x[:, 0] > 0.37, 0])
    kw = dict(n_trees=1, n_iter=1, split_try=2, seed=5, verbosity=0, max_bins=max_bins, bins_by_value=True)
    for seed in range(5):
        kw["seed"] = seed
        refined, _ = ORV.fit(x, y, 1, refine_split=True, **kw)
        splits = refined.stage_predictors[0].grid_tensors[0].splits
        if max_bins is None:
            assert splits == [[first_right], []]
        else:  # the bin edge nearest the threshold, within one bin of the rows
            assert splits[1] == [] and abs(splits[0][0] - 0.37) < 1.5 / 255
    # Two draws alone rarely find it.
    drawn = [ORV.fit(x, y, 1, **dict(kw, seed=s))[0].stage_predictors[0].grid_tensors[0].splits[0] for s in range(5)]
    assert sum(s == [first_right] for s in drawn) <= 1


def test_positions_per_try_draws_in_proportion_to_the_positions():
    rng = np.random.default_rng(4)
    x = rng.uniform(size=(2000, 2))
    y = 1.0 + 2.0 * (x[:, 0] > 0.37) + 0.01 * rng.normal(size=2000)
    first_right = np.min(x[x[:, 0] > 0.37, 0])
    kw = dict(n_trees=1, n_iter=1, split_try=1, verbosity=0)
    for seed in range(3):
        # One draw per position examines every position: the exact best split.
        every, _ = ORV.fit(x, y, 1, positions_per_try=1, seed=seed, **kw)
        assert every.stage_predictors[0].grid_tensors[0].splits == [[first_right], []]
        # Fewer positions than one draw needs: split_try draws, the same model bit for bit.
        few, _ = ORV.fit(x, y, 1, positions_per_try=10**6, seed=seed, **kw)
        assert few.to_bytes() == ORV.fit(x, y, 1, seed=seed, **kw)[0].to_bytes()
    with pytest.raises(ValueError, match="positions_per_try must be None or a positive integer, got 0"):
        ORV.fit(x, y, 1, positions_per_try=0, **kw)


@pytest.mark.parametrize(("kw", "expected"), [
    ({}, 200),                                 # auto binning, squared error
    ({"max_bins": None}, None),                # explicit: hundreds of draws per split at scale, unmeasured
    ({"loss": "poisson"}, None),
])
def test_estimator_asks_for_denser_draws_only_where_measured(kw, expected):
    from orv_py import ORVRegressor
    from orv_py.estimator import _native_args

    args = _native_args(ORVRegressor(**kw), 1500, 0)
    assert args.get("positions_per_try") == expected
