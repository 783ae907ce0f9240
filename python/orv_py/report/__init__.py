"""Self-contained HTML report of one run of a run database.

``python -m orv_py.report RUN_DB [--run ID] -o report.html`` writes one HTML
file that needs no network to be viewed: the plotting library, the styles and
the run's data are inlined. Of a fit of ``ORVRegressor(visualdb=...)`` it opens
with what the fitted model does, from the estimator's record (the table
``estimator_fits``): the training and validation error per epoch of every
fold's model with the epoch each keeps, ``feature_importances_``, partial
dependence with ICE curves on one scale and the contributions of a few rows,
under the data's column names. Then, under "The fit's internals", the run's
hyperparameters, its training error per epoch, the stage weights, each epoch's
combined grid of every feature as step functions (with a control to scrub
through the epochs) and the course of each tree's fit: its error against the
actions, the splits in the order they were made and the component they
changed, with controls to step or scrub through them. A run of ``ORV.fit``
(or a file recorded before the estimator wrote its record) gets the internals
and the run's training error, and the page says what it cannot show.

What is embedded is kept small whatever the size of the fit: the report holds
no per-row data (the run database's f+ and f- of every training row are left
out) and, of the component states, only the changed feature's state after each
action and after the iteration before it. Every epoch and stage is shown; of a
long run, the tree courses, tree errors, weight courses and grids are evenly
spaced samples within the MAX_* limits below, and the page says what it left
out (``--all-trees``, ``all_trees=True``, embeds everything). Nothing the
report reads loops over a number the file stores: every loop is bounded by the
rows the file holds.

The run database is named by its base name, also in the hyperparameters,
unless ``--full-paths``; feature names are shown as plain text (escaped for
Plotly, which reads markup in its labels).

Requires pandas and plotly (``pip install "orv-py[report]"``).
"""

from __future__ import annotations

import contextlib
import errno
import html
import json
import math
import os
import re
import secrets
import stat
from importlib import resources
from pathlib import Path

import numpy as np

__all__ = ["build_report", "write_report"]


def _plotly_js() -> str:
    try:
        from plotly.offline import get_plotlyjs
    except ImportError as exc:  # pragma: no cover - depends on the environment
        raise ImportError('orv_py.report needs plotly: pip install "orv-py[report]"') from exc
    js = get_plotlyjs()
    # Inlined scripts must not contain their own end tag.
    if "</script" in js.lower():  # pragma: no cover - a property of the installed plotly
        raise RuntimeError("the installed plotly.js cannot be inlined: it contains '</script'")
    return js


def _asset(name: str) -> str:
    return resources.files(__package__).joinpath("assets", name).read_text(encoding="utf-8")


def _num(v):
    """A JSON-safe number: NaN and infinities become null."""
    if v is None:
        return None
    v = float(v)
    return v if math.isfinite(v) else None


def _nums(values) -> list:
    return [_num(v) for v in np.asarray(values, dtype=float).reshape(-1)]


MAX_TEXT = 1_000  # characters of one hyperparameter's text shown


def _plain(v):
    if isinstance(v, (np.integer,)):
        return int(v)
    if isinstance(v, (float, np.floating)):
        return _num(v)
    if v is None or isinstance(v, (bool, int)):
        return v
    # Lists and records (which a hand-edited file may hold) are shown as JSON text, cut to a readable length.
    try:
        text = v if isinstance(v, str) else json.dumps(v, default=str)[:MAX_TEXT + 1]
    except (RecursionError, ValueError):
        text = f"({type(v).__name__} nested too deeply to show)"
    return text if len(text) <= MAX_TEXT else text[:MAX_TEXT] + "…"


def _state(backbone, tilt, splits) -> dict:
    # The shown mean factor b*cosh(d) is computed by the page: a quarter less to embed.
    return {"splits": _nums(splits), "backbone": _nums(backbone), "tilt": _nums(tilt)}


# What a report embeds at most, unless asked for everything (all_trees). A report
# of any run then stays near 20 MB and a browser draws it in seconds; the page
# says what was left out.
MAX_TREES = 60                 # trees whose course is shown, evenly spaced over the run
MAX_STEPS = 200                # actions per shown tree, evenly spaced, the last one included
MAX_STATE_NUMBERS = 300_000    # numbers in the component states of those actions
MAX_TREE_ERRORS = 2_000        # trees in the error-per-tree scatter
MAX_GRID_CHARS = 12_000_000    # JSON text of the combined grids read (about half of it is embedded)
MAX_WEIGHT_STAGES = 20         # stages whose weight is followed across projections
MAX_PROJECTIONS = 100          # projections in each of those courses


def _spaced(n: int, k: int | None) -> np.ndarray:
    """At most k evenly spaced indices of range(n), the first and the last included."""
    if k is None or n <= k:
        return np.arange(n)
    return np.unique(np.linspace(0, n - 1, max(k, 2)).round().astype(np.int64))


def _cap(limit: int, all_trees: bool) -> int | None:
    return None if all_trees else limit


def _grid_epochs(db, run: int, all_trees: bool) -> tuple[list[int], int]:
    """The epochs whose combined grid is embedded: all if they fit MAX_GRID_CHARS,
    else as many evenly spaced ones as fit; and the number of grids in the run."""
    db._check_kinds("combined_grids", ["epoch", "grid_json"], "run_id = ?", (run,))
    _, rows = db._query("SELECT epoch, length(grid_json) FROM combined_grids WHERE run_id = ? ORDER BY epoch",
                        (run,))
    epochs = [e for e, _ in rows]
    sizes = np.array([n or 0 for _, n in rows], dtype=np.int64)
    if all_trees or sizes.sum() <= MAX_GRID_CHARS:
        return epochs, len(epochs)
    k = max(1, int(len(epochs) * MAX_GRID_CHARS / sizes.sum()))
    while True:
        pick = _spaced(len(epochs), k)
        if k == 1 or sizes[pick].sum() <= MAX_GRID_CHARS:
            return [epochs[i] for i in pick], len(epochs)
        k = max(1, int(k * 0.9))


def collect(db, run: int | None = None, feature_names=None, *, all_trees: bool = False,
            full_paths: bool = False) -> dict:
    """The data the report shows, as JSON-ready values.

    Every epoch and stage is shown; of the trees, at most MAX_TREES evenly
    spaced ones with at most MAX_STEPS evenly spaced actions each (``all_trees``
    embeds every tree and action, and every grid, however large)."""
    from ..rundb import KINDS, RunDatabaseError

    from ._overview import overview

    run = db.run_id(run)
    info = db.run_info(run)
    p = info["n_cols"]
    n_rows = info["n_rows"]
    record = db.estimator_fit(run)
    names = None
    if feature_names is not None:
        names = [str(n) for n in feature_names]
        if len(names) != p:
            raise ValueError(f"{len(names)} feature names given for the run's {p} features")
    elif record is not None:
        names = record["feature_names"]  # the data's own names, as the estimator saw them

    # Each column of the run's actions is checked once, in one pass, for all the reads below.
    db._check_kinds("events", KINDS["events"], "run_id = ?", (run,))
    ep = db.epochs(run)
    epoch_list = [int(v) for v in ep["epoch"]]
    omitted = {}

    grid_epochs, n_grids = _grid_epochs(db, run, all_trees)
    grids = db.combined_grids(run, epochs=grid_epochs)
    for e, g in zip(grids["epoch"], grids["grid"]):
        if len(g["splits"]) != p:
            raise RunDatabaseError(f"{db.path}: combined_grids.grid_json of run {run}, epoch {e} has "
                                   f"{len(g['splits'])} features but runs.n_cols is {p}")
    if len(grids) < n_grids:
        omitted["grids"] = {"shown": len(grids), "total": n_grids}

    # Display range of each feature that has splits: every split value the run
    # recorded (read once with the keys of the run's actions), and those of the grids shown, padded. Every
    # feature the run's actions name must be one of its features.
    lows, highs = {}, {}
    ev = db._event_keys(run)
    if len(ev["col"]) and int(ev["col"].max()) >= p:
        k = int(np.argmax(ev["col"]))
        raise RunDatabaseError(f"{db.path}: events.col of row {int(ev['id'][k])} is {int(ev['col'][k])}, but the run "
                               f"has {p} features (runs.n_cols)")
    finite = np.isfinite(ev["split_value"])
    cols, values = ev["col"][finite], ev["split_value"][finite]
    if len(cols):
        order = np.argsort(cols, kind="stable")
        cols, values = cols[order], values[order]
        starts = np.flatnonzero(np.r_[True, cols[1:] != cols[:-1]])
        for j, lo, hi in zip(cols[starts], np.minimum.reduceat(values, starts), np.maximum.reduceat(values, starts)):
            lows[int(j)], highs[int(j)] = float(lo), float(hi)
    for g in grids["grid"]:
        for j, s in enumerate(g["splits"]):
            s = s[np.isfinite(s)]
            if s.size:
                lows[j] = min(lows.get(j, math.inf), float(s.min()))
                highs[j] = max(highs.get(j, -math.inf), float(s.max()))
    ranges = {}
    for j in sorted(lows):
        lo, hi = lows[j], highs[j]
        pad = 0.08 * (hi - lo) if hi > lo else 1.0
        ranges[str(j)] = [lo - pad, hi + pad]

    grid_list = []
    for e, g in zip(grids["epoch"], grids["grid"]):
        features = [_state(g["backbone"][j], g["tilt"][j], g["splits"][j]) for j in range(len(g["splits"]))]
        if g["missing_counts"] is not None:
            # A fit with missing values: each feature's missing cell, drawn beside its steps.
            for j, f in enumerate(features):
                f["missing"] = {"count": _num(g["missing_counts"][j]), "backbone": _num(g["missing_backbone"][j]),
                                "tilt": _num(g["missing_tilt"][j])}
        grid_list.append({"epoch": int(e), "lambda_plus": _num(g["lambda_plus"]),
                          "lambda_minus": _num(g["lambda_minus"]), "features": features})

    trees = _trees(db, run, n_rows, all_trees, omitted)

    tree_err = db.tree_errors(run)
    pick = _spaced(len(tree_err), _cap(MAX_TREE_ERRORS, all_trees))
    if len(pick) < len(tree_err):
        omitted["tree_errors"] = {"shown": len(pick), "total": len(tree_err)}
        tree_err = tree_err.iloc[pick]

    if all_trees or len(epoch_list) <= MAX_WEIGHT_STAGES:
        scal = db.scalings(run)
    else:
        stages = [epoch_list[i] for i in _spaced(len(epoch_list), MAX_WEIGHT_STAGES)]
        projections = [epoch_list[i] for i in _spaced(len(epoch_list), MAX_PROJECTIONS)]
        scal = db.scalings(run, stages=stages, projections=projections)
        omitted["weights"] = {"stages": len(stages), "projections": len(projections), "total": len(epoch_list)}

    exponents = [] if record is None else record["feature_exponents"]
    if any(exponents):
        _in_user_units(ranges, grid_list, trees, exponents)
    categories = None if record is None else record.get("categories")
    for j, levels in enumerate(categories or []):
        if levels is not None:
            # A categorical feature's axis holds its codes, one per level, each shown by its level's name.
            ranges[str(j)] = [-0.5, max(len(levels), 1) - 0.5]

    # Hyperparameters are shown as text where JSON has no number for them (an infinite clamp).
    params = {k: (str(v) if isinstance(v, float) and not math.isfinite(v) else _plain(v))
              for k, v in info.items() if k != "params"}
    if not full_paths and isinstance(params.get("visualdb_path"), str):
        # The report is a file to share: it names the database, not where it was on this machine.
        params["visualdb_path"] = os.path.basename(params["visualdb_path"])
    return {
        "run": {k: params.pop(k) for k in ("id", "created_at", "label", "n_rows", "n_cols", "run_type", "notes")},
        "params": params,
        "path": os.path.abspath(db.path) if full_paths else os.path.basename(db.path),
        # Unnamed features are named x0, x1, ... by the page: the run's count is not embedded as a list.
        "feature_names": names,
        # Per feature its level names in code order (None for a numeric feature), or None.
        "categories": categories,
        "ranges": ranges,
        "epochs": {c: (_nums(ep[c]) if c != "epoch" else epoch_list)
                   for c in ("epoch", "error_before", "train_error", "stage_error", "test_error", "energy",
                             "scaling_plus", "scaling_minus", "n_trees")},
        "tree_errors": {"epoch": [int(v) for v in tree_err["epoch"]],
                        "tree_id": [int(v) for v in tree_err["tree_id"]],
                        "error": _nums(tree_err["error"]),
                        "variant": [str(v) for v in tree_err["variant"]]},
        "scalings": {"stage": [int(v) for v in scal["stage"]],
                     "optimization_epoch": [int(v) for v in scal["optimization_epoch"]],
                     "scaling_plus": _nums(scal["scaling_plus"])},
        "grids": grid_list,
        "trees": trees,
        "omitted": omitted,
        "overview": overview(db, run, record),
        # How the runs' units relate to the user's (the estimator fits a scaled problem).
        "fit": None if record is None else {
            "estimator": record.get("estimator"), "run_ids": record["run_ids"], "created_at": record["created_at"],
            "n_rows": record.get("n_rows") if type(record.get("n_rows")) is int else None,
            "target_scale": record["target_scale"],
            "feature_exponents": exponents},
    }


def _in_user_units(ranges: dict, grids: list, trees: list, exponents: list[int]) -> None:
    """The split values of the estimator's runs in the data's units, in place:
    its fit saw column j times 2**exponents[j] (exact both ways)."""
    def back(values, j):
        with np.errstate(over="ignore"):  # a hostile value out of range reads as missing
            return _nums(np.ldexp(np.array(values, dtype=float), -exponents[j]))

    for key, r in ranges.items():
        ranges[key] = back(r, int(key))
    for g in grids:
        for j, f in enumerate(g["features"]):
            f["splits"] = back(f["splits"], j)
    for t in trees:
        ev = t["events"]
        with np.errstate(over="ignore"):
            ev["split_value"] = _nums(np.ldexp(np.array(ev["split_value"], dtype=float),
                                               -np.array([exponents[c] for c in ev["col"]], dtype=np.int64)))
        done = set()
        for name, sid in t["refs"].items():
            if sid not in done:
                done.add(sid)
                t["states"][sid]["splits"] = back(t["states"][sid]["splits"], int(name.split(":")[1]))


def _groups(frame, columns) -> dict:
    """Row ranges of a frame sorted by `columns`: {key tuple: (start, stop)}."""
    n = len(frame)
    if n == 0:
        return {}
    cols = [frame[c].to_numpy(dtype=np.int64) for c in columns]
    change = np.zeros(n, dtype=bool)
    change[0] = True
    for c in cols:
        change[1:] |= c[1:] != c[:-1]
    starts = np.flatnonzero(change)
    stops = np.append(starts[1:], n)
    return {tuple(int(c[a]) for c in cols): (int(a), int(b)) for a, b in zip(starts, stops)}


def _absent(v) -> bool:
    import pandas as pd

    return v is None or bool(pd.isna(v))


def _counts(values) -> list:
    return [None if _absent(v) else int(v) for v in values]


def _trees(db, run: int, n_rows: int, all_trees: bool, omitted: dict) -> list[dict]:
    """The course of the shown trees: their shown actions and, for each, the changed
    feature's component after the action's iteration and after the one before."""
    sizes = db.tree_sizes(run)
    pick = _spaced(len(sizes), _cap(MAX_TREES, all_trees))
    chosen = [(int(sizes["epoch"].iloc[i]), int(sizes["tree_id"].iloc[i])) for i in pick]
    if len(chosen) < len(sizes):
        omitted["trees"] = {"shown": len(chosen), "total": len(sizes)}
    if not chosen:
        return []
    every = len(chosen) == len(sizes)
    events = db.splits(run, trees=None if every else chosen)
    ev_rows = _groups(events, ["epoch", "tree_id"])
    ev_iter = events["iter_no"].to_numpy(dtype=np.int64)
    ev_col = events["col"].to_numpy(dtype=np.int64)

    # The states each tree holds, per feature in iteration order (no blobs read yet): the
    # state at iteration i is the latest one at or before i, found by bisection, so the
    # lookup is bounded by the rows the file holds, whatever its iteration numbers.
    keys = _all_state_keys(db, run) if every else db.state_keys(run, trees=chosen)
    st_rows = _groups(keys, ["epoch", "tree_id", "col"])
    st_iter = keys["iter_no"].to_numpy(dtype=np.int64)
    st_id = keys["state_id"].to_numpy(dtype=np.int64)
    st_size = 3 * np.maximum(keys["intervals_count"].to_numpy(dtype=np.int64), 1)

    def plan(step_cap):
        """Per tree: the shown action rows and the state wanted before and after each."""
        out, total, seen = [], 0, set()
        for e, t in chosen:
            a, b = ev_rows.get((e, t), (0, 0))
            pos = a + _spaced(b - a, step_cap)
            refs = {}
            for i in pos:
                it, col = int(ev_iter[i]), int(ev_col[i])
                found = st_rows.get((e, t, col))
                if found is None:
                    continue
                lo, hi = found
                for at in (it - 1, it):
                    name = f"{at}:{col}"
                    if name in refs:
                        continue
                    k = lo + int(np.searchsorted(st_iter[lo:hi], at, side="right")) - 1
                    if k >= lo:
                        refs[name] = k
                        if k not in seen:
                            seen.add(k)
                            total += int(st_size[k])
            out.append(((e, t), a, b, pos, refs))
        return out, total

    step_cap = _cap(MAX_STEPS, all_trees)
    planned, total = plan(step_cap)
    while step_cap is not None and total > MAX_STATE_NUMBERS and step_cap > 2:
        step_cap = max(2, int(step_cap * MAX_STATE_NUMBERS / total * 0.95))
        planned, total = plan(step_cap)
    # Past the budget even at two actions a tree (a file of enormous components), states are left out.
    wanted, budget, dropped = set(), MAX_STATE_NUMBERS, 0
    for *_, refs in planned:
        for k in refs.values():
            if k in wanted:
                continue
            if all_trees or st_size[k] <= budget:
                wanted.add(k)
                budget -= int(st_size[k])
            else:
                dropped += 1
    states = {}
    for row in db.states_by_id(run, [int(st_id[k]) for k in wanted]).itertuples(index=False):
        states[int(row.state_id)] = st = _state(row.backbone, row.tilt, row.upper[:-1])
        if not _absent(row.missing_count):
            # A fit with missing values: the feature's missing cell, drawn beside its steps.
            st["missing"] = {"count": int(row.missing_count), "backbone": _num(row.missing_backbone),
                             "tilt": _num(row.missing_tilt)}

    shown_steps = sum(len(pos) for *_, pos, _ in planned)
    all_steps = sum(b - a for _, a, b, _, _ in planned)
    if shown_steps < all_steps:
        omitted["steps"] = {"max_per_tree": step_cap, "shown": shown_steps, "total": all_steps}
    if dropped:
        omitted["states"] = dropped

    # The database holds sums of squares; the report shows means throughout.
    scale = 1.0 / n_rows if n_rows else 1.0
    cols = {c: events[c].to_numpy(dtype=float, na_value=np.nan) for c in ("split_value", "gain", "err_before",
                                                                          "err_after")}
    trees = []
    for (e, t), a, b, pos, refs in planned:
        if b == a:
            continue
        tree_states, ref_ids = {}, {}
        for name, k in refs.items():
            sid = int(st_id[k])
            if sid in states:
                ref_ids[name] = str(sid)
                tree_states[str(sid)] = states[sid]
        ev = events.iloc[pos]
        trees.append({
            "epoch": e, "tree_id": t, "n_actions": b - a,
            "events": {
                "step": [int(i - a) + 1 for i in pos],
                "iter_no": [int(v) for v in ev_iter[pos]],
                "action": [str(v) for v in ev["action"]],
                "col": [int(v) for v in ev_col[pos]],
                "split_value": _nums(cols["split_value"][pos]),
                "gain": _nums(cols["gain"][pos] * scale),
                "err_before": _nums(cols["err_before"][pos] * scale),
                "err_after": _nums(cols["err_after"][pos] * scale),
                "n_cells_after": [int(v) for v in ev["n_cells_after"]],
                "left_count": _counts(ev["left_count"]),
                "right_count": _counts(ev["right_count"]),
            },
            "refs": ref_ids,
            "states": tree_states,
        })
    return trees


def _all_state_keys(db, run: int):
    """state_keys of every tree of the run, in one pass (no list of trees to match)."""
    db._check_kinds("component_states", ["epoch", "tree_id", "iter_no", "col", "intervals_count"],
                    "run_id = ?", (run,))
    return db._frame("SELECT rowid AS state_id, epoch, tree_id, col, iter_no, intervals_count FROM component_states "
                     "WHERE run_id = ? ORDER BY epoch, tree_id, col, iter_no", (run,))


def build_report(path: str | os.PathLike, run: int | None = None, *, feature_names=None, all_trees: bool = False,
                 full_paths: bool = False) -> str:
    """The report of `run` (default: the latest run) of the run database at `path`, as HTML text.

    Of the trees it shows an evenly spaced sample and, of each, an evenly spaced
    sample of its actions, and says what it left out; ``all_trees`` embeds every
    tree, action and grid (the file then grows with the run). The run database
    is named by its base name, also in the hyperparameters, unless ``full_paths``."""
    from ..rundb import RunDatabase

    with RunDatabase(path) as db:
        data = collect(db, run, feature_names, all_trees=all_trees, full_paths=full_paths)
    # No "<" at all inside the script element: "</script" would end it and "<!--<script" keep it
    # open past its end tag (feature names and file names are the caller's text).
    payload = json.dumps(data, separators=(",", ":"), allow_nan=False).replace("<", "\\u003c")
    title = f"ORV run {data['run']['id']} — {data['path']}"
    parts = {"TITLE": html.escape(title), "CSS": _asset("report.css"), "PLOTLY": _plotly_js(), "DATA": payload,
             "JS": _asset("report.js")}
    # One pass over the template, so no inserted text is itself searched for placeholders.
    return re.sub(r"\{\{(TITLE|CSS|PLOTLY|DATA|JS)\}\}", lambda m: parts[m.group(1)], _asset("report.html"))


def _check_not_the_database(path, out: Path) -> None:
    """Refuses an output that is the run database itself (or one of its SQLite
    companion files), by any name: replacing it would destroy the recording."""
    src = os.path.realpath(path)
    try:
        same = os.path.samefile(path, out)
    except OSError:  # no output yet (or no input: opening it reports that)
        same = False
    real = os.path.realpath(out)
    if same or real == src or real in (src + "-wal", src + "-shm", src + "-journal"):
        raise ValueError(f"{out}: the output is the run database {path} itself (or its SQLite companion file); "
                         "write the report to another file")


def write_report(path: str | os.PathLike, output: str | os.PathLike, run: int | None = None, *,
                 feature_names=None, all_trees: bool = False, full_paths: bool = False) -> Path:
    """Writes the report of `run` of the run database at `path` to `output`; returns its path.

    The output is replaced as a whole (a reader never sees half a report): the
    text goes to a new temporary file of a unique name beside the target,
    created exclusively (never through a link someone placed there), synced to
    disk and renamed over the target. A link at `output` itself is followed, as
    by open(); the file it names is replaced. The run database is refused as the
    output. For `feature_names`, `all_trees` and `full_paths` see build_report."""
    out = Path(output)
    _check_not_the_database(path, out)
    target = os.path.realpath(out)
    if os.path.isdir(target):
        raise IsADirectoryError(errno.EISDIR, "Is a directory", str(out))
    text = build_report(path, run, feature_names=feature_names, all_trees=all_trees, full_paths=full_paths)
    _replace(out, target, text.encode("utf-8"))
    return out


def _replace(out: Path, target: str, data: bytes) -> None:
    try:
        st = os.stat(target)
    except FileNotFoundError:
        st = None
    except OSError as exc:
        raise type(exc)(exc.errno, exc.strerror, str(out)) from exc
    if st is not None:
        if stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(errno.EISDIR, "Is a directory", str(out))
        if not stat.S_ISREG(st.st_mode):
            raise OSError(errno.EINVAL, "Not a regular file (a report replaces only a regular file)", str(out))
        if not os.access(target, os.W_OK):
            # Replacing by rename would bypass the file's own protection.
            raise PermissionError(errno.EACCES, "Permission denied", str(out))
    folder, base = os.path.split(target)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0)
    tmp = fd = None
    try:
        for _ in range(100):
            name = os.path.join(folder, f".{base}.{secrets.token_hex(8)}.tmp")
            try:
                fd = os.open(name, flags, 0o666)  # 0666 & ~umask, as open() gives a new file
            except FileExistsError:
                continue
            tmp = name
            break
        else:
            raise FileExistsError(errno.EEXIST, "No unused temporary name beside the output", str(out))
        if st is not None:
            os.fchmod(fd, stat.S_IMODE(st.st_mode))  # a replaced report keeps its permission bits
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)  # on disk before the rename makes it the report
        os.close(fd)
        fd = None
        os.replace(tmp, target)
        tmp = None
    except BaseException as exc:
        if fd is not None:
            os.close(fd)
        if tmp is not None:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
        if isinstance(exc, OSError) and exc.filename != str(out):
            # Name the file the caller asked for, not the temporary one.
            raise type(exc)(exc.errno, exc.strerror, str(out)) from exc
        raise
    with contextlib.suppress(OSError):
        dfd = os.open(folder or ".", os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
        try:
            os.fsync(dfd)  # persist the rename itself; some file systems refuse, and the file is in place
        finally:
            os.close(dfd)
