"""The worker side of the distributed fit (orv_py.dask): what runs inside the
Dask workers. Kept apart from the estimator so a worker imports only NumPy,
the native module and distributed, not scikit-learn."""

import threading

import numpy as np
from collections import OrderedDict

from distributed import get_worker

from ._categorical import transform
from ._losses import inverse_link
from ._orv_py import BoostingSteps

# The fits a worker process takes part in: data key -> BoostingSteps built
# from that key's arrays (read in place). Bounded, so a client that vanished
# without cleaning up cannot make a long-lived worker hold every old fit.
_WORKER_FITS: OrderedDict = OrderedDict()
_WORKER_FITS_MAX = 4
_WORKER_LOCK = threading.Lock()


def _hold_data(data, spec):
    """The training data and the fit's parameters as a key of their own on the
    worker that runs this, so the epochs' tasks carry neither."""
    x, y = data
    # Read-only arrays are read in place by the native object, without a copy.
    # The client sends read-only views; a worker process that deserialised
    # them into arrays of its own may lock those.
    for a in (x, y):
        if a.flags.writeable:
            a.flags.writeable = False
    return x, y, spec


def _steps_on_worker(data_key, held):
    with _WORKER_LOCK:
        steps = _WORKER_FITS.get(data_key)
        if steps is not None:
            _WORKER_FITS.move_to_end(data_key)
            return steps
    x, y, (epochs, params) = held
    steps = BoostingSteps(x, y, epochs, **params)
    with _WORKER_LOCK:
        steps = _WORKER_FITS.setdefault(data_key, steps)
        while len(_WORKER_FITS) > _WORKER_FITS_MAX:
            _WORKER_FITS.popitem(last=False)
    return steps


def _fit_share(held, data_key, residual, epoch, n_iter, indices, seeds):
    """One worker's share of an epoch's trees, fitted with all of its threads."""
    worker = get_worker()
    steps = _steps_on_worker(data_key, held)
    try:
        return steps.fit_trees(residual, epoch, n_iter, indices, seeds, n_jobs=worker.state.nthreads)
    except MemoryError as exc:
        raise MemoryError(
            f"worker {worker.address} ran out of memory fitting {len(indices)} trees on "
            f"{held[0].shape[0]} x {held[0].shape[1]} training rows"
        ) from exc


def _forget_fit(data_keys, dask_worker=None):
    with _WORKER_LOCK:
        for key in data_keys:
            _WORKER_FITS.pop(key, None)



def _identity(data):
    return data


def _predict_values(x, model, bounds, loss):
    """The model's predictions on the response scale of ``loss``, clipped to
    bounds = (low, high) unless None, as ORVRegressor.predict does (its
    clipping helper lives with scikit-learn)."""
    values = inverse_link(loss, model.predict(np.ascontiguousarray(x, dtype=np.float64)))
    if bounds is not None:
        np.clip(values, bounds[0], bounds[1], out=values)
    return values


def _predict_block(block, model, bounds=None, categories=None, loss="squared_error"):
    return _predict_values(transform(block, categories), model, bounds, loss)


def _predict_partition(part, model, bounds=None, categories=None, loss="squared_error"):
    import pandas as pd

    # Categorical columns as the estimator's codes (ORVRegressor.categories_).
    values = _predict_values(transform(part, categories).to_numpy(dtype=np.float64), model, bounds, loss)
    return pd.Series(values, index=part.index, dtype=np.float64)
