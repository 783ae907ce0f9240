"""The distributed fit on a real LocalCluster of worker processes: the local
fit's model byte for byte for any workers and tree assignment, a worker killed
mid-epoch, every worker killed (restarted by the nannies, or gone), Dask DataFrame input with feature names, lazy predict, and the
errors a user can cause."""

import faulthandler
import os
import pickle
import signal
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")
dd = pytest.importorskip("dask.dataframe")
import dask.array as da  # noqa: E402

from conftest import interaction_data as make_data  # noqa: E402
from orv_py import ORV  # noqa: E402
from orv_py.dask import DaskORVRegressor, DistributedFit, _split_trees  # noqa: E402
from orv_py.estimator import ORVRegressor  # noqa: E402
from sklearn.base import clone  # noqa: E402

# ORV.fit's defaults, spelled out: the driver takes every parameter by name.
FIT = dict(
    decay=0.9, n_trees=7, n_iter=8, split_try=10, colsample_bytree=0.8, alpha=0.0, complexity_penalty=0.0,
    min_split_loss=0.0, min_interval_samples=1, refinement_strategy="l2", prior_sample_size=0.0,
    update_clamp=float("inf"), tilt_tau=0.01, tilt_rho=0.0, split_strategy="random", top_k=10,
    must_fill_all_k=True, similarity_threshold=0.0, bagged=False, seed=11, verbosity=0, visualdb=None,
)


@pytest.fixture(autouse=True)
def bounded():
    # A hung cluster must fail the run, not stall it: dump the stacks and exit.
    faulthandler.dump_traceback_later(240, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=3, threads_per_worker=2, processes=True, dashboard_address=":0", memory_limit="700MB"
    ) as cluster, distributed.Client(cluster) as c:
        yield c


def test_trees_split_in_proportion_to_threads():
    assert _split_trees(7, [2, 2, 2]) == [[0, 1, 2], [3, 4], [5, 6]]
    assert _split_trees(5, [1, 3]) == [[0], [1, 2, 3, 4]]
    assert _split_trees(2, [1, 1, 1]) == [[0], [1], []]


def test_same_model_bytes_as_the_local_fit_for_any_workers_and_assignment(client):
    x, y = make_data(500, 5, seed=0)
    local, local_result = ORV.fit(x, y, 4, **FIT)
    workers = sorted(client.scheduler_info()["workers"])
    # One, two and three workers, in different orders (so the trees go to
    # different processes), with a huber, top-k and binned variant.
    cases = [
        (workers[:1], {}),
        (workers[1:], {}),
        (workers[::-1], {}),
        (workers, {"refinement_strategy": "huber", "split_strategy": "top_k", "top_k": 3}),
        (workers[:2], {"max_bins": 16}),
        (workers[1:], {"max_bins": 16, "max_samples": 150}),
        (workers, {"sample_weight": np.linspace(0.0, 2.0, len(y))}),
        (workers[:2], {"sample_weight": np.linspace(0.0, 2.0, len(y)), "max_bins": 16}),
    ]
    for subset, change in cases:
        params = {**FIT, **change}
        want, want_result = (local, local_result) if not change else ORV.fit(x, y, 4, **params)
        got, result = DistributedFit(client, workers=subset).fit(x, y, 4, params)
        assert got.to_bytes() == want.to_bytes(), (subset, change)
        assert result.err == want_result.err
        np.testing.assert_array_equal(result.residuals, want_result.residuals)


def test_estimator_matches_ORVRegressor_with_early_stopping(client):
    x, y = make_data(400, 4, seed=1)
    kw = dict(epochs=12, n_trees=4, n_iter=6, random_state=3, n_iter_no_change=2)
    local = ORVRegressor(**kw).fit(x, y)
    dist = DaskORVRegressor(client, **kw).fit(x, y)
    assert dist.do_early_stopping_
    assert dist.model_.to_bytes() == local.model_.to_bytes()
    np.testing.assert_array_equal(dist.best_epoch_, local.best_epoch_)
    np.testing.assert_array_equal(dist.n_epochs_, local.n_epochs_)
    for got, want in zip(dist.validation_score_, local.validation_score_, strict=True):
        np.testing.assert_array_equal(got, want)
    # Per epoch of every fold: the residuals of the fold's fitted rows (four
    # fifths) and the seeds, to every worker with trees.
    assert dist.bytes_sent_per_epoch_.shape == (dist.n_epochs_.sum(),)
    assert (dist.bytes_sent_per_epoch_ == 3 * 8 * 320 + 16 * 4).all()

    copy = clone(dist)
    assert copy.client is client and copy.get_params() == dist.get_params()
    assert pickle.loads(pickle.dumps(dist)).client is None  # a client does not travel

    back = dist.to_local()
    assert type(back) is ORVRegressor and back.get_params() == local.get_params()
    np.testing.assert_array_equal(back.predict(x), local.predict(x))
    np.testing.assert_array_equal(back.feature_importances_, local.feature_importances_)


def test_missing_values_give_the_local_fit_bytes(client):
    x, y = make_data(300, 4, seed=4)
    x[::5, 0] = np.nan
    x[1::7, 2] = np.nan
    workers = sorted(client.scheduler_info()["workers"])
    for change in ({}, {"max_bins": 16}, {"max_samples": 150}):
        params = {**FIT, "allow_missing": True, **change}
        want, want_result = ORV.fit(x, y, 3, **params)
        got, result = DistributedFit(client, workers=workers[:2]).fit(x, y, 3, params)
        assert got.to_bytes() == want.to_bytes(), change
        np.testing.assert_array_equal(result.residuals, want_result.residuals)
    kw = dict(epochs=6, n_trees=3, n_iter=5, random_state=2, n_iter_no_change=2)
    local = ORVRegressor(**kw).fit(x, y)
    assert DaskORVRegressor(client, **kw).fit(x, y).model_.to_bytes() == local.model_.to_bytes()


def test_weighted_estimator_matches_ORVRegressor(client):
    x, y = make_data(300, 4, seed=2)
    w = np.random.default_rng(0).uniform(0.0, 2.0, len(y))
    kw = dict(epochs=5, n_trees=3, n_iter=6, random_state=1)
    local = ORVRegressor(**kw).fit(x, y, w)
    dist = DaskORVRegressor(client, **kw).fit(da.from_array(x, chunks=100), y, da.from_array(w, chunks=100))
    assert dist.model_.to_bytes() == local.model_.to_bytes()
    for got, want in zip(dist.validation_score_, local.validation_score_, strict=True):
        np.testing.assert_array_equal(got, want)


def test_validation_set_and_warm_start_match_ORVRegressor(client):
    x, y = make_data(300, 4, seed=2)
    x_val, y_val = make_data(80, 4, seed=3)
    kw = dict(epochs=4, n_trees=3, n_iter=6, random_state=1, n_iter_no_change=2, warm_start=True)
    local = ORVRegressor(**kw).fit(x, y, X_val=x_val, y_val=y_val)
    dist = DaskORVRegressor(client, **kw).fit(x, y, X_val=da.from_array(x_val, chunks=40), y_val=y_val)
    assert dist.model_.to_bytes() == local.model_.to_bytes()
    np.testing.assert_array_equal(dist.validation_score_, local.validation_score_)
    local.set_params(epochs=7).fit(x, y, X_val=x_val, y_val=y_val)
    dist.set_params(epochs=7).fit(x, y, X_val=x_val, y_val=y_val)
    assert dist.model_.to_bytes() == local.model_.to_bytes()
    np.testing.assert_array_equal(dist.validation_score_, local.validation_score_)


def test_lazy_predict_clips_to_the_training_target_range_as_the_local_one(client):
    rng = np.random.default_rng(0)
    x = rng.uniform(-1, 1, size=(150, 3))
    y = 3.0 + x[:, 0] + np.sin(3 * x[:, 1]) + 0.05 * rng.normal(size=150)
    # Without the ridge penalty (alpha) the model extrapolates far.
    kw = dict(epochs=15, n_trees=4, alpha=0.0, early_stopping=False, random_state=0)
    local = ORVRegressor(**kw).fit(x, y)
    dist = DaskORVRegressor(client, **kw).fit(x, y)
    far = np.vstack([4 * x, -4 * x])  # unlike the training rows: the model extrapolates
    raw = local.model_.predict(far)
    assert raw.min() < y.min() or raw.max() > y.max()
    want = np.clip(raw, y.min(), y.max())
    np.testing.assert_array_equal(dist.predict(da.from_array(far, chunks=(70, 3))).compute(), want)
    frame = dd.from_pandas(pd.DataFrame(far), npartitions=3)
    np.testing.assert_array_equal(dist.predict(frame).compute().to_numpy(), want)
    np.testing.assert_array_equal(local.predict(far), want)


def test_dask_dataframe_input_keeps_feature_names_and_predicts_lazily(client):
    x, y = make_data(300, 3, seed=2)
    frame = pd.DataFrame(x, columns=["age", "dose", "weight"])
    kw = dict(epochs=3, n_trees=3, n_iter=5, random_state=0, early_stopping=False)
    local = ORVRegressor(**kw).fit(frame, y)
    # No client given: the current default client (the fixture's).
    dist = DaskORVRegressor(**kw).fit(dd.from_pandas(frame, npartitions=3), da.from_array(y, chunks=100))
    assert list(dist.feature_names_in_) == ["age", "dose", "weight"]
    assert dist.model_.to_bytes() == local.model_.to_bytes()

    lazy = dist.predict(dd.from_pandas(frame, npartitions=4))
    assert isinstance(lazy, dd.Series)
    np.testing.assert_array_equal(lazy.compute().to_numpy(), local.predict(frame))
    with pytest.warns(UserWarning, match="feature names"):
        arr = dist.predict(da.from_array(x, chunks=(70, 2)))
    assert isinstance(arr, da.Array)
    np.testing.assert_array_equal(arr.compute(), local.predict(frame))
    np.testing.assert_array_equal(dist.predict(frame), local.predict(frame))

    with pytest.raises(ValueError, match="feature names"):
        dist.predict(dd.from_pandas(frame[["dose", "age", "weight"]], npartitions=2))
    with pytest.raises(ValueError, match="features"):
        dist.predict(da.from_array(x[:, :2], chunks=50))


def test_categorical_columns_fit_the_local_model_and_predict_by_level(client):
    x, y = make_data(300, 3, seed=4)
    level = np.array(["a", "b", "c", "d"])[(x[:, 0] > 0) + 2 * (x[:, 1] > 0)]
    frame = pd.DataFrame({"level": pd.Categorical(level), "text": level, "x": x[:, 0]})
    kw = dict(epochs=3, n_trees=3, n_iter=5, random_state=0, early_stopping=False)
    local = ORVRegressor(**kw).fit(frame, y)
    dist = DaskORVRegressor(client, **kw).fit(dd.from_pandas(frame, npartitions=3), y)
    assert dist.model_.to_bytes() == local.model_.to_bytes()
    assert [c.tolist() for c in dist.categories_[:2]] == [c.tolist() for c in local.categories_[:2]]
    new = frame.assign(text=frame["text"].where(frame["x"] < 0.5, "never seen")).iloc[:120]
    lazy = dist.predict(dd.from_pandas(new, npartitions=2))
    want = local.predict(new)  # an unseen level is a missing value
    np.testing.assert_array_equal(lazy.compute().to_numpy(), want)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(dist)).predict(new), want)


@pytest.mark.parametrize("loss", [dict(loss="poisson"), dict(loss="quantile", quantile=0.8)], ids=lambda kw: kw["loss"])
def test_losses_fit_the_local_model_one_fold_per_task(client, loss):
    x, _ = make_data(200, 3, seed=5)
    y = np.random.default_rng(5).poisson(np.exp(0.5 + x[:, 0] - 0.5 * x[:, 1] ** 2)).astype(np.float64)
    # Folds with early stopping, continued by a warm start (the task takes over the history).
    kw = dict(epochs=4, n_trees=3, n_iter=5, random_state=0, n_iter_no_change=2, warm_start=True, **loss)
    local = ORVRegressor(**kw).fit(x, y)
    dist = DaskORVRegressor(client, **kw).fit(da.from_array(x, chunks=100), y)
    for epochs in (4, 7):
        if epochs != 4:
            local.set_params(epochs=epochs).fit(x, y)
            dist.set_params(epochs=epochs).fit(x, y)
        assert dist.model_.to_bytes() == local.model_.to_bytes(), epochs
        np.testing.assert_array_equal(dist.n_epochs_, local.n_epochs_)
        for got, want in zip(dist.validation_score_, local.validation_score_, strict=True):
            np.testing.assert_array_equal(got, want)
    assert dist.bytes_sent_per_epoch_.size == 0  # nothing went out stepwise

    want = local.predict(x)
    if loss["loss"] == "poisson":  # the mean count, not its logarithm
        assert want.min() > 0 and abs(want.mean() - y.mean()) < 0.2 * y.mean()
    np.testing.assert_array_equal(dist.predict(da.from_array(x, chunks=(70, 3))).compute(), want)
    np.testing.assert_array_equal(dist.predict(dd.from_pandas(pd.DataFrame(x), npartitions=3)).compute(), want)
    again = pickle.loads(pickle.dumps(dist))
    assert again.client is None
    np.testing.assert_array_equal(again.predict(x), want)
    back = dist.to_local()
    assert type(back) is ORVRegressor and back.get_params() == local.get_params()
    np.testing.assert_array_equal(back.predict(x), want)


def test_user_errors_are_clear(client):
    x, y = make_data(100, 3, seed=0)
    with pytest.raises(ValueError, match="visualdb"):
        DaskORVRegressor(client, epochs=2, visualdb="run.db", early_stopping=False).fit(x, y)
    bad = x.copy()
    bad[3, 1] = np.inf  # NaN is a missing value, infinity is refused
    with pytest.raises(ValueError, match="infinity"):
        DaskORVRegressor(client, epochs=2, early_stopping=False).fit(bad, y)
    with pytest.raises(ValueError, match="unknown Dask workers"):
        DistributedFit(client, workers=["tcp://127.0.0.1:1"]).fit(x, y, 2, FIT)


def test_a_worker_without_the_memory_for_the_data_fails_before_sending_it(client):
    x, y = make_data(300_000, 20, seed=0)
    with pytest.raises(MemoryError, match=r"worker tcp://.* memory limit of .*needs about [0-9.]+ [MG]iB"):
        DaskORVRegressor(client, epochs=1, early_stopping=False, max_bins=None).fit(x, y)


def test_a_worker_killed_mid_epoch_has_its_trees_refitted_elsewhere():
    # Big enough that each worker's share of an epoch takes a few tenths of a second.
    x, y = make_data(20000, 6, seed=4)
    params = {**FIT, "n_trees": 9, "n_iter": 40, "decay": 1.0}
    want, _ = ORV.fit(x, y, 4, **params)
    with distributed.LocalCluster(
        n_workers=3, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as cluster, distributed.Client(cluster) as c:
        pids = c.run(os.getpid)
        victim = pids[sorted(pids)[1]]
        ends, killed = [], []

        def after_epoch(epoch, model, err, eval_err):
            ends.append(time.perf_counter())
            if epoch == 1:
                # Shortly into epoch 2, while every worker fits its share.
                def kill():
                    killed.append(time.perf_counter())
                    os.kill(victim, signal.SIGKILL)

                threading.Timer(0.1, kill).start()

        got, _ = DistributedFit(c).fit(x, y, 4, params, after_epoch=after_epoch)
    assert len(killed) == 1 and ends[1] < killed[0] < ends[2], "the worker did not die during epoch 2"
    assert got.to_bytes() == want.to_bytes()



def _kill_all_workers_at_share_start(directory, number, pids):
    """A worker plugin: when the cluster's share task number `number` (counted
    from 0 over all workers, in files under `directory`) starts, its worker
    kills every process in pids and itself, once; the processes the nannies
    start afterwards are left alone. Defined in a function so Dask sends the
    class by value."""

    class KillAtShareStart(distributed.WorkerPlugin):
        def transition(self, key, start, finish, **kwargs):
            if finish != "executing" or not str(key).startswith("_fit_share"):
                return
            k = 0
            while True:  # this start's number: the first free file name, taken atomically
                try:
                    os.close(os.open(os.path.join(directory, f"start-{k}"), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
                    break
                except FileExistsError:
                    k += 1
            if k == number:
                for pid in pids:
                    if pid != os.getpid():
                        os.kill(pid, signal.SIGKILL)
                os._exit(1)

    return KillAtShareStart()


@pytest.fixture
def two_workers():
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as cluster, distributed.Client(cluster) as c:
        yield cluster, c


@pytest.mark.parametrize("restart", [True, False], ids=["nannies-restart", "workers-gone"])
def test_all_workers_killed_mid_fit(two_workers, tmp_path, restart):
    # Both workers die as epoch 1's first share starts, taking the only copies
    # of that epoch's scattered residuals with them. When the nannies bring
    # workers back the epoch's shares are sent again and the model is the
    # local one; when nothing comes back the fit says so, and what was left.
    cluster, c = two_workers
    x, y = make_data(2000, 4, seed=5)
    want, _ = ORV.fit(x, y, 3, **FIT)
    pids = list(c.run(os.getpid).values())
    c.register_plugin(_kill_all_workers_at_share_start(str(tmp_path), 2, pids))
    if not restart:
        for nanny in cluster.workers.values():
            nanny.close_gracefully()  # a nanny closes, instead of restarting, when its worker exits
    fitter = DistributedFit(c, worker_wait=60 if restart else 2)
    if restart:
        got, _ = fitter.fit(x, y, 3, FIT)
        assert got.to_bytes() == want.to_bytes()
        assert fitter.resent and {epoch for epoch, _ in fitter.resent} == {1}
        assert not set(c.run(os.getpid).values()) & set(pids)  # both were killed and restarted
    else:
        t0 = time.perf_counter()
        with pytest.raises(RuntimeError, match=r"lost its workers: [1-7] of the 7 trees of epoch 1 .* within 2 s"):
            fitter.fit(x, y, 3, FIT)
        assert time.perf_counter() - t0 < 30
