"""Long native calls: the interpreter lock is released while they run, Ctrl-C
cancels them, concurrent fits stay independent, n_jobs sets the thread count
of one fit only, and ORV.fit's after-epoch hook stops and keeps a model."""

import ctypes
import json
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from conftest import run_python
from orv_py import ORV


def make_data(n=400, p=4, seed=5):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.1 * rng.normal(size=n)
    return x, y


def native_threads():
    return len(os.listdir("/proc/self/task"))


def wait_for_threads(count, timeout=2.0):
    """A call joins its threads before it returns; a joined thread leaves /proc a moment later."""
    deadline = time.monotonic() + timeout
    while native_threads() != count and time.monotonic() < deadline:
        time.sleep(0.01)
    return native_threads()


def run_rows(path):
    """Every row of every table that carries a run id, without ids and times,
    sorted (events of different trees arrive in varying order)."""
    con = sqlite3.connect(path)
    try:
        out = {}
        tables = [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table' AND name != 'runs'")]
        for table in sorted(tables):
            cols = [r[1] for r in con.execute(f"PRAGMA table_info({table})") if r[1] not in ("id", "run_id", "created_at")]
            out[table] = sorted(con.execute(f"SELECT {', '.join(cols)} FROM {table}").fetchall(), key=repr)
        runs = con.execute("SELECT params_json, n_rows, n_cols FROM runs").fetchall()
        out["runs"] = [({k: v for k, v in json.loads(p).items() if k != "visualdb_path"}, n, m) for p, n, m in runs]
        return out
    finally:
        con.close()


# ---- Ctrl-C -------------------------------------------------------------------

INTERRUPTED_CHILD = """
import os, signal, sys, time
import numpy as np
from orv_py import ORV, GridTensor, ORVRegressor

# A child started from a background job of a shell without job control
# inherits SIGINT as ignored, and Python then installs no handler for it.
signal.signal(signal.SIGINT, signal.default_int_handler)

def threads(expect=None):
    # A joined thread leaves /proc a moment after its join returns.
    for _ in range(200):
        n = len(os.listdir("/proc/self/task"))
        if n == expect:
            break
        time.sleep(0.01)
    return n

def open_files(name):
    return [f for f in os.listdir("/proc/self/fd") if name in os.path.realpath(f"/proc/self/fd/{f}")]

rng = np.random.default_rng(0)
x = rng.normal(size=(20000, 6))
y = x[:, 0] + np.sin(x[:, 1])
db = sys.argv[1]
before = threads()
for call in ("ORV.fit", "GridTensor.fit", "ORVRegressor"):
    print("start", flush=True)
    try:
        if call == "ORV.fit":
            ORV.fit(x, y, 5000, n_iter=40, verbosity=0, visualdb=db)
        elif call == "ORVRegressor":
            # Its five folds fitted at once on threads of their own.
            ORVRegressor(epochs=5000, n_iter_no_change=5000, n_jobs=4).fit(x, y)
        else:
            GridTensor.fit(np.tile(x, (20, 1)), np.tile(y, 20), 10**9, 10, 1.0)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), threads(before) - before, len(open_files(db)), flush=True)
model, result = ORV.fit(x[:300], y[:300], 2, n_trees=3, verbosity=0)
print("next", result.err < np.mean(y[:300] ** 2), flush=True)
"""


def test_sigint_interrupts_a_long_fit_quickly_and_leaves_nothing_behind(tmp_path):
    db = str(tmp_path / "run.db")
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(INTERRUPTED_CHILD), db],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
    )
    # A child that never reacts would block the reads below for good: kill it
    # after a bound, so the test fails instead of hanging.
    watchdog = threading.Timer(180, child.kill)
    watchdog.start()
    try:
        for _ in ("ORV.fit", "GridTensor.fit", "ORVRegressor"):
            assert child.stdout.readline().strip() == "start"
            time.sleep(1.0)  # well inside the fit, which takes minutes
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            words = child.stdout.readline().split()
            assert words[:1] == ["interrupted"], child.stderr.read()[-3000:]
            assert float(words[1]) - sent < 1.0  # CLOCK_MONOTONIC is shared by both processes
            assert words[2:] == ["0", "0"]  # no thread left running, the run database closed
        assert child.stdout.readline().split() == ["next", "True"]
        assert child.wait(timeout=60) == 0
    finally:
        watchdog.cancel()
        child.kill()
        child.wait()


# ---- the lock is released; concurrent fits are independent --------------------

def test_two_fits_in_two_threads_equal_each_alone(tmp_path):
    jobs = {
        "a": dict(data=make_data(n=3000, seed=1), seed=3, n_trees=4),
        "b": dict(data=make_data(n=2500, p=3, seed=2), seed=9, n_trees=3),
    }

    def fit(name, suffix):
        (x, y), kw = jobs[name]["data"], jobs[name]
        db = str(tmp_path / f"{name}_{suffix}.db")
        model, result = ORV.fit(x, y, 6, n_trees=kw["n_trees"], n_iter=6, seed=kw["seed"], verbosity=0, visualdb=db)
        return model.predict(x), result.residuals, run_rows(db)

    alone = {name: fit(name, "alone") for name in jobs}

    together, ticks, done = {}, [0], threading.Event()

    def heartbeat():
        while not done.is_set():
            ticks[0] += 1
            time.sleep(0.001)

    workers = [threading.Thread(target=lambda n=n: together.__setitem__(n, fit(n, "together"))) for n in jobs]
    beat = threading.Thread(target=heartbeat)
    beat.start()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    done.set()
    beat.join()

    for name in jobs:
        pred, residuals, rows = together[name]
        assert np.array_equal(pred, alone[name][0])
        assert np.array_equal(residuals, alone[name][1])
        assert rows == alone[name][2]
        assert len(rows["events"]) > 0
    assert ticks[0] > 50  # Python kept running while both fits were in native code


FORKED_CHILDREN = """
import multiprocessing as mp
import numpy as np
from orv_py import ORV
rng = np.random.default_rng(0)
x = rng.normal(size=(3000, 4))
y = x[:, 0] + np.sin(x[:, 1])

def job(seed):
    return ORV.fit(x, y, 2, n_trees=8, seed=seed, verbosity=0)[1].err

if __name__ == "__main__":
    tiny, _ = ORV.fit(x[:50], y[:50], 1, n_trees=2, verbosity=0)  # runs inline
    tiny.predict(x[:10])
    parent = [job(s) for s in (1, 2)]
    with mp.get_context("fork").Pool(2) as pool:
        print(pool.map(job, (1, 2)) == parent)
"""


def test_fits_work_in_children_forked_after_a_fit():
    # Each call's workers are joined before it returns (inline calls use one
    # thread and no pool), so a forked child never inherits a pool whose
    # workers it does not have; with a process-wide pool the child's first
    # fit hung.
    result = run_python(FORKED_CHILDREN, timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split() == ["True"]


# ---- n_jobs and the caller's OpenMP setting ------------------------------------

def libgomp():
    return ctypes.CDLL("libgomp.so.1")


def threads_seen_by_hook(**kw):
    x, y = make_data()
    seen = []

    def hook(epoch, model, err, eval_err):
        seen.append(native_threads())

    base = native_threads()
    model, _ = ORV.fit(x, y, 2, n_trees=8, verbosity=0, after_epoch=hook, **kw)
    assert wait_for_threads(base) == base  # every worker has exited
    return [s - base for s in seen], model.predict(x)


def test_n_jobs_sets_one_fit_and_leaves_the_openmp_setting_alone():
    gomp = libgomp()
    default = gomp.omp_get_max_threads()
    extra_1, pred_1 = threads_seen_by_hook(n_jobs=1)
    extra_3, pred_3 = threads_seen_by_hook(n_jobs=3)
    # The fit's own thread, plus n_jobs - 1 workers of its pool.
    assert extra_1 == [1, 1]
    assert extra_3 == [3, 3]
    assert np.array_equal(pred_1, pred_3)
    assert gomp.omp_get_max_threads() == default


def test_the_callers_thread_limit_is_followed():
    threadpoolctl = pytest.importorskip("threadpoolctl")
    with threadpoolctl.threadpool_limits(limits=2, user_api="openmp"):
        extra, _ = threads_seen_by_hook()
    assert extra == [2, 2]


@pytest.mark.parametrize("kw, error", [
    (dict(n_jobs=0), ValueError), (dict(n_jobs=-1), OverflowError), (dict(n_jobs=1.5), TypeError),
    (dict(max_bins=1), ValueError), (dict(max_bins=65536), ValueError), (dict(after_epoch=3), TypeError),
])
def test_fit_option_errors(kw, error):
    x, y = make_data(n=50)
    with pytest.raises(error, match=next(iter(kw))):
        ORV.fit(x, y, 1, verbosity=0, **kw)


def test_fit_options_are_keyword_only():
    x, y = make_data(n=50)
    positional = [1, 1.0, 2, 3, 3, 0.8, 0.0, 0.0, 0.0, 1, "l2", 0.0, 1.0, 0.01, 0.0, "random", 3, True, 0.0, False,
                  4, 0, None]
    model, _ = ORV.fit(x, y, *positional)
    with pytest.raises(TypeError, match="positional"):
        ORV.fit(x, y, *positional, None)


# ---- the after-epoch hook -------------------------------------------------------

FIT_KW = dict(n_trees=3, n_iter=5, decay=0.8, seed=17, verbosity=0)


def test_hook_sees_each_epochs_model_and_stopping_keeps_it(tmp_path):
    x, y = make_data()
    calls = []

    def hook(epoch, model, err, eval_err):
        calls.append((epoch, model, err))
        return epoch == 2

    model, result = ORV.fit(x, y, 10, after_epoch=hook, visualdb=str(tmp_path / "hooked.db"), **FIT_KW)
    assert [c[0] for c in calls] == [0, 1, 2]
    for epoch, snapshot, err in calls:
        # The model handed to the hook is the model an unhooked fit of that
        # many epochs returns, with that epoch's projection weights.
        ref_model, ref_result = ORV.fit(x, y, epoch + 1, **FIT_KW)
        assert np.array_equal(snapshot.predict(x), ref_model.predict(x))
        assert err == ref_result.err
        assert len(snapshot.stage_predictors) == epoch + 1
    ref_model, ref_result = ORV.fit(x, y, 3, visualdb=str(tmp_path / "plain.db"), **FIT_KW)
    assert np.array_equal(model.predict(x), ref_model.predict(x))
    assert np.array_equal(result.residuals, ref_result.residuals)
    assert result.err == ref_result.err
    # The stopped fit wrote its run database like a fit of three epochs
    # (only the recorded epoch count in the parameters differs).
    hooked, plain = run_rows(str(tmp_path / "hooked.db")), run_rows(str(tmp_path / "plain.db"))
    del hooked["runs"], plain["runs"]
    assert hooked == plain


def test_hook_that_never_stops_changes_nothing():
    x, y = make_data()
    model, result = ORV.fit(x, y, 3, after_epoch=lambda e, m, err, ev: None, **FIT_KW)
    ref_model, ref_result = ORV.fit(x, y, 3, **FIT_KW)
    assert np.array_equal(model.predict(x), ref_model.predict(x))
    assert result.err == ref_result.err


@pytest.mark.parametrize("n", [50, 400])  # a tiny fit runs inline, a larger one on its own thread
def test_hook_exception_propagates_and_the_next_fit_works(n):
    x, y = make_data(n=n)

    class Stop(Exception):
        pass

    def hook(epoch, model, err, eval_err):
        if epoch == 1:
            raise Stop("from the hook")

    with pytest.raises(Stop, match="from the hook"):
        ORV.fit(x, y, 5, after_epoch=hook, **FIT_KW)
    _, result = ORV.fit(x, y, 2, after_epoch=lambda *a: False, **FIT_KW)
    assert result.err == ORV.fit(x, y, 2, **FIT_KW)[1].err


def test_max_bins_bins_the_split_candidates():
    x, y = make_data()
    binned, _ = ORV.fit(x, y, 1, max_bins=4, **FIT_KW)
    plain, _ = ORV.fit(x, y, 1, **FIT_KW)
    for tensor in binned.stage_predictors[0].grid_tensors:
        assert all(len(splits) <= 3 for splits in tensor.splits)  # 4 bins have 3 inner edges
    assert not np.array_equal(binned.predict(x), plain.predict(x))


# ---- the evaluation set and continuing a fit ------------------------------------

def test_eval_errors_are_those_of_each_epochs_model_and_change_nothing(tmp_path):
    x, y = make_data()
    x_eval, y_eval = make_data(n=1000, seed=8)
    seen = []
    db = str(tmp_path / "eval.db")
    model, result = ORV.fit(x, y, 5, eval_set=(np.asfortranarray(x_eval), y_eval), visualdb=db,
                            after_epoch=lambda e, m, err, ev: seen.append((m, err, ev)), **FIT_KW)
    # Bit for bit np.mean of the epoch's own prediction, on rows not fitted on.
    assert [ev for _, _, ev in seen] == [np.mean((y_eval - m.predict(x_eval)) ** 2) for m, _, _ in seen]
    plain, plain_result = ORV.fit(x, y, 5, **FIT_KW)
    assert model.to_bytes() == plain.to_bytes() and result.err == plain_result.err
    assert [err for _, err, _ in seen[-1:]] == [plain_result.err]
    # Recorded as the stage rows of variant 'test', read back as the test error.
    rows = sqlite3.connect(db).execute(
        "SELECT epoch, err FROM training_errors WHERE variant = 'test' AND tree_id IS NULL ORDER BY epoch").fetchall()
    assert rows == [(e, ev) for e, (_, _, ev) in enumerate(seen)]
    from orv_py.rundb import RunDatabase

    with RunDatabase(db) as run_db:
        np.testing.assert_array_equal(run_db.epochs()["test_error"], [ev for _, _, ev in seen])
        assert run_db.run_id() == 1


@pytest.mark.parametrize("eval_set, error, match", [
    ([np.zeros((3, 4)), np.zeros(3)], TypeError, "tuple"),
    ((np.zeros((3, 4)),), TypeError, "tuple"),
    ((np.zeros((3, 3)), np.zeros(3)), ValueError, "3 columns, the training x has 4"),
    ((np.zeros((3, 4)), np.zeros(2)), ValueError, "same number of rows"),
    ((np.zeros((0, 4)), np.zeros(0)), ValueError, "at least one row"),
    ((np.full((3, 4), np.nan), np.zeros(3)), ValueError, "x contains NaN"),
    ((np.zeros((3, 4)), np.array([0.0, np.inf, 0.0])), ValueError, "y contains a NaN or infinite"),
    ((np.zeros((3, 4)), "abc"), TypeError, "y_eval"),
])
def test_eval_set_errors(eval_set, error, match):
    x, y = make_data(n=50)
    with pytest.raises(error, match=match):
        ORV.fit(x, y, 1, verbosity=0, eval_set=eval_set)


@pytest.mark.parametrize("kw", [{}, dict(max_bins=16)])
def test_a_continued_fit_is_the_longer_fit(kw):
    x, y = make_data()
    x_eval, y_eval = make_data(n=100, seed=9)
    longer, longer_result = ORV.fit(x, y, 6, **FIT_KW, **kw)
    first, _ = ORV.fit(x, y, 2, **FIT_KW, **kw)
    epochs, errors = [], []
    continued, result = ORV.fit(x, y, 6, init_model=first, eval_set=(x_eval, y_eval), **FIT_KW, **kw,
                                after_epoch=lambda e, m, err, ev: epochs.append(e) or errors.append(ev))
    assert continued.to_bytes() == longer.to_bytes()
    np.testing.assert_array_equal(result.residuals, longer_result.residuals)
    assert epochs == [2, 3, 4, 5]  # numbered as in the longer fit
    assert errors[-1] == np.mean((y_eval - longer.predict(x_eval)) ** 2)
    # Nothing left to fit: the model comes back as it was.
    assert ORV.fit(x, y, 6, init_model=longer, **FIT_KW, **kw)[0].to_bytes() == longer.to_bytes()
    with pytest.raises(ValueError, match="init_model has 6 stages, more than epochs=5"):
        ORV.fit(x, y, 5, init_model=longer, **FIT_KW)
    with pytest.raises(ValueError, match="features, the data has 3"):
        ORV.fit(x[:, :3], y, 6, init_model=first, **FIT_KW)
    with pytest.raises(TypeError, match="init_model"):
        ORV.fit(x, y, 6, init_model=first.to_bytes(), **FIT_KW)
