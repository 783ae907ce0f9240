"""Reader of the run database that ``ORV.fit(..., visualdb=path)`` writes.

The database is an SQLite file with one row per fit in ``runs`` and, for every
run, the split events of each tree, the component states after each iteration,
the per-epoch combined grids and projected weights, and the errors of every
tree and stage; ``ORVRegressor(visualdb=...)`` adds the record of its own fit
(:meth:`RunDatabase.estimator_fit`). :class:`RunDatabase` turns those rows into
pandas DataFrames and NumPy arrays; ``docs/run-database.md`` describes every
table and column.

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

# SQLite storage classes each column this reader uses may hold ("?" also allows NULL).
# A value of another class (text in a number column, a float row count) is refused
# naming the table, column and row rather than failing later in arithmetic.
KINDS: dict[str, dict[str, str]] = {
    "runs": {"id": "int", "created_at": "text?", "label": "text?", "params_json": "text", "n_rows": "count",
             "n_cols": "count", "run_type": "text?", "notes": "text?"},
    "events": {"id": "int", "epoch": "int", "tree_id": "int", "iter_no": "int", "action": "text", "col": "count",
               "left_interval_idx": "int?", "split_value": "num?", "update_a": "num?", "update_b": "num?",
               "left_count": "int?", "right_count": "int?", "gain": "num?", "err_before": "num?",
               "err_after": "num?", "n_cells_after": "int"},
    "component_states": {"epoch": "int", "tree_id": "int", "iter_no": "int", "col": "count",
                         "intervals_count": "int", "data": "blob?", "backbone_data": "blob?", "tilt_data": "blob?",
                         "lambda_plus": "num?", "lambda_minus": "num?",
                         # Of fits with missing values; files written before them lack these columns.
                         "missing_count": "int?", "missing_backbone": "num?", "missing_tilt": "num?"},
    "combined_grids": {"epoch": "int", "energy": "num?", "scaling": "num?", "scaling_plus": "num?",
                       "scaling_minus": "num?", "grid_json": "text", "f_plus_json": "text?", "f_minus_json": "text?"},
    "epoch_scalings": {"epoch": "int", "scaling": "num?", "optimization_epoch": "int"},
    "f_component_stats": {"epoch": "int", "tree_id": "int", "iter_no": "int", "component": "text",
                          **{c: "num?" for c in ("min_val", "max_val", "mean_val", "std_val", "p25", "p50", "p75",
                                                 "p95", "p99")},
                          "n_samples": "int?"},
    "training_errors": {"epoch": "int", "tree_id": "int?", "err": "num?", "variant": "text"},
    "combination_choices": {"epoch": "int", "method": "text", "best_index": "int?", "candidates_json": "text"},
    # Written by ORVRegressor(visualdb=...) after its fit; a file may lack the table.
    "estimator_fits": {"id": "int", "created_at": "text?", "first_run_id": "int?", "last_run_id": "int?",
                       "summary_json": "text", "model": "blob?", "background": "blob?"},
}

# Per kind: the SQLite classes allowed, and how an error message names the kind.
_KIND_SQL = {"int": ("integer",), "count": ("integer",), "int?": ("integer", "null"),
             "num?": ("integer", "real", "null"), "text": ("text",), "text?": ("text", "null"),
             "blob?": ("blob", "null")}
_KIND_TEXT = {"int": "an integer", "count": "an integer of at least 0", "int?": "an integer or NULL",
              "num?": "a number or NULL", "text": "text", "text?": "text or NULL", "blob?": "a BLOB or NULL"}
_CLASS_OF = {int: "integer", float: "real", str: "text", bytes: "blob", type(None): "null"}

# Deeper nesting than any hyperparameter record has is refused before it can exhaust the stack.
MAX_PARAMS_DEPTH = 32

GRID_KEYS = ("backbone_values", "grid_values", "intervals", "lambda_minus", "lambda_plus", "splits",
             "tilt_values")
# component_states columns of a feature's missing cell, absent in older files.
MISSING_STATE_COLUMNS = ("missing_count", "missing_backbone", "missing_tilt")
# Present together, in the documents of fits with missing values only.
MISSING_KEYS = ("missing_counts", "missing_backbone", "missing_tilt")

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
    # An explicit stack of the records being walked, in document order: a hostile
    # document cannot recurse past the interpreter's limit.
    stack = [iter(params.items())]
    while stack:
        item = next(stack[-1], None)
        if item is None:
            stack.pop()
            continue
        key, value = item
        if key == "split_strategy_params" and isinstance(value, dict) and len(value) == 1:
            (variant, fields), = value.items()
            flat["split_strategy"] = variant
            value = fields
        if isinstance(value, dict):
            if len(stack) >= MAX_PARAMS_DEPTH:
                raise RunDatabaseError(f"the hyperparameter record is nested deeper than {MAX_PARAMS_DEPTH} levels")
            stack.append(iter(value.items()))
        elif key == "kind":
            flat["refinement_kind"] = value
        else:
            flat[key] = value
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


def _number(v, what: str) -> float:
    """A JSON number as a float (null as NaN); anything else is refused."""
    if v is None:
        return math.nan
    if type(v) not in (int, float):  # bool, str, list and dict are not numbers here
        raise RunDatabaseError(f"{what}: expected a number, found {_found(v)}")
    try:
        return float(v)
    except OverflowError as exc:
        raise RunDatabaseError(f"{what}: the number {str(v)[:20]}... is out of range") from exc


def _nan_list(values, what: str) -> np.ndarray:
    if not isinstance(values, list):
        raise RunDatabaseError(f"{what}: expected a list of numbers, found {_found(values)}")
    if not all(v is None or type(v) in (int, float) for v in values):
        bad = next(v for v in values if not (v is None or type(v) in (int, float)))
        raise RunDatabaseError(f"{what}: not a list of numbers (it holds {_found(bad)})")
    try:
        return np.array([math.nan if v is None else v for v in values], dtype=np.float64)
    except OverflowError as exc:
        raise RunDatabaseError(f"{what}: a number out of range") from exc


def _num_or_none(v: float) -> float | None:
    return v if math.isfinite(v) else None


def _found(v) -> str:
    """A value as an error message shows it: its kind and at most a few characters of it."""
    if v is None:
        return "NULL"
    text = repr(v) if isinstance(v, (str, bytes, int, float)) else type(v).__name__
    return f"{_CLASS_OF.get(type(v), type(v).__name__)} {text[:40]}{'...' if len(text) > 40 else ''}"


def _json(text, what: str):
    if not isinstance(text, str):
        raise RunDatabaseError(f"{what}: expected JSON text, found {type(text).__name__}")
    try:
        return json.loads(text)
    except json.JSONDecodeError as exc:
        raise RunDatabaseError(f"{what}: invalid JSON ({exc.msg} at character {exc.pos})") from exc
    except RecursionError as exc:
        raise RunDatabaseError(f"{what}: JSON nested too deeply to be read") from exc
    except ValueError as exc:  # an integer of more digits than Python converts
        raise RunDatabaseError(f"{what}: unreadable JSON ({exc})") from exc


def decode_grid(grid_json: str, what: str = "grid_json") -> dict[str, Any]:
    """A combined grid document as arrays: per feature ``splits``, ``lower`` and
    ``upper`` interval bounds (null bounds as -inf/+inf), ``backbone``, ``tilt``
    and ``grid_values`` (b*cosh(d)); plus ``lambda_plus`` and ``lambda_minus``.
    A fit with missing values adds ``missing_counts`` (training rows with NaN),
    ``missing_backbone`` and ``missing_tilt``, one entry per feature; other
    documents have None there."""
    doc = _json(grid_json, what)
    if not isinstance(doc, dict) or any(k not in doc for k in GRID_KEYS):
        raise RunDatabaseError(f"{what}: a grid document needs the keys {', '.join(GRID_KEYS)}")
    per_feature = ("splits", "backbone_values", "tilt_values", "intervals", "grid_values")
    for k in per_feature:
        if not isinstance(doc[k], list):
            raise RunDatabaseError(f"{what}: {k} must be a list with one entry per feature, found {_found(doc[k])}")
    p = len(doc["splits"])
    if any(len(doc[k]) != p for k in per_feature):
        raise RunDatabaseError(f"{what}: the per-feature lists differ in length")
    splits, lower, upper, backbone, tilt, grid_values = [], [], [], [], [], []
    for j in range(p):
        s = _nan_list(doc["splits"][j], f"{what}: splits of feature {j}")
        iv = doc["intervals"][j]
        if not isinstance(iv, list) or len(iv) != len(s) + 1 or any(
                not isinstance(pair, list) or len(pair) != 2 for pair in iv):
            n_iv = len(iv) if isinstance(iv, list) else _found(iv)
            raise RunDatabaseError(f"{what}: feature {j} has {len(s)} splits but intervals {n_iv} "
                                   f"(expected {len(s) + 1} [lower, upper] pairs)")
        lo = _nan_list([pair[0] for pair in iv], f"{what}: intervals of feature {j}")
        hi = _nan_list([pair[1] for pair in iv], f"{what}: intervals of feature {j}")
        lo[0] = -math.inf if iv[0][0] is None else lo[0]
        hi[-1] = math.inf if iv[-1][1] is None else hi[-1]
        b = _nan_list(doc["backbone_values"][j], f"{what}: backbone_values of feature {j}")
        d = _nan_list(doc["tilt_values"][j], f"{what}: tilt_values of feature {j}")
        if len(b) != len(s) + 1 or len(d) != len(s) + 1:
            raise RunDatabaseError(f"{what}: feature {j} needs {len(s) + 1} backbone and tilt values")
        splits.append(s)
        lower.append(lo)
        upper.append(hi)
        backbone.append(b)
        tilt.append(d)
        grid_values.append(_nan_list(doc["grid_values"][j], f"{what}: grid_values of feature {j}"))
    missing = {k: None for k in MISSING_KEYS}
    if any(k in doc for k in MISSING_KEYS):
        if any(k not in doc or not isinstance(doc[k], list) or len(doc[k]) != p for k in MISSING_KEYS):
            raise RunDatabaseError(f"{what}: {', '.join(MISSING_KEYS)} must be lists with one entry per feature")
        for k in MISSING_KEYS:
            missing[k] = _nan_list(doc[k], f"{what}: {k}")
    return {
        "splits": splits, "lower": lower, "upper": upper, "backbone": backbone, "tilt": tilt,
        "grid_values": grid_values,
        "lambda_plus": _number(doc["lambda_plus"], f"{what}: lambda_plus"),
        "lambda_minus": _number(doc["lambda_minus"], f"{what}: lambda_minus"),
        **missing,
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
        self._checked: dict[tuple[str, int], set[str]] = {}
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
        # Sorting and grouping a long run's events in memory, not in temporary files.
        con.execute("PRAGMA temp_store = MEMORY")
        con.execute("PRAGMA cache_size = -65536")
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

    def _check_kinds(self, table: str, columns: Iterable[str], where: str = "1", args: Iterable = (),
                     alias: str = "") -> None:
        """Refuses the first row of `table` selected by `where` whose value in one of
        `columns` is not of that column's kind (see KINDS), naming table, column and row.

        One pass in SQL over the rows about to be read, so a long run costs one scan."""
        kinds = KINDS[table]
        columns = list(columns)
        args = list(args)
        # A run's rows are written once, so a column checked over the whole run need not be checked again.
        whole_run = where.startswith("run_id = ?") and args and isinstance(args[0], int)
        if whole_run and set(columns) <= self._checked.get((table, args[0]), set()):
            return
        a = alias + "." if alias else ""
        conds = []
        for c in columns:
            classes = ", ".join(f"'{k}'" for k in _KIND_SQL[kinds[c]])
            conds.append(f"typeof({a}{c}) IN ({classes})" + (f" AND {a}{c} >= 0" if kinds[c] == "count" else ""))
        sql = (f"SELECT {a}rowid, {', '.join(a + c for c in columns)} FROM {table} {alias} WHERE ({where}) "
               f"AND NOT ({' AND '.join('(' + c + ')' for c in conds)}) LIMIT 1")
        rows = self._query(sql, args)[1]
        if not rows:
            if whole_run and where == "run_id = ?":
                self._checked.setdefault((table, args[0]), set()).update(columns)
            return
        rowid, *values = rows[0]
        for c, v in zip(columns, values):
            kind = kinds[c]
            if _CLASS_OF.get(type(v)) not in _KIND_SQL[kind] or (kind == "count" and v < 0):
                raise RunDatabaseError(f"{self.path}: {table}.{c} of row {rowid}: expected {_KIND_TEXT[kind]}, "
                                       f"found {_found(v)}")

    def run_ids(self) -> list[int]:
        self._check_kinds("runs", ["id"])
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

    @staticmethod
    def _among(columns: tuple[str, ...], values) -> tuple[str, list]:
        """A condition that the row's `columns` are one of `values` (tuples), and its arguments."""
        values = [tuple(int(x) for x in (v if isinstance(v, tuple) else (v,))) for v in values]
        if not values:
            return "0", []
        cols = columns[0] if len(columns) == 1 else "(" + ", ".join(columns) + ")"
        row = "(" + ", ".join("?" * len(columns)) + ")"
        return f"{cols} IN (VALUES {', '.join([row] * len(values))})", [x for v in values for x in v]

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
        self._check_kinds("runs", ["id", "created_at", "label", "n_rows", "n_cols", "run_type", "notes", "params_json"],
                          *(("1", ()) if run is None else ("id = ?", (run,))))
        names, rows = self._query(sql + " ORDER BY id" if run is None else sql + " WHERE id = ?",
                                  () if run is None else (run,))
        records = []
        for row in rows:
            rec = dict(zip(names, row))
            params = self._params_doc(rec.pop("params_json"), rec["id"])
            try:
                rec.update(flatten_params(params))
            except RunDatabaseError as exc:
                raise RunDatabaseError(f"{self.path}: runs.params_json of run {rec['id']}: {exc}") from None
            rec["params"] = params
            records.append(rec)
        return names, records

    def run_info(self, run: int | None = None) -> dict:
        """The runs row of one run as a dict, with ``params`` parsed and flattened
        as in :meth:`runs`: only that run's own fields, with their own types."""
        # Read from the run's own row: a DataFrame of runs with different split
        # strategies would add the others' fields as NaN and turn integers into floats.
        return self._run_records(self.run_id(run))[1][0]

    # -- the estimator's record ---------------------------------------------------
    def estimator_fit(self, run: int | None = None) -> dict | None:
        """What ``ORVRegressor(visualdb=...)`` recorded of the estimator fit that
        added run ``run`` (default: the latest run), or None when no estimator
        fit did (a run of ``ORV.fit``, or a file written before the estimator
        recorded its fits).

        The record: ``id``, ``created_at``, ``run_ids`` (the fit's runs, one per
        fold's model), the summary's fields (``feature_names`` or None,
        ``categories`` (per feature the level names of a categorical feature
        in code order, None for a numeric one; None when no feature is
        categorical, as in files written before levels were recorded),
        ``feature_importances``, ``target_scale``, ``feature_exponents``,
        ``parts``: per model its ``train`` and ``validation`` errors per epoch in
        the target's squared units, or the mean loss of the fit's ``loss``
        (and ``quantile``) when the record names one, and its 0-based
        ``best_epoch``...), ``model``
        (the fitted :class:`orv_py.ORV`, or None) and ``background`` (the
        estimator's ``background_`` rows, or None)."""
        run = self.run_id(run)
        (has,), = self._query("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                              ("estimator_fits",))[1]
        if not has:
            return None
        have = {r[0] for r in self._query("SELECT name FROM pragma_table_info(?)", ("estimator_fits",))[1]}
        lacking = [c for c in KINDS["estimator_fits"] if c not in have]
        if lacking:
            raise RunDatabaseError(f"{self.path}: table estimator_fits lacks column(s) {', '.join(lacking)}")
        # The whole table (a few rows): a value of the wrong kind would otherwise just not match.
        self._check_kinds("estimator_fits", list(KINDS["estimator_fits"]))
        where = "first_run_id <= ? AND ? <= last_run_id"
        rows = self._query("SELECT id, created_at, first_run_id, last_run_id, summary_json, model, background "
                           f"FROM estimator_fits WHERE {where} ORDER BY id DESC LIMIT 1", (run, run))[1]
        if not rows:
            return None
        fit_id, created, first, last, text, model, background = rows[0]
        what = f"{self.path}: estimator_fits row {fit_id}"
        doc = _json(text, what + " summary_json")
        if not isinstance(doc, dict):
            raise RunDatabaseError(f"{what} summary_json: not a JSON object")
        record = {"id": fit_id, "created_at": created, "run_ids": [r for r in self.run_ids() if first <= r <= last]}
        record.update(doc)
        p = doc.get("n_features")
        if type(p) is not int or p < 0:
            raise RunDatabaseError(f"{what} summary_json: n_features must be a count, found {_found(p)}")
        n_cols = self.run_info(run)["n_cols"]
        if p != n_cols:
            raise RunDatabaseError(f"{what} has {p} features but run {run} has {n_cols} (runs.n_cols)")
        names = doc.get("feature_names")
        if names is not None and (not isinstance(names, list) or len(names) != p
                                  or not all(isinstance(n, str) for n in names)):
            raise RunDatabaseError(f"{what} summary_json: feature_names must be {p} strings or null")
        # Absent in files written before the estimator recorded its levels.
        cats = doc.get("categories")
        if cats is not None and (not isinstance(cats, list) or len(cats) != p or not all(
                c is None or (isinstance(c, list) and all(isinstance(v, str) for v in c)) for c in cats)):
            raise RunDatabaseError(f"{what} summary_json: categories must be {p} entries (a list of level names, "
                                   "or null for a numeric feature) or null")
        record["categories"] = cats
        scale = doc.get("target_scale", 1.0)
        record["target_scale"] = _num_or_none(_number(scale, what + " target_scale"))
        exps = doc.get("feature_exponents") or [0] * p
        # Powers of two a float64 column can be scaled by at all.
        if not isinstance(exps, list) or len(exps) != p or not all(type(e) is int and abs(e) <= 2100 for e in exps):
            raise RunDatabaseError(f"{what} summary_json: feature_exponents must be {p} integers in [-2100, 2100]")
        record["feature_exponents"] = exps
        imp = doc.get("feature_importances")
        record["feature_importances"] = None if imp is None else _nan_list(imp, what + " feature_importances")
        if record["feature_importances"] is not None and len(record["feature_importances"]) != p:
            raise RunDatabaseError(f"{what}: {len(imp)} feature importances for {p} features")
        parts = doc.get("parts", [])
        if not isinstance(parts, list) or not all(isinstance(q, dict) for q in parts):
            raise RunDatabaseError(f"{what} summary_json: parts must be a list of objects")
        record["parts"] = [{"train": _nan_list(q.get("train", []), what + " train"),
                            "validation": _nan_list(q.get("validation", []), what + " validation"),
                            "best_epoch": q.get("best_epoch") if type(q.get("best_epoch")) is int else None}
                           for q in parts]
        record["model"] = None
        if model is not None:
            from ._orv_py import ORV

            try:
                record["model"] = ORV.from_bytes(model)
            except ValueError as exc:
                raise RunDatabaseError(f"{what} model: not a readable model ({exc})") from exc
            stages = record["model"].stage_predictors
            if stages and len(stages[0].combined_grid_tensor.splits) != p:
                raise RunDatabaseError(f"{what} model: a model of {len(stages[0].combined_grid_tensor.splits)} "
                                       f"features for {p}")
        bg = None if background is None else _doubles(background, what + " background")
        if bg is not None and p:
            if len(bg) % p:
                raise RunDatabaseError(f"{what} background: {len(bg)} doubles are not rows of {p} features")
            bg = bg.reshape(-1, p)
        record["background"] = bg if bg is not None and p else None
        return record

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
        n_rows = self.run_info(run)["n_rows"]
        self._check_kinds("combined_grids", ["epoch", "energy", "scaling_plus", "scaling_minus"], "run_id = ?", (run,))
        self._check_kinds("training_errors", ["epoch", "tree_id", "err", "variant"], "run_id = ?", (run,))
        self._check_kinds("events", ["epoch", "tree_id", "iter_no", "err_before"], "run_id = ?", (run,))
        grids = self._frame("SELECT epoch, energy, scaling_plus, scaling_minus FROM combined_grids "
                            "WHERE run_id = ? ORDER BY epoch", (run,))
        errs = self._frame("SELECT epoch, tree_id, err, variant FROM training_errors WHERE run_id = ?", (run,))
        # Each epoch's first event in application order (its first tree's first action).
        ev = self._event_keys(run)
        order = np.lexsort((ev["id"], ev["iter_no"], ev["tree_id"], ev["epoch"]))
        e_sorted = ev["epoch"][order]
        head = order[np.flatnonzero(np.r_[True, e_sorted[1:] != e_sorted[:-1]])] if len(order) else order
        before = {int(e): float(v) for e, v in zip(ev["epoch"][head], ev["err_before"][head])}
        epochs = sorted(set(grids["epoch"]) | set(errs["epoch"].dropna().astype(int)) | set(before))
        df = pd.DataFrame({"epoch": np.array(epochs, dtype=np.int64)})
        df["error_before"] = [before.get(e, math.nan) / n_rows if n_rows else math.nan for e in epochs]
        after = [before.get(e + 1, math.nan) / n_rows if n_rows else math.nan for e in epochs]
        df["train_error"] = after
        stage = errs[errs["tree_id"].isna()]
        for variant, col in (("train", "stage_error"), ("test", "test_error")):
            sel = stage[stage["variant"] == variant].groupby("epoch")["err"].last()
            df[col] = [float(sel.get(e, math.nan)) for e in epochs]
        trees = errs[errs["tree_id"].notna() & (errs["variant"] == "train")].groupby("epoch")["tree_id"].nunique()
        df["n_trees"] = [int(trees.get(e, 0)) for e in epochs]
        for col in ("energy", "scaling_plus", "scaling_minus"):
            g = dict(zip(grids["epoch"], grids[col]))  # the last row of an epoch a hostile file repeats
            df[col] = [math.nan if g.get(e) is None else float(g[e]) for e in epochs]
        return df

    def tree_errors(self, run: int | None = None):
        """The error of every fitted tree: epoch, tree_id, error, variant."""
        run = self.run_id(run)
        self._check_kinds("training_errors", ["epoch", "tree_id", "err", "variant"], "run_id = ?", (run,))
        df = self._frame("SELECT epoch, tree_id, err AS error, variant FROM training_errors "
                         "WHERE run_id = ? AND tree_id IS NOT NULL ORDER BY epoch, tree_id, variant", (run,))
        return df.astype({"epoch": "int64", "tree_id": "int64"})

    def scalings(self, run: int | None = None, *, stages: Iterable[int] | None = None,
                 projections: Iterable[int] | None = None):
        """Projected stage weights: ``stage``, ``optimization_epoch`` (the epoch
        whose least-squares projection produced it) and ``scaling_plus``; every
        epoch re-fits the weights of all stages so far. ``stages`` and
        ``projections`` keep only those stages and optimization epochs."""
        run = self.run_id(run)
        where, args = "run_id = ?", [run]
        for col, values in (("epoch", stages), ("optimization_epoch", projections)):
            if values is not None:
                cond, more = self._among((col,), values)
                where, args = f"{where} AND {cond}", args + more
        self._check_kinds("epoch_scalings", ["epoch", "scaling", "optimization_epoch"], where, args)
        return self._frame("SELECT epoch AS stage, optimization_epoch, scaling AS scaling_plus "
                           f"FROM epoch_scalings WHERE {where} ORDER BY optimization_epoch, epoch", args)

    def combined_grids(self, run: int | None = None, *, components: bool = False,
                       epochs: Iterable[int] | None = None):
        """One row per epoch: epoch, energy, scaling, scaling_plus, scaling_minus and
        ``grid`` (the decoded grid, see :func:`decode_grid`). With ``components``
        also ``f_plus`` and ``f_minus``: the stage's unscaled components per
        training row (NaN where the writer stored a non-finite value). ``epochs``
        keeps only those epochs."""
        run = self.run_id(run)
        cols = "epoch, energy, scaling, scaling_plus, scaling_minus, grid_json"
        if components:
            cols += ", f_plus_json, f_minus_json"
        where, args = "run_id = ?", [run]
        if epochs is not None:
            cond, more = self._among(("epoch",), epochs)
            where, args = f"{where} AND {cond}", args + more
        self._check_kinds("combined_grids", cols.split(", "), where, args)
        df = self._frame(f"SELECT {cols} FROM combined_grids WHERE {where} ORDER BY epoch", args)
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
    def splits(self, run: int | None = None, *, epoch: int | None = None, tree_id: int | None = None,
               trees: Iterable[tuple[int, int]] | None = None):
        """Split, resplit and merge events in the order they were applied, per
        tree (ordered by epoch, tree_id, iter_no). ``err_before`` and
        ``err_after`` are the tree's sum of squared residuals around the action.
        ``trees`` keeps only the trees given as (epoch, tree_id) pairs."""
        run = self.run_id(run)
        where, args = self._where(run, epoch=epoch, tree_id=tree_id)
        if trees is not None:
            cond, more = self._among(("epoch", "tree_id"), trees)
            where, args = f"{where} AND {cond}", args + more
        self._check_kinds("events", [c for c in KINDS["events"]], where, args)
        return self._frame(
            "SELECT epoch, tree_id, iter_no, action, col, left_interval_idx, split_value, update_a, update_b, "
            "left_count, right_count, gain, err_before, err_after, n_cells_after, id AS event_id "
            f"FROM events WHERE {where} ORDER BY epoch, tree_id, iter_no, id", args,
            dtypes={"left_count": "Int64", "right_count": "Int64"})

    def tree_sizes(self, run: int | None = None):
        """One row per tree that recorded an action: epoch, tree_id and ``n_actions``,
        ordered by epoch and tree_id."""
        pd = _pandas()
        run = self.run_id(run)
        ev = self._event_keys(run)
        order = np.lexsort((ev["tree_id"], ev["epoch"]))
        e, t = ev["epoch"][order], ev["tree_id"][order]
        starts = np.flatnonzero(np.r_[True, (e[1:] != e[:-1]) | (t[1:] != t[:-1])]) if len(order) else order
        return pd.DataFrame({"epoch": e[starts], "tree_id": t[starts],
                             "n_actions": np.diff(np.r_[starts, len(order)]).astype(np.int64)})

    def _event_keys(self, run: int) -> dict[str, np.ndarray]:
        """Where each action of a run is, as arrays (id, epoch, tree_id, iter_no, col,
        split_value and err_before, NULL as NaN), read in one pass and kept: sorting
        and grouping a long run's actions is faster in NumPy than in SQLite."""
        cached = getattr(self, "_event_cache", None)
        if cached is not None and cached[0] == run:
            return cached[1]
        columns = ("id", "epoch", "tree_id", "iter_no", "col", "split_value", "err_before")
        self._check_kinds("events", columns, "run_id = ?", (run,))
        parts = {c: [] for c in columns}
        try:
            cur = self._con.execute(f"SELECT {', '.join(columns)} FROM events WHERE run_id = ?", (run,))
            while rows := cur.fetchmany(65536):  # in chunks: a million rows as tuples would take 300 MB
                for c, v in zip(columns, zip(*rows)):
                    parts[c].append(np.array(v, dtype=np.float64 if c in ("split_value", "err_before") else np.int64))
        except sqlite3.DatabaseError as exc:
            raise RunDatabaseError(f"{self.path}: {exc}") from exc
        arrays = {c: np.concatenate(v) if v else np.empty(0, dtype=np.float64 if c in ("split_value", "err_before")
                                                          else np.int64) for c, v in parts.items()}
        self._event_cache = (run, arrays)
        return arrays

    def state_keys(self, run: int | None = None, *, trees: Iterable[tuple[int, int]]):
        """Which component states the given trees ((epoch, tree_id) pairs) hold,
        without their blobs: ``state_id`` (for :meth:`states_by_id`), epoch,
        tree_id, col, iter_no and intervals_count, ordered by epoch, tree_id,
        col and iter_no."""
        run = self.run_id(run)
        cond, args = self._among(("epoch", "tree_id"), trees)
        where, args = f"run_id = ? AND {cond}", [run] + args
        self._check_kinds("component_states", ["epoch", "tree_id", "iter_no", "col", "intervals_count"], where, args)
        return self._frame("SELECT rowid AS state_id, epoch, tree_id, col, iter_no, intervals_count "
                           f"FROM component_states WHERE {where} ORDER BY epoch, tree_id, col, iter_no", args)

    def states_by_id(self, run: int | None, state_ids: Iterable[int]):
        """The component states of the given ``state_id`` values (see
        :meth:`state_keys`), decoded as by :meth:`component_states`, with ``state_id``."""
        run = self.run_id(run)
        ids = sorted({int(i) for i in state_ids})
        frames = []
        for k in range(0, len(ids), 500):  # well under SQLite's limit of bound arguments
            chunk = ids[k:k + 500]
            cond, args = f"cs.rowid IN ({', '.join('?' * len(chunk))})", chunk  # rowid lookups, no scan
            # "+run_id": the lookup goes by rowid, not through the (run, ...) index over every state.
            frames.append(self._states(run, f"{cond} AND +run_id = ?", args + [run], with_id=True))
        pd = _pandas()
        return pd.concat(frames, ignore_index=True) if frames else self._states(run, "0", [], with_id=True)

    def component_states(self, run: int | None = None, *, epoch: int | None = None,
                         tree_id: int | None = None, col: int | None = None, around_actions: bool = False):
        """The state of each feature's component after each fit iteration, blobs
        decoded: epoch, tree_id, iter_no, col, intervals_count, and arrays
        ``lower``, ``upper`` (interval bounds), ``values`` (b*cosh(d) per
        interval), ``backbone``, ``tilt``; then lambda_plus, lambda_minus; and
        of a fit with missing values the feature's missing cell, which the
        intervals leave out: ``missing_count`` (its training rows),
        ``missing_backbone`` and ``missing_tilt`` (NaN while no row is missing
        there: the cell gets its value when the fit ends). Other states, and
        files written before the cell was recorded, hold <NA> and NaN there. A
        feature without splits during a fit has empty bound arrays and one
        interval. With ``around_actions`` only the states of the feature each
        action changed, after the action's iteration and after the one before."""
        run = self.run_id(run)
        where, args = self._where(run, epoch=epoch, tree_id=tree_id, col=col)
        if around_actions:
            # From the few actions to their states through the states' (run, epoch, tree, col, iter) index.
            where += (" AND cs.rowid IN (SELECT c.rowid FROM events ev JOIN component_states c ON c.run_id = ev.run_id "
                      "AND c.epoch = ev.epoch AND c.tree_id = ev.tree_id AND c.col = ev.col "
                      "AND c.iter_no IN (ev.iter_no, ev.iter_no - 1) WHERE ev.run_id = ?)")
            args.append(run)
        return self._states(run, where, args)

    def _missing_columns(self) -> bool:
        """Whether the file's component_states has the missing-cell columns (files
        written before them do not: their states read as without missing cells)."""
        if not hasattr(self, "_has_missing_columns"):
            have = {r[0] for r in self._query("SELECT name FROM pragma_table_info('component_states')")[1]}
            self._has_missing_columns = set(MISSING_STATE_COLUMNS) <= have
        return self._has_missing_columns

    def _states(self, run: int, where: str, args: list, with_id: bool = False):
        pd = _pandas()
        has_missing = self._missing_columns()
        self._check_kinds("component_states", [c for c in KINDS["component_states"]
                                               if has_missing or c not in MISSING_STATE_COLUMNS],
                          where, args, alias="cs")
        missing = ", ".join(MISSING_STATE_COLUMNS if has_missing else (f"NULL AS {c}" for c in MISSING_STATE_COLUMNS))
        names, rows = self._query(
            "SELECT cs.rowid AS state_id, epoch, tree_id, iter_no, col, intervals_count, data, backbone_data, "
            f"tilt_data, lambda_plus, lambda_minus, {missing} FROM component_states cs WHERE {where} "
            "ORDER BY epoch, tree_id, iter_no, col", args)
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
            for name in ("missing_backbone", "missing_tilt"):
                rec[name] = math.nan if rec[name] is None else float(rec[name])
            for blob, name in (("backbone_data", "backbone"), ("tilt_data", "tilt")):
                arr = _doubles(rec.pop(blob), f"{key} {blob}")
                if len(arr) not in (0, m):
                    raise RunDatabaseError(f"{key} {blob}: {len(arr)} doubles for {m} intervals")
                rec[name] = arr
            records.append(rec)
        order = ["epoch", "tree_id", "iter_no", "col", "intervals_count", "lower", "upper", "values",
                 "backbone", "tilt", "lambda_plus", "lambda_minus", "missing_count", "missing_backbone", "missing_tilt"]
        if with_id:
            order.insert(0, "state_id")
        df = pd.DataFrame.from_records(records, columns=order)
        df["missing_count"] = df["missing_count"].astype("Int64")
        return df

    def component_stats(self, run: int | None = None, *, epoch: int | None = None, tree_id: int | None = None):
        """Distribution statistics of f+ and f- over the training rows after each
        iteration of each tree (``component`` is 'f_plus' or 'f_minus')."""
        run = self.run_id(run)
        where, args = self._where(run, epoch=epoch, tree_id=tree_id)
        self._check_kinds("f_component_stats", KINDS["f_component_stats"], where, args)
        return self._frame("SELECT epoch, tree_id, iter_no, component, min_val, max_val, mean_val, std_val, p25, "
                           f"p50, p75, p95, p99, n_samples FROM f_component_stats WHERE {where} "
                           "ORDER BY epoch, tree_id, iter_no, component", args)

    def combination_choices(self, run: int | None = None):
        """How each epoch's bag was aggregated: epoch, method, best_index (None
        when no single best tree) and ``candidates`` as a list of (tree_id, score)."""
        run = self.run_id(run)
        self._check_kinds("combination_choices", KINDS["combination_choices"], "run_id = ?", (run,))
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
