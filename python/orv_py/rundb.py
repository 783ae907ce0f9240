"""Reader of the run database that ``ORV.fit(..., visualdb=path)`` writes.

The database is an SQLite file with one row per fit in ``runs`` and, for every
run, the split events of each tree, the component states after each iteration,
the per-epoch combined grids and projected weights, and the errors of every
tree and stage. :class:`RunDatabase` turns those rows into pandas DataFrames
and NumPy arrays; ``docs/run-database.md`` describes every table and column.

The file is opened read-only and never written. Files that are not SQLite, or
whose tables lack columns this version writes, are refused with
:class:`RunDatabaseError` naming the path and what is wrong.

Requires pandas (``pip install "orv-py[report]"``).
"""

from __future__ import annotations

import json
import math
import os
import sqlite3
import urllib.parse
from collections.abc import Iterable
from typing import Any

import numpy as np

__all__ = ["RunDatabase", "RunDatabaseError", "flatten_params"]

# Columns this version writes, per table (extra columns in a file are allowed).
SCHEMA: dict[str, tuple[str, ...]] = {
    "runs": ("id", "created_at", "label", "params_json", "n_rows", "n_cols", "epochs",
             "n_trees_per_epoch", "run_type", "notes"),
    "events": ("id", "run_id", "epoch", "tree_id", "iter_no", "action", "col", "left_interval_idx",
               "split_value", "update_a", "update_b", "left_count", "right_count", "gain",
               "err_before", "err_after", "n_cells_after", "created_at"),
    "residual_updates": ("run_id", "epoch", "tree_id", "iter_no", "sample_id", "residual", "y_hat"),
    "residual_update_blobs": ("run_id", "epoch", "tree_id", "iter_no", "data"),
    "error_reduction_summaries": ("run_id", "epoch", "tree_id", "iter_no", "col", "min_val", "max_val",
                                  "mean_val", "nan_count", "total_count"),
    "combined_grids": ("run_id", "epoch", "energy", "scaling", "scaling_plus", "scaling_minus",
                       "grid_json", "f_plus_json", "f_minus_json"),
    "epoch_scalings": ("run_id", "epoch", "scaling", "optimization_epoch"),
    "component_states": ("run_id", "epoch", "tree_id", "iter_no", "col", "data", "intervals_count",
                         "created_at", "backbone_data", "tilt_data", "lambda_plus", "lambda_minus"),
    "f_component_stats": ("run_id", "epoch", "tree_id", "iter_no", "component", "min_val", "max_val",
                          "mean_val", "std_val", "p25", "p50", "p75", "p95", "p99", "n_samples"),
    "training_errors": ("run_id", "epoch", "tree_id", "err", "created_at", "variant"),
    "combination_choices": ("run_id", "epoch", "method", "best_index", "candidates_json", "created_at"),
    "combination_candidates": ("run_id", "epoch", "tree_id", "candidate_score", "is_best", "created_at"),
}

GRID_KEYS = ("backbone_values", "grid_values", "intervals", "lambda_minus", "lambda_plus", "splits",
             "tilt_values")

_SQLITE_MAGIC = b"SQLite format 3\x00"


class RunDatabaseError(ValueError):
    """A file that is not a readable run database of this version."""


def _pandas():
    try:
        import pandas
    except ImportError as exc:  # pragma: no cover - depends on the environment
        raise ImportError('orv_py.rundb needs pandas: pip install "orv-py[report]"') from exc
    return pandas


def flatten_params(params: dict) -> dict[str, Any]:
    """The hyperparameters of a run as one flat mapping.

    Nested records are flattened to their field names (``n_trees``, ``n_iter``,
    ``split_try`` ...); the split strategy's variant becomes ``split_strategy``
    ("RandomSplit", "BestSplit" or "TopKSplits") and the refinement kind
    ``refinement_kind``. JSON null (an infinite ``update_clamp``) reads as NaN
    for float fields it is known to be, None otherwise.
    """
    flat: dict[str, Any] = {}

    def walk(record: dict) -> None:
        for key, value in record.items():
            if key == "split_strategy_params" and isinstance(value, dict) and len(value) == 1:
                (variant, fields), = value.items()
                flat["split_strategy"] = variant
                walk(fields)
            elif isinstance(value, dict):
                walk(value)
            elif key == "kind":
                flat["refinement_kind"] = value
            else:
                flat[key] = value

    walk(params)
    if "update_clamp" in flat and flat["update_clamp"] is None:
        flat["update_clamp"] = math.inf  # the writer stores the infinite default as null
    return flat


def _doubles(blob: bytes | None, what: str) -> np.ndarray:
    if blob is None:
        return np.empty(0)
    if not isinstance(blob, (bytes, bytearray, memoryview)):
        raise RunDatabaseError(f"{what}: expected a BLOB, found {type(blob).__name__}")
    if len(blob) % 8:
        raise RunDatabaseError(f"{what}: BLOB of {len(blob)} bytes is not a whole number of 8-byte doubles")
    return np.frombuffer(bytes(blob), dtype="<f8").astype(np.float64)


def _nan_list(values, what: str) -> np.ndarray:
    try:
        return np.array([math.nan if v is None else v for v in values], dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise RunDatabaseError(f"{what}: not a list of numbers") from exc


def _json(text, what: str):
    if not isinstance(text, str):
        raise RunDatabaseError(f"{what}: expected JSON text, found {type(text).__name__}")
    try:
        return json.loads(text)
    except json.JSONDecodeError as exc:
        raise RunDatabaseError(f"{what}: invalid JSON ({exc.msg} at character {exc.pos})") from exc


def decode_grid(grid_json: str, what: str = "grid_json") -> dict[str, Any]:
    """A combined grid document as arrays: per feature ``splits``, ``lower`` and
    ``upper`` interval bounds (null bounds as -inf/+inf), ``backbone``, ``tilt``
    and ``grid_values`` (b*cosh(d)); plus ``lambda_plus`` and ``lambda_minus``."""
    doc = _json(grid_json, what)
    if not isinstance(doc, dict) or any(k not in doc for k in GRID_KEYS):
        raise RunDatabaseError(f"{what}: a grid document needs the keys {', '.join(GRID_KEYS)}")
    p = len(doc["splits"])
    per_feature = ("backbone_values", "tilt_values", "intervals", "grid_values")
    if any(not isinstance(doc[k], list) or len(doc[k]) != p for k in per_feature):
        raise RunDatabaseError(f"{what}: the per-feature lists differ in length")
    splits, lower, upper, backbone, tilt, grid_values = [], [], [], [], [], []
    for j in range(p):
        s = _nan_list(doc["splits"][j], what)
        iv = doc["intervals"][j]
        if len(iv) != len(s) + 1 or any(not isinstance(pair, list) or len(pair) != 2 for pair in iv):
            raise RunDatabaseError(f"{what}: feature {j} has {len(s)} splits but {len(iv)} intervals")
        lo = _nan_list([pair[0] for pair in iv], what)
        hi = _nan_list([pair[1] for pair in iv], what)
        lo[0] = -math.inf if iv[0][0] is None else lo[0]
        hi[-1] = math.inf if iv[-1][1] is None else hi[-1]
        b = _nan_list(doc["backbone_values"][j], what)
        d = _nan_list(doc["tilt_values"][j], what)
        if len(b) != len(s) + 1 or len(d) != len(s) + 1:
            raise RunDatabaseError(f"{what}: feature {j} needs {len(s) + 1} backbone and tilt values")
        splits.append(s)
        lower.append(lo)
        upper.append(hi)
        backbone.append(b)
        tilt.append(d)
        grid_values.append(_nan_list(doc["grid_values"][j], what))
    return {
        "splits": splits, "lower": lower, "upper": upper, "backbone": backbone, "tilt": tilt,
        "grid_values": grid_values,
        "lambda_plus": math.nan if doc["lambda_plus"] is None else float(doc["lambda_plus"]),
        "lambda_minus": math.nan if doc["lambda_minus"] is None else float(doc["lambda_minus"]),
    }


class RunDatabase:
    """A run database opened read-only.

    >>> with RunDatabase("run.db") as db:          # doctest: +SKIP
    ...     runs = db.runs()                        # one row per fit
    ...     curve = db.epochs()                     # the latest run's errors per epoch
    ...     splits = db.splits(epoch=0, tree_id=3)  # one tree's actions in order

    Methods that take ``run`` default to the latest run in the file.
    """

    def __init__(self, path: str | os.PathLike):
        self.path = os.fspath(path)
        if not os.path.exists(self.path):
            raise FileNotFoundError(2, "No such run database", self.path)
        if not os.path.isfile(self.path):
            raise RunDatabaseError(f"{self.path}: not a regular file")
        with open(self.path, "rb") as f:
            head = f.read(len(_SQLITE_MAGIC))
        if head != _SQLITE_MAGIC:
            raise RunDatabaseError(f"{self.path}: not an SQLite database (no SQLite file header)")
        self._con = self._connect()
        try:
            self._check_schema()
        except BaseException:
            self._con.close()
            raise

    # -- opening ----------------------------------------------------------------
    def _connect(self) -> sqlite3.Connection:
        uri = "file:" + urllib.parse.quote(os.path.abspath(self.path))
        try:
            con = sqlite3.connect(uri + "?mode=ro", uri=True)
            con.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()
        except sqlite3.OperationalError:
            # A WAL file in a read-only folder cannot get its shared-memory file;
            # nobody can be writing there, so read it as immutable.
            try:
                con = sqlite3.connect(uri + "?immutable=1", uri=True)
                con.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()
            except sqlite3.Error as exc:
                raise RunDatabaseError(f"{self.path}: cannot be read as SQLite ({exc})") from exc
        except sqlite3.DatabaseError as exc:
            raise RunDatabaseError(f"{self.path}: cannot be read as SQLite ({exc})") from exc
        con.execute("PRAGMA query_only = ON")
        return con

    def _check_schema(self) -> None:
        try:
            tables = {r[0] for r in self._con.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            missing = [t for t in SCHEMA if t not in tables]
            if missing:
                raise RunDatabaseError(
                    f"{self.path}: not a run database of this version: missing table(s) {', '.join(missing)}")
            for table, columns in SCHEMA.items():
                have = {r[1] for r in self._con.execute(f"PRAGMA table_info({table})")}
                lacking = [c for c in columns if c not in have]
                if lacking:
                    raise RunDatabaseError(f"{self.path}: not a run database of this version: table "
                                           f"{table} lacks column(s) {', '.join(lacking)}")
        except sqlite3.DatabaseError as exc:
            raise RunDatabaseError(f"{self.path}: cannot be read as SQLite ({exc})") from exc

    def close(self) -> None:
        self._con.close()

    def __enter__(self) -> RunDatabase:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"RunDatabase({self.path!r})"

    # -- helpers ----------------------------------------------------------------
    def _query(self, sql: str, args: Iterable = ()) -> tuple[list[str], list[tuple]]:
        try:
            cur = self._con.execute(sql, tuple(args))
            names = [c[0] for c in cur.description]
            return names, cur.fetchall()
        except sqlite3.DatabaseError as exc:
            raise RunDatabaseError(f"{self.path}: {exc}") from exc

    def _frame(self, sql: str, args: Iterable = (), dtypes: dict | None = None):
        pd = _pandas()
        names, rows = self._query(sql, args)
        df = pd.DataFrame.from_records(rows, columns=names)
        for col, dtype in (dtypes or {}).items():
            if col in df:
                df[col] = df[col].astype(dtype)
        return df

    def run_ids(self) -> list[int]:
        return [r[0] for r in self._query("SELECT id FROM runs ORDER BY id")[1]]

    def run_id(self, run: int | None = None) -> int:
        """The id of run ``run``, or of the latest run for None; a
        RunDatabaseError when the file holds no such run."""
        ids = self.run_ids()
        if not ids:
            raise RunDatabaseError(f"{self.path}: the database holds no run")
        if run is None:
            return ids[-1]
        if int(run) not in ids:
            raise RunDatabaseError(f"{self.path}: no run with id {run} (runs: {', '.join(map(str, ids))})")
        return int(run)

    @staticmethod
    def _where(run: int, **filters) -> tuple[str, list]:
        clauses, args = ["run_id = ?"], [run]
        for name, value in filters.items():
            if value is not None:
                clauses.append(f"{name} = ?")
                args.append(int(value))
        return " AND ".join(clauses), args

    # -- runs -------------------------------------------------------------------
    def params(self, run: int | None = None) -> dict:
        """The hyperparameters of a run, as the nested record the fit stored."""
        run = self.run_id(run)
        (text,), = self._query("SELECT params_json FROM runs WHERE id = ?", (run,))[1]
        return self._params_doc(text, run)

    def _params_doc(self, text, run) -> dict:
        doc = _json(text, f"{self.path}: runs.params_json of run {run}")
        if not isinstance(doc, dict):
            raise RunDatabaseError(f"{self.path}: runs.params_json of run {run} is not a JSON object")
        return doc

    def runs(self):
        """One row per run: id, created_at, label, n_rows, n_cols, run_type, notes,
        then its hyperparameters flattened (see :func:`flatten_params`) and the
        nested record itself in ``params``."""
        pd = _pandas()
        names, records = self._run_records()
        return pd.DataFrame.from_records(records, columns=None if records else names[:-1] + ["params"])

    def _run_records(self, run: int | None = None) -> tuple[list[str], list[dict]]:
        sql = "SELECT id, created_at, label, n_rows, n_cols, run_type, notes, params_json FROM runs"
        names, rows = self._query(sql + " ORDER BY id" if run is None else sql + " WHERE id = ?",
                                  () if run is None else (run,))
        records = []
        for row in rows:
            rec = dict(zip(names, row))
            params = self._params_doc(rec.pop("params_json"), rec["id"])
            rec.update(flatten_params(params))
            rec["params"] = params
            records.append(rec)
        return names, records

    def run_info(self, run: int | None = None) -> dict:
        """The runs row of one run as a dict, with ``params`` parsed and flattened
        as in :meth:`runs`: only that run's own fields, with their own types."""
        # Read from the run's own row: a DataFrame of runs with different split
        # strategies would add the others' fields as NaN and turn integers into floats.
        return self._run_records(self.run_id(run))[1][0]

    # -- per epoch --------------------------------------------------------------
    def epochs(self, run: int | None = None):
        """One row per epoch of a run.

        Columns: ``epoch``; ``error_before``, the model's training MSE when the
        epoch started (the first split event's error of the epoch's first tree
        over the number of rows: mean(y^2) for epoch 0); ``train_error``, the
        model's training MSE after the epoch's projection (the next epoch's
        ``error_before``; the database does not record it for the last epoch,
        which reads NaN); ``stage_error``, the MSE of the aggregated stage (before
        its weights are projected) against the epoch's target; ``test_error``,
        the model's MSE on the fit's evaluation set after the epoch's
        projection (``ORV.fit(..., eval_set=...)``; NaN without one); ``n_trees``; and ``energy``, ``scaling_plus``,
        ``scaling_minus`` of the epoch's combined grid. The errors come from the
        split events' sums of squared residuals (recorded so with either refinement).
        """
        pd = _pandas()
        run = self.run_id(run)
        (n_rows,), = self._query("SELECT n_rows FROM runs WHERE id = ?", (run,))[1]
        grids = self._frame("SELECT epoch, energy, scaling_plus, scaling_minus FROM combined_grids "
                            "WHERE run_id = ? ORDER BY epoch", (run,))
        errs = self._frame("SELECT epoch, tree_id, err, variant FROM training_errors WHERE run_id = ?", (run,))
        # Each epoch's first event in application order (its first tree's first
        # action), picked in SQL so that a long run's events are not all loaded.
        first = self._frame("SELECT epoch, err_before FROM (SELECT epoch, err_before, ROW_NUMBER() OVER "
                            "(PARTITION BY epoch ORDER BY tree_id, iter_no, id) AS k FROM events "
                            "WHERE run_id = ?) WHERE k = 1 ORDER BY epoch", (run,))
        epochs = sorted(set(grids["epoch"]) | set(errs["epoch"].dropna().astype(int)) | set(first["epoch"]))
        df = pd.DataFrame({"epoch": np.array(epochs, dtype=np.int64)})
        before = dict(zip(first["epoch"], first["err_before"]))
        df["error_before"] = [before.get(e, math.nan) / n_rows if n_rows else math.nan for e in epochs]
        after = [before.get(e + 1, math.nan) / n_rows if n_rows else math.nan for e in epochs]
        df["train_error"] = after
        stage = errs[errs["tree_id"].isna()]
        for variant, col in (("train", "stage_error"), ("test", "test_error")):
            sel = stage[stage["variant"] == variant].groupby("epoch")["err"].last()
            df[col] = [float(sel.get(e, math.nan)) for e in epochs]
        trees = errs[errs["tree_id"].notna() & (errs["variant"] == "train")].groupby("epoch")["tree_id"].nunique()
        df["n_trees"] = [int(trees.get(e, 0)) for e in epochs]
        g = grids.set_index("epoch")
        for col in ("energy", "scaling_plus", "scaling_minus"):
            df[col] = [math.nan if g[col].get(e) is None else float(g[col].get(e)) for e in epochs]
        return df

    def tree_errors(self, run: int | None = None):
        """The error of every fitted tree: epoch, tree_id, error, variant."""
        run = self.run_id(run)
        df = self._frame("SELECT epoch, tree_id, err AS error, variant FROM training_errors "
                         "WHERE run_id = ? AND tree_id IS NOT NULL ORDER BY epoch, tree_id, variant", (run,))
        return df.astype({"epoch": "int64", "tree_id": "int64"})

    def scalings(self, run: int | None = None):
        """Projected stage weights: ``stage``, ``optimization_epoch`` (the epoch
        whose least-squares projection produced it) and ``scaling_plus``; every
        epoch re-fits the weights of all stages so far."""
        run = self.run_id(run)
        return self._frame("SELECT epoch AS stage, optimization_epoch, scaling AS scaling_plus "
                           "FROM epoch_scalings WHERE run_id = ? ORDER BY optimization_epoch, epoch", (run,))

    def combined_grids(self, run: int | None = None, *, components: bool = False):
        """One row per epoch: epoch, energy, scaling, scaling_plus, scaling_minus and
        ``grid`` (the decoded grid, see :func:`decode_grid`). With ``components``
        also ``f_plus`` and ``f_minus``: the stage's unscaled components per
        training row (NaN where the writer stored a non-finite value)."""
        run = self.run_id(run)
        cols = "epoch, energy, scaling, scaling_plus, scaling_minus, grid_json"
        if components:
            cols += ", f_plus_json, f_minus_json"
        df = self._frame(f"SELECT {cols} FROM combined_grids WHERE run_id = ? ORDER BY epoch", (run,))
        df["grid"] = [decode_grid(text, f"{self.path}: combined_grids.grid_json of run {run}, epoch {e}")
                      for e, text in zip(df["epoch"], df["grid_json"])]
        if components:
            for col in ("f_plus", "f_minus"):
                df[col] = [None if text is None else
                           _nan_list(_json(text, f"{self.path}: combined_grids.{col}_json of run {run}, epoch {e}"),
                                     f"{self.path}: combined_grids.{col}_json of run {run}, epoch {e}")
                           for e, text in zip(df["epoch"], df[col + "_json"])]
            df = df.drop(columns=["f_plus_json", "f_minus_json"])
        return df.drop(columns=["grid_json"])

    # -- per tree ---------------------------------------------------------------
    def splits(self, run: int | None = None, *, epoch: int | None = None, tree_id: int | None = None):
        """Split, resplit and merge events in the order they were applied, per
        tree (ordered by epoch, tree_id, iter_no). ``err_before`` and
        ``err_after`` are the tree's sum of squared residuals around the action."""
        run = self.run_id(run)
        where, args = self._where(run, epoch=epoch, tree_id=tree_id)
        return self._frame(
            "SELECT epoch, tree_id, iter_no, action, col, left_interval_idx, split_value, update_a, update_b, "
            "left_count, right_count, gain, err_before, err_after, n_cells_after, id AS event_id "
            f"FROM events WHERE {where} ORDER BY epoch, tree_id, iter_no, id", args,
            dtypes={"left_count": "Int64", "right_count": "Int64"})

    def component_states(self, run: int | None = None, *, epoch: int | None = None,
                         tree_id: int | None = None, col: int | None = None, around_actions: bool = False):
        """The state of each feature's component after each fit iteration, blobs
        decoded: epoch, tree_id, iter_no, col, intervals_count, and arrays
        ``lower``, ``upper`` (interval bounds), ``values`` (b*cosh(d) per
        interval), ``backbone``, ``tilt``; then lambda_plus, lambda_minus. A
        feature without splits during a fit has empty bound arrays and one
        interval. With ``around_actions`` only the states of the feature each
        action changed, after the action's iteration and after the one before."""
        pd = _pandas()
        run = self.run_id(run)
        where, args = self._where(run, epoch=epoch, tree_id=tree_id, col=col)
        if around_actions:
            # From the few actions to their states through the states' (run, epoch, tree, col, iter) index.
            where += (" AND cs.rowid IN (SELECT c.rowid FROM events ev JOIN component_states c ON c.run_id = ev.run_id "
                      "AND c.epoch = ev.epoch AND c.tree_id = ev.tree_id AND c.col = ev.col "
                      "AND c.iter_no IN (ev.iter_no, ev.iter_no - 1) WHERE ev.run_id = ?)")
            args.append(run)
        names, rows = self._query(
            "SELECT epoch, tree_id, iter_no, col, intervals_count, data, backbone_data, tilt_data, lambda_plus, "
            f"lambda_minus FROM component_states cs WHERE {where} ORDER BY epoch, tree_id, iter_no, col", args)
        records = []
        for row in rows:
            rec = dict(zip(names, row))
            key = (f"{self.path}: component_states row (run {run}, epoch {rec['epoch']}, tree {rec['tree_id']}, "
                   f"iter {rec['iter_no']}, col {rec['col']})")
            m = rec["intervals_count"]
            data = _doubles(rec.pop("data"), key + " data")
            if len(data) == 0 and m == 1:
                lower = upper = values = np.empty(0)
            elif len(data) >= 2 * m and m >= 1 and (len(data) - 2 * m) <= m:
                lower, upper, values = data[:m], data[m:2 * m], data[2 * m:]
            else:
                raise RunDatabaseError(f"{key} data: {len(data)} doubles do not fit {m} intervals "
                                       f"(expected {3 * m}: lower bounds, upper bounds, values)")
            rec["lower"], rec["upper"], rec["values"] = lower, upper, values
            for blob, name in (("backbone_data", "backbone"), ("tilt_data", "tilt")):
                arr = _doubles(rec.pop(blob), f"{key} {blob}")
                if len(arr) not in (0, m):
                    raise RunDatabaseError(f"{key} {blob}: {len(arr)} doubles for {m} intervals")
                rec[name] = arr
            records.append(rec)
        order = ["epoch", "tree_id", "iter_no", "col", "intervals_count", "lower", "upper", "values",
                 "backbone", "tilt", "lambda_plus", "lambda_minus"]
        return pd.DataFrame.from_records(records, columns=order)

    def component_stats(self, run: int | None = None, *, epoch: int | None = None, tree_id: int | None = None):
        """Distribution statistics of f+ and f- over the training rows after each
        iteration of each tree (``component`` is 'f_plus' or 'f_minus')."""
        run = self.run_id(run)
        where, args = self._where(run, epoch=epoch, tree_id=tree_id)
        return self._frame("SELECT epoch, tree_id, iter_no, component, min_val, max_val, mean_val, std_val, p25, "
                           f"p50, p75, p95, p99, n_samples FROM f_component_stats WHERE {where} "
                           "ORDER BY epoch, tree_id, iter_no, component", args)

    def combination_choices(self, run: int | None = None):
        """How each epoch's bag was aggregated: epoch, method, best_index (None
        when no single best tree) and ``candidates`` as a list of (tree_id, score)."""
        run = self.run_id(run)
        df = self._frame("SELECT epoch, method, best_index, candidates_json FROM combination_choices "
                         "WHERE run_id = ? ORDER BY epoch, method", (run,))
        parsed = []
        for e, text in zip(df["epoch"], df["candidates_json"]):
            doc = _json(text, f"{self.path}: combination_choices.candidates_json of run {run}, epoch {e}")
            try:
                parsed.append([(int(c["tree_id"]), math.nan if c["score"] is None else float(c["score"]))
                               for c in doc])
            except (TypeError, KeyError, ValueError) as exc:
                raise RunDatabaseError(f"{self.path}: combination_choices.candidates_json of run {run}, "
                                       f"epoch {e}: not a list of {{score, tree_id}} objects") from exc
        df["candidates"] = parsed
        return df.drop(columns=["candidates_json"])
