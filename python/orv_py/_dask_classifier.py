"""DaskORVClassifier: ORVClassifier whose models are fitted on a Dask cluster.

Each part of the fit (a fold of early stopping, the held-out split, or all
rows) is one task on a worker, the parts at once (see ``_dask_parts``), so the models are the
local fit's, byte for byte. Exported from ``orv_py.dask``.
"""

from __future__ import annotations

import dask
from distributed import get_client

from ._dask_parts import PartTasks, restored_on_error
from .classifier import ORVClassifier
from .dask import DaskORVRegressor, _with_client_signature

__all__ = ["DaskORVClassifier"]


class DaskORVClassifier(ORVClassifier):
    """ORVClassifier fitted on a Dask cluster, with the model of the local fit.

    Takes the parameters of :class:`orv_py.ORVClassifier` and ``client``, the
    :class:`distributed.Client` to fit on (None: the current default client).
    ``fit`` accepts Dask arrays and DataFrames as well as NumPy arrays and
    pandas objects (Dask inputs are computed into the client's memory first).
    For the same data, parameters and ``random_state`` the fitted models
    equal ``ORVClassifier``'s byte for byte.

    Each model of the fit (one per fold of early stopping, with its classes'
    models) is fitted as one task on a worker, and the folds' tasks run at
    once, spread over the workers in proportion to their threads (a worker's
    threads are shared by the folds placed on it). With ``verbose`` one line
    per fold is printed once its result is in; with ``visualdb`` each fold's
    run is recorded as the local fit records it. A fit that fails or is
    interrupted cancels the folds' tasks and leaves the estimator as it was
    before ``fit``. Prediction runs on the client, on NumPy or pandas input.
    """

    _parameter_constraints: dict = {**ORVClassifier._parameter_constraints, "client": "no_validation"}

    def fit(self, X, y, sample_weight=None, *, X_val=None, y_val=None):
        """Fit on X and the class labels y, as :meth:`orv_py.ORVClassifier.fit`."""
        X, y, X_val, y_val, sample_weight = (
            v.compute() if dask.is_dask_collection(v) else v for v in (X, y, X_val, y_val, sample_weight))
        client = self.client if self.client is not None else get_client()
        with restored_on_error(self):
            return self._fit(X, y, sample_weight, X_val, y_val, PartTasks(client, bool(self.verbose)))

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
