"""The losses of the estimators: their domains, links and units.

The native fit (``ORV.fit(..., loss=...)``) minimises the loss and its model
predicts the raw score; this module holds what the estimators add around it:
scikit-learn's wording for a target outside a loss's domain, the response
from the raw score, and how the fit's errors scale with the target's unit.
"""

from __future__ import annotations

import numpy as np

__all__ = ["LOSSES", "REGRESSION_LOSSES", "check_target", "describe", "error_names", "error_title", "error_unit",
           "fits_in_target_scale", "inverse_link", "metric_name", "raw_scale"]

REGRESSION_LOSSES = ("squared_error", "poisson", "gamma", "absolute_error", "quantile")
LOSSES = REGRESSION_LOSSES + ("log_loss", "softmax")  # every loss of ORV.fit

# Losses whose raw score is the response itself: a fit of y / s gives the
# model of y times s, so these are fitted in units of the target's spread.
_IDENTITY_LINK = ("squared_error", "absolute_error", "quantile")


def check_target(loss, y):
    """ValueError, in scikit-learn's words, for a target outside the loss's domain."""
    if loss == "poisson" and not (np.all(y >= 0) and np.sum(y) > 0):
        raise ValueError("loss='poisson' requires non-negative y and sum(y) > 0.")
    if loss == "gamma" and not np.all(y > 0):
        raise ValueError("loss='gamma' requires strictly positive y.")


def describe(loss, quantile):
    """The loss as ORV.fit's arguments name it: "loss='quantile', quantile=0.9"; the quantile only for "quantile"."""
    return f"loss={loss!r}" + (f", quantile={float(quantile)!r}" if loss == "quantile" else "")


def fits_in_target_scale(loss):
    """Whether the fit runs on y divided by its standard deviation (identity links only)."""
    return loss in _IDENTITY_LINK


def error_unit(loss, scale):
    """The factor that turns a fit's mean loss on y / scale into y's units."""
    if loss == "squared_error":
        return scale * scale
    return scale if loss in _IDENTITY_LINK else 1.0


def metric_name(loss):
    """What the fit's mean errors are, for the progress lines."""
    return {"squared_error": "MSE", "log_loss": "log-loss", "softmax": "log-loss", "absolute_error": "MAE",
            "quantile": "pinball loss"}.get(loss, f"{loss} loss")


def error_title(loss):
    """What a fit's mean error of this loss is, for a chart's axis: the deviance
    of the losses that have one (the fit's mean loss is half of it, up to terms
    of y alone, which do not change with the model)."""
    return {"squared_error": "mean squared error",
            "poisson": "half the mean Poisson deviance (up to terms of y alone)",
            "gamma": "half the mean gamma deviance (up to terms of y alone)",
            "absolute_error": "mean absolute error",
            "quantile": "mean pinball loss",
            "log_loss": "mean log-loss (half the binomial deviance)",
            "softmax": "mean log-loss (half the multinomial deviance)"}.get(loss, f"mean {loss} loss")


def error_names(loss, runs_only=False) -> dict:
    """A chart's names for the errors of a fit of `loss` (None: the squared
    error): ``loss``, the axis ``title`` and the short ``metric`` of a hover.

    A run database's run of another loss records its training error as the
    trees see it, the squared error of the Newton step's working response, and
    its evaluation set's error as the mean loss (`runs_only`). A name that is
    no loss (a file's text) is never shown."""
    if loss is None:
        loss = "squared_error"
    if not isinstance(loss, str) or loss not in LOSSES:
        return {"loss": None, "title": "mean loss (of a loss this version does not know)", "metric": "loss"}
    if loss == "squared_error":
        return {"loss": loss, "title": "mean squared error", "metric": "MSE"}
    title = error_title(loss)
    if runs_only:
        title = f"evaluation set: {title}; training: squared error of the working response"
    return {"loss": loss, "title": title, "metric": metric_name(loss)}


def raw_scale(loss):
    """What a model's raw score (ORV.predict, contributions, partial
    dependence) is for a fit of `loss`: "log-odds", "softmax logit" (one
    class's model of a softmax fit), "log of the mean", or None where it is
    the response itself."""
    return {"log_loss": "log-odds", "softmax": "softmax logit", "poisson": "log of the mean",
            "gamma": "log of the mean"}.get(loss)


def inverse_link(loss, raw):
    """The response from raw scores (in place where it can)."""
    if loss in ("poisson", "gamma"):
        # A raw score beyond 709 means a response beyond float64's range.
        with np.errstate(over="ignore"):
            return np.exp(raw, out=raw)
    return raw
