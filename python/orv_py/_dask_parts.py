"""Fits whose parts run as Dask tasks: each model of an estimator's fit (a
fold of early stopping, the held-out split, or all rows) is fitted whole on a
worker, with its early stopping, by the very native fit the local estimator
runs. The fit never depends on the thread count, so the models are the local
fit's, byte for byte.

The route of fits that have no stepwise form on the cluster (the classifier,
the regressor's losses other than the squared error). Package-internal.
"""

from __future__ import annotations

import sys

from ._early_stopping import EpochMonitor

__all__ = ["fit_part_as_task"]

# What a worker's monitor takes over from the client's: the rule's
# parameters and, when the fit continues another, the history replayed so far.
_MONITOR_STATE = ("patience", "tol", "train", "val", "best_epoch", "best_score", "best_model", "first_epoch")


def _fit_part(x, y, epochs, args, eval_set, init_model, state):
    """On a worker: one part's native fit with the estimator's early stopping
    rule; (kept model, train errors, validation errors, stopped early)."""
    from ._orv_py import ORV

    monitor = EpochMonitor(epochs, state["patience"], state["tol"], verbose=False)
    for name, value in state.items():
        setattr(monitor, name, value)
    model, _ = ORV.fit(x, y, epochs, **args, after_epoch=monitor, eval_set=eval_set, init_model=init_model)
    kept = model if monitor.best_model is None else monitor.best_model
    return kept, monitor.train, monitor.val, monitor.stopped


def fit_part_as_task(client, verbose):
    """A ``fit_one`` (see ``_early_stopping.fit_parts``) that fits each part
    as one task on ``client``'s cluster and leaves the client's monitor as a
    local fit would; with ``verbose`` one line per part when its task ends."""

    def fit_one(x, y, epochs, args, after_epoch, eval_set, init_model):
        x_remote, y_remote = client.scatter([x, y], hash=False)
        remote_eval = None if eval_set is None else tuple(client.scatter(list(eval_set), hash=False))
        state = {name: getattr(after_epoch, name) for name in _MONITOR_STATE}
        future = client.submit(_fit_part, x_remote, y_remote, epochs, args, remote_eval, init_model, state,
                               pure=False)
        kept, train, val, stopped = future.result()
        after_epoch.train, after_epoch.val = list(train), list(val)
        after_epoch.best_model, after_epoch.stopped = kept, stopped
        if verbose:
            best = f", best validation {after_epoch.metric} {min(val) * after_epoch.unit:.6g}" if val else ""
            print(f"{after_epoch.prefix}{len(train)} epochs on the cluster{best}", file=sys.stdout, flush=True)
        return kept

    return fit_one
