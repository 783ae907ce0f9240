"""The step-by-step driver of the boosting loop (BoostingSteps): any
split of an epoch's trees into shares gives ORV.fit's model, and shares that do
not make up the epoch are rejected."""

import numpy as np
import pytest

from orv_py import ORV
from orv_py._orv_py import BoostingSteps

FIT = dict(n_trees=3, n_iter=6, seed=11, verbosity=0, decay=0.9)


def make_data(n, p, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.1 * rng.normal(size=n)
    return x, y


def test_shares_fitted_by_another_object_give_the_model_of_fit():
    x, y = make_data(200, 4)
    want, want_result = ORV.fit(x, y, 3, **FIT)
    driver = BoostingSteps(x, y, 3, **FIT)
    ro = x.copy()
    ro.flags.writeable = False  # read in place by the worker-side object
    worker = BoostingSteps(ro, y, 3, **FIT)
    driver.start()
    while (plan := driver.plan_epoch()) is not None:
        epoch, n_iter, seeds = plan
        r = driver.residual()
        shares = [([t], worker.fit_trees(r, epoch, n_iter, [t], [seeds[t]], n_jobs=1)) for t in (2, 0, 1)]
        driver.finish_epoch(shares)
    assert driver.model().to_bytes() == want.to_bytes()
    assert driver.result().err == want_result.err


def test_boosting_steps_reject_incomplete_or_foreign_shares():
    x, y = make_data(120, 3)
    params = FIT
    steps = BoostingSteps(x, y, 2, **params)
    with pytest.raises(ValueError, match="start"):
        steps.plan_epoch()
    steps.start()
    epoch, n_iter, seeds = steps.plan_epoch()
    r = steps.residual()
    first = steps.fit_trees(r, epoch, n_iter, [0, 1], seeds[:2])
    last = steps.fit_trees(r, epoch, n_iter, [2], seeds[2:])
    cases = [
        ([([0, 1], first)], "tree 2 of the epoch is missing"),
        ([([0, 1], first), ([1], last)], "more than one share"),
        ([([0, 1], first), ([3], last)], "out of range"),
        ([([0, 1], first), ([2, 0], last)], "lists 2 trees but holds 1"),
        ([([0, 1], first), ([2], b"\x01")], "deserialize"),
    ]
    for shares, message in cases:
        with pytest.raises(ValueError, match=message):
            steps.finish_epoch(shares)
    with pytest.raises(ValueError, match="residual has 5 values"):
        steps.fit_trees(r[:5], epoch, n_iter, [0], seeds[:1])
    # The rejected shares left the epoch open for the right ones.
    steps.finish_epoch([([2], last), ([0, 1], first)])
    assert len(steps.model().stage_predictors) == 1
    with pytest.raises(ValueError, match="visualdb"):
        BoostingSteps(x, y, 2, **{**FIT, "visualdb": "run.db"})
