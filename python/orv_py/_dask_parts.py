"""Fits whose parts run as Dask tasks: each model of an estimator's fit (a
fold of early stopping, the held-out split, or all rows) is fitted whole on a
worker, with its early stopping, by the very native fit the local estimator
runs. The fit never depends on the thread count, so the models are the local
fit's, byte for byte.

The parts run at once. Each part's rows go to the cluster as soon as the
estimator has sliced them (so the client holds one part's copy at a time),
placed on the worker with the fewest parts per thread; once every part is
placed, each task is submitted with its worker's threads shared among the
parts placed there, and the results are awaited in part order, so an error is
the one the local fit meets first. A failed or interrupted fit cancels the
other parts' tasks, and a task that is still running stops at its next epoch.

The route of fits that have no stepwise form on the cluster (the classifier,
the regressor's losses other than the squared error). Package-internal.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import shutil
import sqlite3
import sys
import tempfile
import warnings

from ._dask_worker import _identity
from ._early_stopping import EpochMonitor

__all__ = ["PartTasks", "restored_on_error"]

# What a worker's monitor takes over from the client's: the rule's
# parameters and, when the fit continues another, the history replayed so far.
_MONITOR_STATE = ("patience", "tol", "train", "val", "best_epoch", "best_score", "best_model", "first_epoch")


def _task_given_up():
    """Whether the client no longer wants the task this worker thread runs
    (another part failed, or the fit was interrupted)."""
    from distributed import get_worker
    from distributed.worker import thread_state

    try:
        task = get_worker().state.tasks.get(thread_state.key)
    except (AttributeError, ValueError):  # not inside a worker's task
        return False
    return task is None or task.state == "cancelled"


def _fit_part(data, epochs, args, init_model, state):
    """On a worker: one part's native fit with the estimator's early stopping
    rule; (kept model, train errors, validation errors, stopped early, the
    run database the fit recorded as (file bytes, path it had) or None)."""
    from ._orv_py import ORV

    x, y, eval_set = data
    monitor = EpochMonitor(epochs, state["patience"], state["tol"], verbose=False)
    for name, value in state.items():
        setattr(monitor, name, value)

    def after_epoch(epoch, model, train_error, eval_error):
        # A thread cannot be killed: a task the client gave up ends at its
        # next epoch instead of holding the worker's threads to the end.
        return monitor(epoch, model, train_error, eval_error) or _task_given_up()

    # The client's run database is not the worker's to write: the fit records
    # into a file of its own, which goes back with the model.
    folder = None if args.get("visualdb") is None else tempfile.mkdtemp(prefix="orv-part-")
    try:
        if folder is not None:
            args = {**args, "visualdb": os.path.join(folder, "part.db")}
        model, _ = ORV.fit(x, y, epochs, **args, after_epoch=after_epoch, eval_set=eval_set, init_model=init_model)
        record = None
        if folder is not None:
            with open(args["visualdb"], "rb") as f:
                record = (f.read(), args["visualdb"])
    finally:
        if folder is not None:
            shutil.rmtree(folder, ignore_errors=True)
    kept = model if monitor.best_model is None else monitor.best_model
    return kept, monitor.train, monitor.val, monitor.stopped, record


def _open_run_database(path):
    """A connection to the run database at ``path`` (made if missing); an
    OSError, as the native fit raises, when it cannot be one."""
    try:
        con = sqlite3.connect(os.fspath(path), timeout=30.0, isolation_level=None)
        con.execute("PRAGMA schema_version")
    except sqlite3.Error as exc:
        raise OSError(f"visualdb {os.fspath(path)!r} cannot be opened as a run database: {exc}") from exc
    return con


def _append_runs(path, record):
    """Adds the runs of the run database ``record`` (its file bytes and the
    path it was written at) to the one at ``path`` (made if missing), numbered
    after its own runs and events, in one transaction: the rows the local fit
    would have written there, but for their timestamps."""
    data, written_at = record
    with tempfile.TemporaryDirectory(prefix="orv-part-") as folder:
        part = os.path.join(folder, "part.db")
        with open(part, "wb") as f:
            f.write(data)
        con = _open_run_database(path)
        try:
            con.execute("ATTACH DATABASE ? AS part", (part,))
            con.execute("BEGIN IMMEDIATE")
            schema = con.execute("SELECT type, name, sql FROM part.sqlite_master WHERE sql IS NOT NULL AND "
                                 "name NOT LIKE 'sqlite_%' ORDER BY type = 'index'").fetchall()
            for _, _, sql in schema:  # a new file gets the tables (then indexes) the fit made
                con.execute(re.sub(r"^(CREATE (?:UNIQUE )?(?:TABLE|INDEX)) (?:IF NOT EXISTS )?", r"\1 IF NOT EXISTS ",
                                   sql))
            offsets = {}
            for table in ("runs", "events"):
                (last,), = con.execute(f"SELECT COALESCE(MAX(id), 0) FROM main.{table}").fetchall()
                offsets[table] = int(last)
            for kind, table, _ in schema:
                if kind != "table":
                    continue
                # Columns of an older file's table that the part lacks stay at their defaults.
                main_columns = {row[1] for row in con.execute(f'PRAGMA main.table_info("{table}")')}
                columns = [row[1] for row in con.execute(f'PRAGMA part.table_info("{table}")')
                           if row[1] in main_columns]
                values = [f'"{c}" + {offsets["runs"]}' if c == "run_id" or (c == "id" and table == "runs")
                          else f'"{c}" + {offsets["events"]}' if c == "id" and table == "events" else f'"{c}"'
                          for c in columns]
                names = ", ".join(f'"{c}"' for c in columns)
                con.execute(f'INSERT INTO main."{table}" ({names}) SELECT {", ".join(values)} FROM part."{table}"')
            # The runs name the file they were recorded in (as the fit was given it).
            key = '"visualdb_path":'
            con.execute("UPDATE main.runs SET params_json = replace(params_json, ?, ?) WHERE id > ?",
                        (key + json.dumps(written_at), key + json.dumps(os.fspath(path), ensure_ascii=False),
                         offsets["runs"]))
            con.execute("COMMIT")
        except BaseException as exc:
            if con.in_transaction:
                con.execute("ROLLBACK")
            if isinstance(exc, sqlite3.Error):
                raise OSError(f"visualdb {os.fspath(path)!r}: a fold's runs could not be added ({exc})") from exc
            raise
        finally:
            con.close()


class PartTasks:
    """A ``fit_one`` (see ``_early_stopping.fit_parts``) that fits each part as
    one task on ``client``'s cluster and returns a handle; the handle's
    ``result()`` leaves the part's monitor as a local fit would. With
    ``verbose`` one line per part once its result is in."""

    def __init__(self, client, verbose):
        self.client = client
        self.verbose = verbose
        self._threads = None  # worker address -> threads, read at the first part
        self._placed = {}  # worker address -> parts placed there
        self._parts = []

    def _place(self):
        if self._threads is None:
            info = self.client.scheduler_info(n_workers=-1)["workers"]
            if not info:
                raise ValueError("the Dask cluster has no workers")
            self._threads = {a: max(1, int(w["nthreads"])) for a, w in sorted(info.items())}
        address = min(self._threads, key=lambda a: (self._placed.get(a, 0) + 1) / self._threads[a])
        self._placed[address] = self._placed.get(address, 0) + 1
        return address

    def __call__(self, x, y, epochs, args, after_epoch, eval_set, init_model):
        if not self._parts and args.get("visualdb") is not None:
            _open_run_database(args["visualdb"]).close()  # before anything is sent, as the local fit fails
        address = self._place()
        state = {name: getattr(after_epoch, name) for name in _MONITOR_STATE}
        # The rows travel inside a task rather than by scatter, so that Dask
        # can compute them again on another worker if theirs dies.
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message=".*[Ll]arge.*")
            data = self.client.submit(_identity, (x, y, eval_set), workers=[address], allow_other_workers=True,
                                      pure=False)
        part = _PartTask(self, address, data, (epochs, args, init_model, state), after_epoch)
        self._parts.append(part)
        return part

    def _submit_all(self):
        for part in self._parts:
            if part.future is not None:
                continue
            epochs, args, init_model, state = part.call
            # The worker's threads shared by the parts placed on it: no part
            # waits for a thread another part of this fit holds idle.
            n_jobs = max(1, self._threads[part.address] // self._placed[part.address])
            part.future = self.client.submit(
                _fit_part, part.data, epochs, {**args, "n_jobs": n_jobs}, init_model, state,
                workers=[part.address], allow_other_workers=True, pure=False)
            part.call = None

    def cancel(self):
        """Gives up every part's task (the fit failed or was interrupted)."""
        futures = [f for p in self._parts for f in (p.data, p.future) if f is not None]
        with contextlib.suppress(Exception):  # a client already closed has nothing left to cancel
            self.client.cancel(futures)


class _PartTask:
    """One part's task; ``result()`` waits for it (submitting every part
    placed so far first) and returns the kept model."""

    def __init__(self, tasks, address, data, call, monitor):
        self.tasks, self.address, self.data, self.call, self.monitor = tasks, address, data, call, monitor
        self.visualdb = call[1].get("visualdb")
        self.future = None

    def result(self):
        try:
            self.tasks._submit_all()
            kept, train, val, stopped, record = self.future.result()
            if record is not None:  # in part order, as the local fit records them
                _append_runs(self.visualdb, record)
        except BaseException:
            self.tasks.cancel()
            raise
        monitor = self.monitor
        monitor.train, monitor.val = list(train), list(val)
        monitor.best_model, monitor.stopped = kept, stopped
        if self.tasks.verbose:
            best = f", best validation {monitor.metric} {min(val) * monitor.unit:.6g}" if val else ""
            print(f"{monitor.prefix}{len(train)} epochs on the cluster{best}", file=sys.stdout, flush=True)
        return kept


@contextlib.contextmanager
def restored_on_error(est):
    """A fit that fails or is interrupted leaves ``est`` as it was before (a
    new estimator stays unfitted), not half set by the fit it gave up."""
    before = dict(vars(est))
    try:
        yield
    except BaseException:
        vars(est).clear()
        vars(est).update(before)
        raise
