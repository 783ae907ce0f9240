"""Fits whose folds run as concurrent Dask tasks (the classifier, the
regressor's Newton losses): the local models byte for byte while the folds
overlap on the workers, an error of a task raised as the local fit raises it,
and a failed or interrupted fit that cancels its tasks and leaves the estimator
as it was."""

import os
import pickle
import re
import signal
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
pytest.importorskip("sklearn")
import dask.array as da  # noqa: E402
from sklearn.exceptions import NotFittedError  # noqa: E402
from sklearn.utils.validation import check_is_fitted  # noqa: E402

from conftest import interaction_data  # noqa: E402
from orv_py import ORV, ORVClassifier, ORVRegressor  # noqa: E402
from orv_py.dask import DaskORVClassifier, DaskORVRegressor  # noqa: E402
from test_dask import bounded  # noqa: E402,F401  (a hung cluster fails the test)


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=":0") \
            as cluster, distributed.Client(cluster) as c:
        yield c


def _data(n=400, seed=1):
    x, _ = interaction_data(n, 4, seed=seed)
    rng = np.random.default_rng(seed)
    counts = rng.poisson(np.exp(0.3 + x[:, 0] - 0.4 * x[:, 1] ** 2)).astype(np.float64)
    classes = np.digitize(x[:, 0] + x[:, 1] * x[:, 2] + 0.3 * rng.normal(size=n), [-0.5, 0.5])
    return x, counts, classes


def _fold_tasks(records):
    """(worker, start, stop) of every part fit in a task stream."""
    spans = []
    for r in records:
        if "_fit_part" in str(r["key"]):
            (start, stop), = [(s["start"], s["stop"]) for s in r["startstops"] if s["action"] == "compute"]
            spans.append((r["worker"], start, stop))
    return spans


def _models(est):
    return [m.to_bytes() for m in getattr(est, "models_", [getattr(est, "model_", None)])]


CASES = {
    "binary": (ORVClassifier, DaskORVClassifier, lambda c, l: l == 1, {}),
    "softmax": (ORVClassifier, DaskORVClassifier, lambda c, l: l, {}),
    "poisson": (ORVRegressor, DaskORVRegressor, lambda c, l: c, dict(loss="poisson")),
    "quantile": (ORVRegressor, DaskORVRegressor, lambda c, l: c, dict(loss="quantile", quantile=0.3)),
}


@pytest.mark.parametrize("case", list(CASES))
def test_folds_run_at_once_and_give_the_local_models(client, case):
    local_type, dask_type, target, extra = CASES[case]
    x, counts, classes = _data()
    y = target(counts, classes)
    kw = dict(epochs=12, n_trees=3, n_iter=5, n_folds=5, random_state=3, n_iter_no_change=3, **extra)
    local = local_type(**kw).fit(x, y)
    with distributed.get_task_stream(client=client) as stream:
        dist = dask_type(client, **kw).fit(da.from_array(x, chunks=150), y)
    assert _models(dist) == _models(local)
    np.testing.assert_array_equal(dist.best_epoch_, local.best_epoch_)
    for got, want in zip(dist.validation_score_, local.validation_score_, strict=True):
        np.testing.assert_array_equal(got, want)
    spans = _fold_tasks(stream.data)
    assert len(spans) == 5 and len({w for w, _, _ in spans}) == 2  # placed over both workers
    # Some two folds were being fitted at the same moment.
    assert any(a[1] < b[2] and b[1] < a[2] for i, a in enumerate(spans) for b in spans[i + 1:])


def test_warm_start_continues_every_fold_as_the_local_fit(client):
    x, counts, _ = _data(300, seed=2)
    kw = dict(epochs=3, n_trees=2, n_iter=4, n_folds=3, random_state=0, loss="gamma", warm_start=True,
              n_iter_no_change=2)
    y = counts + 0.5  # gamma needs a positive target
    local, dist = ORVRegressor(**kw), DaskORVRegressor(client, **kw)
    for epochs in (3, 6, 9):
        local.set_params(epochs=epochs).fit(x, y)
        dist.set_params(epochs=epochs).fit(x, y)
        assert dist.model_.to_bytes() == local.model_.to_bytes(), epochs
        np.testing.assert_array_equal(dist.n_epochs_, local.n_epochs_)


def test_an_error_in_a_task_is_the_local_error_and_leaves_the_estimator_as_it_was(client):
    x, counts, classes = _data(200)
    bad = x.copy()
    bad[7, 2] = np.inf  # found by the native fit, on the worker
    kw = dict(epochs=3, n_trees=2, n_folds=4, random_state=0)
    for local, dist, y in ((ORVRegressor(loss="poisson", **kw), DaskORVRegressor(client, loss="poisson", **kw), counts),
                           (ORVClassifier(**kw), DaskORVClassifier(client, **kw), classes)):
        with pytest.raises(ValueError) as want:
            local.fit(bad, y)
        with pytest.raises(type(want.value), match=re.escape(str(want.value))):
            dist.fit(bad, y)
        with pytest.raises(NotFittedError):
            check_is_fitted(dist)
        fitted = _models(dist.fit(x, y))
        with pytest.raises(ValueError):
            dist.fit(bad, y)
        assert _models(dist) == fitted  # the earlier fit is still the estimator's


def _running(client):
    return sum(client.run(lambda dask_worker: len(dask_worker.state.executing)).values())


def test_interrupted_fit_stops_its_tasks_and_stays_unfitted(client):
    x, counts, _ = _data(3000, seed=4)
    est = DaskORVRegressor(client, loss="poisson", epochs=100_000, n_trees=4, n_folds=4, n_iter_no_change=10**6,
                           random_state=0)
    timer = threading.Timer(3.0, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            est.fit(x, counts)
    finally:
        timer.cancel()
    with pytest.raises(NotFittedError):
        check_is_fitted(est)
    # The workers' threads come free: each given-up task ends at its next epoch.
    deadline = time.monotonic() + 20
    while _running(client) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert _running(client) == 0
    # And the cluster fits again.
    est.set_params(epochs=2).fit(x[:200], counts[:200])
    assert pickle.loads(pickle.dumps(est)).predict(x[:5]).shape == (5,)


def _rows(path):
    """Every table's rows but their timestamps, in order, the file's own name as PATH."""
    import sqlite3

    con = sqlite3.connect(path)
    tables = [t for (t,) in con.execute("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
    out = {}
    for t in tables:
        columns = [c[1] for c in con.execute(f'PRAGMA table_info("{t}")') if c[1] != "created_at"]
        keep = [c for c in columns if not (t == "estimator_fits" and c == "summary_json")]
        rows = con.execute(f'SELECT {", ".join(keep)} FROM "{t}" ORDER BY rowid').fetchall()
        out[t] = [tuple(v.replace(str(path), "PATH") if isinstance(v, str) else v for v in r) for r in rows]
    con.close()
    return out


@pytest.mark.parametrize("case", ["binary", "poisson"])
def test_visualdb_records_each_fold_as_the_local_fit(client, tmp_path, case):
    local_type, dask_type, target, extra = CASES[case]
    x, counts, classes = _data(150)
    y = target(counts, classes)
    kw = dict(epochs=3, n_trees=2, n_iter=3, n_folds=3, random_state=0, **extra)
    for est, name in ((local_type, "local.db"), (dask_type, "dask.db")):
        path = tmp_path / name
        # A file that already holds a run: the fit's runs and events follow its numbers.
        ORV.fit(x[:40], counts[:40], 1, n_trees=2, verbosity=0, visualdb=str(path))
        (dask_type(client, **kw, visualdb=str(path)) if est is dask_type
         else est(**kw, visualdb=str(path))).fit(x, y)
    local, dist = _rows(tmp_path / "local.db"), _rows(tmp_path / "dask.db")
    assert len(local["runs"]) == 4 and len(local["events"]) > 0
    assert dist == local
    junk = tmp_path / "junk.db"
    junk.write_bytes(b"not a database, " * 10)
    with pytest.raises(OSError, match="junk.db"):
        dask_type(client, **kw, visualdb=str(junk)).fit(x, y)
