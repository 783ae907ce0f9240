"""Self-contained HTML report of one run of a run database.

``python -m orv_py.report RUN_DB [--run ID] -o report.html`` writes one HTML
file that needs no network to be viewed: the plotting library, the styles and
the run's data are inlined. It shows the hyperparameters, the training error per
epoch, the stage weights, each epoch's combined grid of every feature as step
functions (with a control to scrub through the epochs) and the course of each
tree's fit: its error against the actions, the splits in the order they were
made and the component they changed, with controls to step or scrub through
them.

What is embedded is kept small whatever the size of the fit: the report holds
no per-row data (the run database's f+ and f- of every training row are left
out) and, of the component states, only the changed feature's state after each
action and after the iteration before it.

Requires pandas and plotly (``pip install "orv-py[report]"``).
"""

from __future__ import annotations

import errno
import html
import json
import math
import os
import re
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


def _plain(v):
    if isinstance(v, (np.integer,)):
        return int(v)
    if isinstance(v, (float, np.floating)):
        return _num(v)
    if v is None or isinstance(v, (bool, int, str)):
        return v
    return str(v)


def _state(backbone, tilt, splits) -> dict:
    b, d = np.asarray(backbone, dtype=float), np.asarray(tilt, dtype=float)
    return {"splits": _nums(splits), "backbone": _nums(b), "tilt": _nums(d), "values": _nums(b * np.cosh(d))}


def collect(db, run: int | None = None, feature_names=None) -> dict:
    """The data the report shows, as JSON-ready values."""
    run = db.run_id(run)
    info = db.run_info(run)
    p = int(info["n_cols"])
    n_rows = int(info["n_rows"])
    names = [str(n) for n in feature_names] if feature_names is not None else [f"x{j}" for j in range(p)]
    if len(names) != p:
        raise ValueError(f"{len(names)} feature names given for the run's {p} features")

    ep = db.epochs(run)
    trees_err = db.tree_errors(run)
    scal = db.scalings(run)
    grids = db.combined_grids(run)
    events = db.splits(run)
    states = db.component_states(run, around_actions=True)

    # Display range of each feature: every split value the run recorded, padded.
    seen = [[] for _ in range(p)]
    for g in grids["grid"]:
        for j in range(min(p, len(g["splits"]))):
            seen[j].append(g["splits"][j])
    for j, v in zip(events["col"], events["split_value"]):
        if 0 <= j < p and v is not None and math.isfinite(v):
            seen[j].append(np.array([v]))
    ranges = []
    for j in range(p):
        s = np.concatenate(seen[j]) if seen[j] else np.empty(0)
        s = s[np.isfinite(s)]
        lo, hi = (float(s.min()), float(s.max())) if s.size else (-1.0, 1.0)
        pad = 0.08 * (hi - lo) if hi > lo else 1.0
        ranges.append([lo - pad, hi + pad])

    grid_list = []
    for e, g in zip(grids["epoch"], grids["grid"]):
        grid_list.append({"epoch": int(e), "lambda_plus": _num(g["lambda_plus"]),
                          "lambda_minus": _num(g["lambda_minus"]),
                          "features": [_state(g["backbone"][j], g["tilt"][j], g["splits"][j])
                                       for j in range(len(g["splits"]))]})

    # Per tree: its actions and, for each, the changed feature's component before and after.
    state_index = {}
    for row in states.itertuples(index=False):
        state_index[(row.epoch, row.tree_id, row.iter_no, row.col)] = row
    trees = []
    for (e, t), ev in events.groupby(["epoch", "tree_id"], sort=True):
        wanted = {}
        for it, col in zip(ev["iter_no"], ev["col"]):
            for i in (it - 1, it):
                # The latest snapshot at or before iteration i holds the state then.
                for k in range(i, -1, -1):
                    row = state_index.get((e, t, k, col))
                    if row is not None:
                        wanted[f"{i}:{col}"] = _state(row.backbone, row.tilt, row.upper[:-1])
                        break
        trees.append({
            "epoch": int(e), "tree_id": int(t),
            "events": {
                "iter_no": [int(v) for v in ev["iter_no"]],
                "action": [str(v) for v in ev["action"]],
                "col": [int(v) for v in ev["col"]],
                "split_value": _nums(ev["split_value"]),
                # The database holds sums of squares; the report shows means throughout.
                "gain": _nums(ev["gain"] / n_rows if n_rows else ev["gain"]),
                "err_before": _nums(ev["err_before"] / n_rows if n_rows else ev["err_before"]),
                "err_after": _nums(ev["err_after"] / n_rows if n_rows else ev["err_after"]),
                "n_cells_after": [int(v) for v in ev["n_cells_after"]],
                "left_count": [None if v is None or v != v else int(v) for v in ev["left_count"]],
                "right_count": [None if v is None or v != v else int(v) for v in ev["right_count"]],
            },
            "states": wanted,
        })

    # Hyperparameters are shown as text where JSON has no number for them (an infinite clamp).
    params = {k: (str(v) if isinstance(v, float) and not math.isfinite(v) else _plain(v))
              for k, v in info.items() if k != "params"}
    return {
        "run": {k: params.pop(k) for k in ("id", "created_at", "label", "n_rows", "n_cols", "run_type", "notes")},
        "params": params,
        "path": os.path.basename(db.path),
        "feature_names": names,
        "ranges": ranges,
        "epochs": {c: (_nums(ep[c]) if c != "epoch" else [int(v) for v in ep[c]])
                   for c in ("epoch", "error_before", "train_error", "stage_error", "test_error", "energy",
                             "scaling_plus", "scaling_minus", "n_trees")},
        "tree_errors": {"epoch": [int(v) for v in trees_err["epoch"]],
                        "tree_id": [int(v) for v in trees_err["tree_id"]],
                        "error": _nums(trees_err["error"]),
                        "variant": [str(v) for v in trees_err["variant"]]},
        "scalings": {"stage": [int(v) for v in scal["stage"]],
                     "optimization_epoch": [int(v) for v in scal["optimization_epoch"]],
                     "scaling_plus": _nums(scal["scaling_plus"])},
        "grids": grid_list,
        "trees": trees,
    }


def build_report(path: str | os.PathLike, run: int | None = None, *, feature_names=None) -> str:
    """The report of `run` (default: the latest run) of the run database at `path`, as HTML text."""
    from ..rundb import RunDatabase

    with RunDatabase(path) as db:
        data = collect(db, run, feature_names)
    # No "<" at all inside the script element: "</script" would end it and "<!--<script" keep it
    # open past its end tag (feature names and file names are the caller's text).
    payload = json.dumps(data, separators=(",", ":"), allow_nan=False).replace("<", "\\u003c")
    title = f"ORV run {data['run']['id']} — {data['path']}"
    parts = {"TITLE": html.escape(title), "CSS": _asset("report.css"), "PLOTLY": _plotly_js(), "DATA": payload,
             "JS": _asset("report.js")}
    # One pass over the template, so no inserted text is itself searched for placeholders.
    return re.sub(r"\{\{(TITLE|CSS|PLOTLY|DATA|JS)\}\}", lambda m: parts[m.group(1)], _asset("report.html"))


def write_report(path: str | os.PathLike, output: str | os.PathLike, run: int | None = None, *,
                 feature_names=None) -> Path:
    """Writes the report of `run` of the run database at `path` to `output`; returns its path."""
    text = build_report(path, run, feature_names=feature_names)
    out = Path(output)
    if out.is_dir():
        raise IsADirectoryError(errno.EISDIR, "Is a directory", str(out))
    tmp = out.with_name(out.name + ".tmp")
    try:
        tmp.write_text(text, encoding="utf-8")
        os.replace(tmp, out)  # a reader never sees half a report
    except OSError as exc:
        # Name the file the caller asked for, not the temporary one, and leave nothing behind.
        tmp.unlink(missing_ok=True)
        raise type(exc)(exc.errno, exc.strerror, str(out)) from exc
    return out
