"""The state a ``warm_start`` fit keeps for the next one, and its checks.

A warm start continues each part's kept model (see
:func:`orv_py._early_stopping.fit_parts`) with the previous fit's seed and
splits, so the next fit must see the data the kept models were fitted on:
the same rows, columns in the same units and the same categorical levels.
"""

from __future__ import annotations

from numbers import Integral

import numpy as np
from sklearn.utils import check_random_state

from . import _categorical, _early_stopping

__all__ = ["keep", "start"]

_REFIT = "refit with warm_start=False"


def start(est, previous, n_rows, feature_exponents, loss):
    """(seed, rng) of a fit of ``est``: those the previous fit started from
    when ``previous`` (its kept state, or None) is continued, after checking
    that it can be; else drawn from ``est.random_state``."""
    if previous is None:
        rng = check_random_state(est.random_state)
        seed = int(est.random_state) if isinstance(est.random_state, Integral) else int(
            rng.randint(np.iinfo(np.int32).max))
        return seed, rng
    if previous["n_rows"] != n_rows:
        raise ValueError(f"warm_start: X has {n_rows} rows, the previous fit had {previous['n_rows']}; {_REFIT}")
    # The kept models are in the previous fit's column units.
    if not np.array_equal(previous["feature_exponents"], feature_exponents):
        raise ValueError(f"warm_start: the columns of X are on other scales than in the previous fit; {_REFIT}")
    if not _categorical.same(previous["categories"], est.categories_):
        raise ValueError("warm_start: the categorical features have other levels or another order of levels "
                         f"than in the previous fit; {_REFIT}")
    if previous["loss"] != loss:
        raise ValueError(f"warm_start: the previous fit minimised {previous['loss']}, this one {loss}; {_REFIT}")
    _early_stopping.check_warm_epochs(int(est.epochs), previous["parts"])
    rng = np.random.RandomState()
    rng.set_state(previous["rng_state"])
    return previous["seed"], rng


def keep(est, seed, rng_state, n_rows, feature_exponents, loss, parts):
    """What the next warm-started fit of ``est`` needs, or None without warm_start."""
    if not getattr(est, "warm_start", False):
        return None
    return dict(seed=seed, rng_state=rng_state, n_rows=n_rows, feature_exponents=feature_exponents,
                categories=est.categories_, loss=loss, parts=parts)
