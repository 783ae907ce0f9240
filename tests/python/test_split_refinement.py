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
