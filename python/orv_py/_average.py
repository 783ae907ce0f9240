"""The average of several fitted ORV models as one ORV model."""

from __future__ import annotations

from ._orv_py import ORV


def average_models(models: list[ORV], scale: float = 1.0) -> ORV:
    """One ORV whose predictions are ``scale`` times the mean of ``models``' predictions.

    An ORV prediction is linear in each stage's two weights, so the mean of K
    models is the model holding all their stages with every weight divided by
    K (and multiplied by ``scale``); the native module builds it.
    """
    return ORV._mean_of(models, scale=scale)
