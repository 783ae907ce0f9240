"""DaskORVClassifier: ORVClassifier whose models are fitted on a Dask cluster.

Each part of the fit (a fold of early stopping, the held-out split, or all
rows) is one task: a worker runs the native fit of that part, with its early
stopping, and sends back the kept model(s) and the errors of every epoch. The
task runs the very fit ORVClassifier runs locally (the fit never depends on
the thread count), so the models are the local fit's, byte for byte. Exported
from ``orv_py.dask``.
"""

from __future__ import annotations

import sys

import dask
from distributed import get_client

from ._early_stopping import EpochMonitor
from .classifier import ORVClassifier
from .dask import DaskORVRegressor, _with_client_signature

__all__ = ["DaskORVClassifier"]


def _fit_part(x, y, epochs, args, eval_set, patience, tol):
    """On a worker: one part's native fit with the estimator's early stopping
    rule; (kept model, train errors, validation errors, stopped early)."""
    from ._orv_py import ORV

    monitor = EpochMonitor(epochs, patience, tol, verbose=False)
    model, _ = ORV.fit(x, y, epochs, **args, after_epoch=monitor, eval_set=eval_set)
    kept = model if monitor.best_model is None else monitor.best_model
    return kept, monitor.train, monitor.val, monitor.stopped


class DaskORVClassifier(ORVClassifier):
    """ORVClassifier fitted on a Dask cluster, with the model of the local fit.

    Takes the parameters of :class:`orv_py.ORVClassifier` and ``client``, the
    :class:`distributed.Client` to fit on (None: the current default client).
    ``fit`` accepts Dask arrays and DataFrames as well as NumPy arrays and
    pandas objects (Dask inputs are computed into the client's memory first).
    For the same data, parameters and ``random_state`` the fitted models
    equal ``ORVClassifier``'s byte for byte.

    Each model of the fit (one per fold of early stopping, with its classes'
    models) is fitted as one task on a worker, with the worker's threads
    (``n_jobs`` is passed on to it); the folds run one after the other. With
    ``verbose`` one line per fold is printed when its task ends. Prediction
    runs on the client, on NumPy or pandas input.
    """

    _parameter_constraints: dict = {**ORVClassifier._parameter_constraints, "client": "no_validation"}

    def fit(self, X, y, sample_weight=None, *, X_val=None, y_val=None):
        """Fit on X and the class labels y, as :meth:`orv_py.ORVClassifier.fit`."""
        X, y, X_val, y_val, sample_weight = (
            v.compute() if dask.is_dask_collection(v) else v for v in (X, y, X_val, y_val, sample_weight))
        client = self.client if self.client is not None else get_client()
        verbose = bool(self.verbose)

        def fit_one(x, y, epochs, args, after_epoch, eval_set, init_model):
            if init_model is not None:  # the classifier does not continue fits
                raise ValueError("DaskORVClassifier cannot continue a fit")
            x_remote, y_remote = client.scatter([x, y], hash=False)
            remote_eval = None if eval_set is None else tuple(client.scatter(list(eval_set), hash=False))
            future = client.submit(_fit_part, x_remote, y_remote, epochs, args, remote_eval,
                                   after_epoch.patience, after_epoch.tol, pure=False)
            kept, train, val, stopped = future.result()
            after_epoch.train, after_epoch.val = list(train), list(val)
            after_epoch.best_model, after_epoch.stopped = kept, stopped
            if verbose:
                best = f", best validation {after_epoch.metric} {min(val):.6g}" if val else ""
                print(f"{after_epoch.prefix}{len(train)} epochs on the cluster{best}", file=sys.stdout, flush=True)
            return kept

        return self._fit(X, y, sample_weight, X_val, y_val, fit_one)

    def to_local(self):
        """The equivalent fitted ORVClassifier (same parameters and fitted attributes)."""
        params = self.get_params(deep=False)
        params.pop("client")
        local = ORVClassifier(**params)
        for name, value in vars(self).items():
            if name.endswith("_") and not name.startswith("_") or name in ("_importance_rows", "_feature_importances"):
                setattr(local, name, value)
        return local

    __sklearn_clone__ = DaskORVRegressor.__sklearn_clone__

    def __getstate__(self):
        # A client holds sockets and threads: a pickled estimator leaves it behind.
        state = dict(super().__getstate__())
        state["client"] = None
        return state


_with_client_signature(DaskORVClassifier, ORVClassifier)
