"""DaskORVRegressor: the ORV fit on a Dask cluster, with the local fit's model.

A boosting stage's trees are independent jobs that see the same data and
differ only by seeds drawn before any of them starts. The distributed fit
sends the training data to every worker once; each epoch it draws the seeds on
the client, sends each worker the residuals and the seeds of its share of the
trees, and each worker fits its share with all of its threads. The client puts
the trees in tree order, aggregates them, re-projects the stage weights and
updates the residuals exactly as ``ORV.fit`` does, so the model is the local
fit's byte for byte, for any number of workers and any assignment of trees.
Losses other than the squared error fit each fold as one task instead, the
folds at once (``_dask_parts``).

Needs ``dask[distributed]`` (``pip install "orv-py[dask]"``).
"""

from __future__ import annotations

import time
import uuid
import warnings
from concurrent.futures import CancelledError

import numpy as np

try:
    import dask
    import dask.array as da
    from distributed import get_client, wait
except ImportError as exc:  # pragma: no cover - depends on the environment
    raise ImportError('orv_py.dask needs Dask: pip install "orv-py[dask]"') from exc

from ._dask_parts import PartTasks, restored_on_error
from ._dask_worker import _fit_share, _forget_fit, _hold_data, _identity, _predict_block, _predict_partition
from ._orv_py import BoostingSteps
from .estimator import ORVRegressor, fit_estimator

__all__ = ["DaskORVClassifier", "DaskORVRegressor", "DistributedFit"]

# Working memory of a fit on a worker, in multiples of the training matrix's
# size, as measured on 200 000 x 20: a stage's shared starting state, and each
# tree fitted at the same time (one per thread). The check before a fit adds
# the data and its sorted orders and compares the sum with each worker's
# memory limit; the factors err on the low side.
_SHARED_MEMORY_FACTOR = 6.0
_TREE_MEMORY_FACTOR = 6.0
_SHARED_MEMORY_FACTOR_BINNED = 0.0
_TREE_MEMORY_FACTOR_BINNED = 0.15

# A fit whose cluster has no workers left waits this long for one (a nanny
# restarts a killed worker within seconds); an epoch sends a share again
# after the cluster lost it at most _MAX_RESENDS times; the client looks at
# the cluster every _POLL_SECONDS while an epoch's trees are out, and gives
# up fetching a share's trees after _FETCH_SECONDS (their worker died as they
# were fetched: Dask computes them again).
_WORKER_WAIT_SECONDS = 30.0
_MAX_RESENDS = 5
_POLL_SECONDS = 1.0
_FETCH_SECONDS = 60.0


# ---------------------------------------------------------------- client side


def _check_no_visualdb(params):
    if params.get("visualdb") is not None:
        raise ValueError(
            "visualdb is not supported by the distributed fit of the squared error: the trees' events are "
            "produced on the workers stage by stage and cannot reach a run database on the client; fit with "
            "ORVRegressor to record a run"
        )


def _bytes_text(n):
    for unit in ("bytes", "KiB", "MiB", "GiB", "TiB"):
        if n < 1024 or unit == "TiB":
            return f"{n:.0f} {unit}" if unit == "bytes" else f"{n:.1f} {unit}"
        n /= 1024


def _memory_needed(n, p, threads, binned):
    matrix = 8 * n * p
    shared, per_tree = (
        (_SHARED_MEMORY_FACTOR_BINNED, _TREE_MEMORY_FACTOR_BINNED) if binned
        else (_SHARED_MEMORY_FACTOR, _TREE_MEMORY_FACTOR)
    )
    return int(8 * n * (p + 1) + matrix * (1 + shared + per_tree * threads))


def _split_trees(n_trees, threads):
    """Tree indices per worker, in proportion to their threads (largest remainder)."""
    total = sum(threads)
    counts = [n_trees * t // total for t in threads]
    order = sorted(range(len(threads)), key=lambda i: (-(n_trees * threads[i] % total), i))
    for i in order[: n_trees - sum(counts)]:
        counts[i] += 1
    shares, start = [], 0
    for c in counts:
        shares.append(list(range(start, start + c)))
        start += c
    return shares


class DistributedFit:
    """``ORV.fit`` on a Dask cluster: ``fit`` returns (ORV, FitResult), the
    model of the local fit byte for byte.

    ``client`` is the :class:`distributed.Client` to fit on, ``workers``
    the addresses of the workers to use (None: all) and ``worker_wait`` the
    seconds a fit waits for a worker when the cluster has none left (None:
    30). An epoch whose share the cluster lost is sent again; ``resent``
    lists (epoch, trees) of every share sent again. After a fit,
    ``bytes_per_epoch`` holds the bytes sent to the workers per epoch (the
    residuals and the seeds), ``timings`` per epoch the seconds of sending,
    waiting for the trees and aggregating, and ``setup_seconds`` those of
    validating, checking memory and sending the data.
    """

    def __init__(self, client, workers=None, worker_wait=None):
        self.client = client
        self.workers = workers
        # Seconds to wait for a worker when the cluster has none left.
        self.worker_wait = _WORKER_WAIT_SECONDS if worker_wait is None else float(worker_wait)
        self.resent = []  # (epoch, trees) of every share sent again after the cluster lost it
        self.bytes_per_epoch = []  # residuals and seeds sent, per epoch
        # Seconds per epoch: sending the residuals, waiting for the trees, and
        # the client's own aggregation and projection (for the benchmark).
        self.timings = []
        self.setup_seconds = 0.0  # validating, checking memory and sending the data

    def _worker_table(self):
        info = self.client.scheduler_info(n_workers=-1)["workers"]
        addresses = sorted(info) if self.workers is None else list(self.workers)
        if not addresses:
            raise ValueError("the Dask cluster has no workers")
        missing = [a for a in addresses if a not in info]
        if missing:
            raise ValueError(f"unknown Dask workers: {', '.join(missing)}")
        return [(a, int(info[a]["nthreads"]), int(info[a].get("memory_limit") or 0)) for a in addresses]

    def _send(self, residual, workers):
        """The residuals on every worker that fits trees this epoch, in one
        scatter; on all live workers if one of those has died meanwhile (its
        tasks then run elsewhere)."""
        live = set(self.client.scheduler_info(n_workers=-1)["workers"])
        targets = [a for a in workers if a in live]
        if len(targets) == len(workers):
            try:
                [res] = self.client.scatter([residual], workers=targets, broadcast=True, hash=False)
                return res
            except Exception:  # a worker died between the look-up and the scatter
                pass
        [res] = self.client.scatter([residual], broadcast=True, hash=False)
        return res

    def _await_workers(self, epoch, pending, n_trees):
        """Return once the cluster has a worker; fail if none joins within worker_wait."""
        deadline = time.monotonic() + self.worker_wait
        while not self.client.nthreads():
            if time.monotonic() > deadline:
                raise RuntimeError(
                    f"the Dask cluster lost its workers: {pending} of the {n_trees} trees of epoch {epoch} "
                    f"were still to fit and no worker joined within {self.worker_wait:g} s"
                )
            time.sleep(0.1)

    def _fit_trees(self, held, cache_keys, residual, epoch, n_iter, seeds, shares, workers):
        """The epoch's trees as (indices, trees) per share, and the time the
        residuals had first been sent. Dask reruns a share whose worker died
        while its inputs survive; a share it cancels instead (the residuals
        were scattered only to workers that have all died) is sent again, with
        the residuals, once the cluster has a worker, as often as
        _MAX_RESENDS."""
        client = self.client
        jobs = [(i, indices) for i, indices in enumerate(shares) if indices]
        busy = [workers[i][0] for i, _ in jobs]
        n_trees = len(seeds)
        res = None
        sent = 0

        def send(pending):
            nonlocal res, sent
            for attempt in range(_MAX_RESENDS + 1):
                self._await_workers(epoch, pending, n_trees)
                try:
                    res = self._send(residual, busy)
                    break
                except TimeoutError:  # the scheduler's "no valid workers": they died meanwhile
                    if attempt == _MAX_RESENDS:
                        raise
            sent += residual.nbytes * len(busy)

        def submit(j):
            nonlocal sent
            i, indices = jobs[j]
            sent += 16 * len(indices)
            return client.submit(
                _fit_share, held[i], cache_keys[i], res, epoch, n_iter, indices, [seeds[t] for t in indices],
                workers=[workers[i][0]], allow_other_workers=True, pure=False,
            )

        send(n_trees)
        sent_at = time.perf_counter()
        pending = {j: submit(j) for j in range(len(jobs))}
        results, resends = {}, 0
        while pending:
            try:
                wait(list(pending.values()), timeout=_POLL_SECONDS, return_when="FIRST_COMPLETED")
            except (TimeoutError, CancelledError):  # looked at one by one below
                pass
            lost = []
            for j, future in list(pending.items()):
                if future.status == "error":
                    future.result()  # the task's own error, or Dask's KilledWorker
                if future.status not in ("finished", "cancelled"):
                    continue
                try:
                    results[j] = future.result(timeout=_FETCH_SECONDS)
                    del pending[j]
                except CancelledError:
                    lost.append(j)
                except TimeoutError:  # still being fetched or computed again: look again
                    pass
            left = sum(len(jobs[j][1]) for j in pending)
            if lost:
                if resends == _MAX_RESENDS:
                    raise RuntimeError(
                        f"the Dask cluster kept losing its workers: {left} of the {n_trees} trees of epoch "
                        f"{epoch} were still to fit after sending them {resends + 1} times"
                    )
                resends += 1
                send(left)
                for j in lost:
                    self.resent.append((epoch, list(jobs[j][1])))
                    pending[j] = submit(j)
            elif pending and not client.nthreads():
                # Tasks that Dask can rerun wait for a worker: give the
                # cluster worker_wait to bring one back.
                self._await_workers(epoch, left, n_trees)
        self.bytes_per_epoch.append(sent)
        return [(jobs[j][1], results[j]) for j in range(len(jobs))], sent_at

    def fit(self, x, y, epochs, params, *, after_epoch=None, eval_set=None, init_model=None):
        """Fit like ``ORV.fit(x, y, epochs, **params, after_epoch=...,
        eval_set=..., init_model=...)``. ``params`` holds ORV.fit's other
        keyword arguments; ``n_jobs`` is left to the workers (each fits with
        all of its threads) and ``visualdb`` is a ValueError."""
        params = dict(params)
        params.pop("n_jobs", None)
        max_bins = params.get("max_bins")
        if params.get("loss", "squared_error") != "squared_error":
            raise ValueError(f"loss={params['loss']!r} has no stepwise distributed fit: it fits the squared "
                             "error; DaskORVRegressor fits another loss one fold per task")
        _check_no_visualdb(params)
        # Read-only views: the native objects read them in place (a cluster
        # in this process gets these very arrays), and nothing here may
        # change the caller's data.
        x = np.ascontiguousarray(x, dtype=np.float64).view()
        y = np.ascontiguousarray(y, dtype=np.float64).view()
        x.flags.writeable = False
        y.flags.writeable = False
        setup_start = time.perf_counter()
        driver = BoostingSteps(x, y, epochs, **params, eval_set=eval_set, init_model=init_model)
        driver.start()  # validates the data before anything is sent

        workers = self._worker_table()
        n, p = x.shape
        threads = [t for _, t, _ in workers]
        for address, t, limit in workers:
            need = _memory_needed(n, p, t, max_bins is not None)
            if limit and need > limit:
                raise MemoryError(
                    f"Dask worker {address} has a memory limit of {_bytes_text(limit)}, but fitting "
                    f"{n} x {p} training rows on its {t} threads needs about {_bytes_text(need)}: "
                    f"give the workers more memory (or fewer threads each), or use max_bins"
                )

        client = self.client
        spec = (int(epochs), params)
        fit_id = uuid.uuid4().hex
        # The data goes into the cluster once, inside a task (so Dask can
        # recompute it if the worker holding it dies), then each worker keeps
        # its own copy under its own key: the active memory manager trims
        # replicas of one key, never distinct keys.
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message=".*[Ll]arge.*")
            source = client.submit(_identity, (x, y), key=f"orv-data-{fit_id}", pure=False)
        held = [
            client.submit(
                _hold_data, source, spec, key=f"orv-data-{fit_id}-{i}", workers=[address],
                allow_other_workers=True, pure=False,
            )
            for i, (address, _, _) in enumerate(workers)
        ]
        # Worker-side names of the native fit objects; not Dask keys, which
        # Dask would replace by their data when passed as task arguments.
        cache_keys = [f"orv-fit {fit_id} {i}" for i in range(len(held))]
        try:
            wait(held)
            self.setup_seconds = time.perf_counter() - setup_start
            while (plan := driver.plan_epoch()) is not None:
                epoch, n_iter, seeds = plan
                residual = driver.residual()
                shares = _split_trees(len(seeds), threads)
                t0 = time.perf_counter()
                trees, t1 = self._fit_trees(held, cache_keys, residual, epoch, n_iter, seeds, shares, workers)
                t2 = time.perf_counter()
                err = driver.finish_epoch(trees)
                self.timings.append({"send": t1 - t0, "trees": t2 - t1, "aggregate": time.perf_counter() - t2})
                if after_epoch is not None and after_epoch(epoch, driver.model(), err, driver.eval_error()):
                    break
        finally:
            try:
                client.run(_forget_fit, cache_keys)
            except Exception:  # a worker gone for good has nothing left to forget
                pass
            client.cancel(held + [source])
        return driver.model(), driver.result()


# ---------------------------------------------------------------- estimator


def _dask_dataframe_type():
    try:
        import dask.dataframe as dd
    except ImportError:  # pragma: no cover - dataframe extra not installed
        return None
    return dd.DataFrame


class DaskORVRegressor(ORVRegressor):
    """ORVRegressor fitted on a Dask cluster, with the model of the local fit.

    Takes the parameters of :class:`orv_py.ORVRegressor` (same names, same
    defaults) and ``client``, the :class:`distributed.Client` to fit on (None:
    the current default client). ``fit`` accepts Dask arrays and DataFrames as
    well as NumPy arrays and pandas DataFrames. For the same data, parameters
    and ``random_state``, the fitted model equals ``ORVRegressor``'s byte for
    byte, whatever the number of workers.

    Every worker holds the whole training set (and the client too, which
    aggregates each stage): the cluster adds threads, not memory. ``n_jobs``
    is the client's thread count for the aggregation; each worker fits with
    all of its Dask threads. ``visualdb`` is not supported with the squared
    error (ValueError): the trees' events arise on the workers, stage by stage.

    A ``loss`` other than ``"squared_error"`` is fitted by Newton boosting,
    which has no stepwise form here: each model of the fit (one per fold of
    early stopping) is one task, fitted whole on a worker, and the folds'
    tasks run at once, spread over the workers in proportion to their
    threads (a worker's threads are shared by the folds placed on it). One
    fold's epoch is not spread over the workers, so a fit of a single model
    (a validation set, a held-out fraction, or no early stopping) gains no
    speed from the cluster. ``bytes_sent_per_epoch_`` is then empty, and
    ``verbose`` prints one line per fold once its result is in. The model is
    still the local fit's, byte for byte, and with ``visualdb`` each fold's
    run is recorded as the local fit records it (a worker records into a
    file of its own, which the client adds to ``visualdb`` in fold order). A
    fit that fails or is interrupted cancels the folds' tasks and leaves the
    estimator as it was before ``fit``.

    The fitted ``model_`` is an ordinary :class:`orv_py.ORV`; ``to_local()``
    returns the equivalent fitted ``ORVRegressor``. ``predict`` on a Dask array
    or DataFrame returns a lazy Dask array or Series computed block by block on
    the workers.
    """

    _parameter_constraints: dict = {**ORVRegressor._parameter_constraints, "client": "no_validation"}

    def fit(self, X, y, sample_weight=None, *, X_val=None, y_val=None, sample_weight_val=None):
        """Fit on X and y: NumPy arrays, pandas objects, or Dask arrays / DataFrames / Series.

        Dask inputs are computed once into the client's memory (the client
        aggregates every stage on the whole training set), then sent to each
        worker once. ``X_val`` and ``y_val`` are ORVRegressor.fit's validation
        set (computed too when they are Dask collections), and the weights
        are its ``sample_weight`` and ``sample_weight_val``.
        """
        X, y, X_val, y_val, sample_weight, sample_weight_val = (
            v.compute() if dask.is_dask_collection(v) else v
            for v in (X, y, X_val, y_val, sample_weight, sample_weight_val))
        client = self.client if self.client is not None else get_client()
        # With n_folds there is one fit per fold: their epochs follow one another.
        sent = []
        # The Newton fit of another loss has no stepwise form: its folds run as whole tasks, at once.
        fit_task = PartTasks(client, bool(self.verbose))

        def fit_one(x, y, epochs, args, after_epoch, eval_set, init_model):
            if args.get("loss", "squared_error") != "squared_error":
                return fit_task(x, y, epochs, args, after_epoch, eval_set, init_model)
            fitter = DistributedFit(client)
            model, _ = fitter.fit(x, y, epochs, args, after_epoch=after_epoch, eval_set=eval_set,
                                  init_model=init_model)
            sent.extend(fitter.bytes_per_epoch)
            return model

        with restored_on_error(self):
            fit_estimator(self, X, y, X_val, y_val, fit_one, sample_weight=sample_weight,
                          sample_weight_val=sample_weight_val)
        self.bytes_sent_per_epoch_ = np.asarray(sent, dtype=np.int64)
        return self

    def predict(self, X):
        """Predict X; a Dask array or DataFrame gives a lazy Dask array or Series."""
        if not dask.is_dask_collection(X):
            return super().predict(X)
        from sklearn.utils.validation import _check_feature_names, _check_n_features, check_is_fitted

        check_is_fitted(self, "model_")
        frame_type = _dask_dataframe_type()
        is_frame = frame_type is not None and isinstance(X, frame_type)
        if not is_frame and (not isinstance(X, da.Array) or X.ndim != 2):
            raise TypeError(f"predict() takes a 2-D Dask array or a Dask DataFrame, got {type(X).__name__}")
        # validate_data's checks of the names and the width, on what holds them
        # without computing anything: a frame's empty pandas meta, the array's shape.
        columns = X._meta if is_frame else X
        _check_n_features(self, columns, reset=False)
        _check_feature_names(self, columns, reset=False)
        model = dask.delayed(self.model_, pure=True)
        bounds = self._prediction_bounds()
        categories = getattr(self, "categories_", None)
        if is_frame:
            import pandas as pd

            return X.map_partitions(_predict_partition, model, bounds=bounds, categories=categories, loss=self.loss,
                                    meta=pd.Series(dtype=np.float64))
        X = X.rechunk({1: -1})
        return X.map_blocks(_predict_block, model, bounds=bounds, categories=categories, loss=self.loss,
                            dtype=np.float64, drop_axis=1, meta=np.empty((0,), dtype=np.float64))

    def to_local(self):
        """The equivalent fitted ORVRegressor (same parameters and fitted attributes)."""
        params = self.get_params(deep=False)
        params.pop("client")
        local = ORVRegressor(**params)
        for name, value in vars(self).items():
            if name.endswith("_") and not name.startswith("_") and name != "bytes_sent_per_epoch_":
                setattr(local, name, value)
        for name in ("_importance_rows", "_feature_importances"):  # feature_importances_'s
            setattr(local, name, getattr(self, name))
        return local

    def __sklearn_clone__(self):
        # The client is shared, not copied (it cannot be): everything else is
        # cloned as scikit-learn clones any parameter.
        from sklearn.base import clone

        params = self.get_params(deep=False)
        client = params.pop("client")
        return type(self)(client=client, **{k: clone(v, safe=False) for k, v in params.items()})

    def __getstate__(self):
        # A client holds sockets and threads: a pickled estimator leaves it behind.
        state = dict(super().__getstate__())  # a copy: BaseEstimator may hand back __dict__ itself
        state["client"] = None
        return state


def _with_client_signature(cls, local=ORVRegressor):
    """DaskORVRegressor(client=None, <ORVRegressor's parameters>) (or another
    estimator ``local``'s): scikit-learn reads the parameters from __init__'s
    signature, so it lists them explicitly, taken from the local estimator's
    own signature instead of a second copy of every default."""
    import inspect

    base = inspect.signature(local.__init__)
    base_params = list(base.parameters.values())[1:]

    def __init__(self, client=None, **params):
        self.client = client
        local.__init__(self, **params)

    params = [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD),
              inspect.Parameter("client", inspect.Parameter.POSITIONAL_OR_KEYWORD, default=None)]
    params += [q.replace(kind=inspect.Parameter.KEYWORD_ONLY) for q in base_params]
    __init__.__signature__ = inspect.Signature(params)
    __init__.__doc__ = local.__init__.__doc__
    cls.__init__ = __init__
    return cls


_with_client_signature(DaskORVRegressor)

def __getattr__(name):
    # The classifier's distributed fit lives in a module of its own, which
    # imports this one: loaded on first use (a worker unpickling its task
    # function imports that module first).
    if name == "DaskORVClassifier":
        from ._dask_classifier import DaskORVClassifier

        return DaskORVClassifier
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
