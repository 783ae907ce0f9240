"""The run database that ORV.fit writes when `visualdb` names a file, read back
with sqlite3 and checked against the fitted model it describes."""

import json
import math
import re
import sqlite3
import struct
from types import SimpleNamespace

import numpy as np
import pytest

from conftest import interaction_data as make_data, run_python
from orv_py import ORV

# A small split_try makes some resplits win over the sampled splits.
EPOCHS, N_TREES, N_ITER, SPLIT_TRY, SEED = 3, 3, 4, 2, 11

TABLES = (
    "runs", "events", "residual_updates", "residual_update_blobs", "error_reduction_summaries",
    "combined_grids", "epoch_scalings", "component_states", "f_component_stats", "training_errors",
    "combination_choices", "combination_candidates",
)
RUN_TABLES = TABLES[1:]  # every table whose rows carry a run_id

RFC3339_UTC = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?Z")

FIT_LINE = "[orv::forest::fitter] [INFO] Fitting epoch 0"
FLUSH_WARNING = "[orv::forest::fitter] [WARN] Failed to flush events to database: "


def doubles(blob):
    assert len(blob) % 8 == 0
    return list(struct.unpack(f"<{len(blob) // 8}d", blob))


def unscaled_components(tensor, x):
    """lambda+ * prod b*e^d and lambda- * prod b*e^-d per row, from the tensor's own lists."""
    f_plus = np.full(len(x), tensor.lambda_plus)
    f_minus = np.full(len(x), tensor.lambda_minus)
    for j, (splits, b, d) in enumerate(zip(tensor.splits, tensor.backbone_values, tensor.tilt_values)):
        k = np.searchsorted(np.asarray(splits), x[:, j], side="right")
        b, d = np.asarray(b)[k], np.asarray(d)[k]
        f_plus *= b * np.exp(d)
        f_minus *= b * np.exp(-d)
    return f_plus, f_minus


def rows(con, sql, *args):
    cur = con.execute(sql, args)
    names = [c[0] for c in cur.description]
    return [dict(zip(names, r)) for r in cur.fetchall()]


def replay_splits(events, sorted_x, n):
    """Replays one tree's split events in iteration order; checks each event's
    positions against the grid it was applied to and returns the split positions
    per feature after every iteration."""
    positions = [[] for _ in sorted_x]
    after = {}
    for ev in events:
        col, a = ev["col"], ev["left_interval_idx"]
        grid = positions[col]
        lower = grid[a - 1] if a > 0 else 0
        if ev["action"] == "split":
            end = grid[a] if a < len(grid) else n
            k = lower + ev["left_count"]
            assert lower < k < end, ev
            assert ev["left_count"] + ev["right_count"] == end - lower, ev
            grid.insert(a, k)
        else:
            assert ev["action"] == "resplit", ev  # no strategy proposes merges
            k = grid[a]
            end = grid[a + 1] if a + 1 < len(grid) else n
            assert (ev["left_count"], ev["right_count"]) == (k - lower, end - k), ev
        assert ev["split_value"] == sorted_x[col][k], ev
        assert ev["n_cells_after"] == math.prod(len(g) + 1 for g in positions), ev
        after[ev["iter_no"]] = [list(g) for g in positions]
    return after


def open_db(path):
    return sqlite3.connect(path)


# Every check of the database holds for an unbinned fit and a binned one (16
# bins of 15 rows each: splits only at bin edges).
@pytest.fixture(scope="module", params=[None, 16], ids=["unbinned", "binned"])
def run(request, tmp_path_factory):
    x, y = make_data()
    max_bins = request.param
    path = str(tmp_path_factory.mktemp("rundb") / "run.db")
    model, result = ORV.fit(x, y, EPOCHS, n_trees=N_TREES, n_iter=N_ITER, split_try=SPLIT_TRY, seed=SEED,
                             verbosity=0, visualdb=path, max_bins=max_bins)
    con = open_db(path)
    stages = model.stage_predictors
    events = rows(con, "SELECT * FROM events ORDER BY epoch, tree_id, iter_no, id")
    sorted_x = [np.sort(x[:, j]) for j in range(x.shape[1])]
    replays = {}
    for e, stage in enumerate(stages):
        for t in range(N_TREES):
            tree_events = [ev for ev in events if (ev["epoch"], ev["tree_id"]) == (e, t)]
            replays[e, t] = replay_splits(tree_events, sorted_x, len(y))
    yield SimpleNamespace(x=x, y=y, model=model, result=result, stages=stages, path=path, con=con,
                          events=events, sorted_x=sorted_x, replays=replays, max_bins=max_bins)
    con.close()


def test_runs_row_registers_the_fit(run):
    (row,) = rows(run.con, "SELECT * FROM runs")
    assert RFC3339_UTC.fullmatch(row["created_at"]), row["created_at"]
    assert (row["id"], row["label"], row["n_rows"], row["n_cols"]) == (1, None, 240, 4)
    assert (row["epochs"], row["n_trees_per_epoch"], row["run_type"]) == (None, None, "single_grid_tensor")
    expected = {
        "epochs": EPOCHS,
        "decay": 1.0,
        "sp_params": {
            "n_trees": N_TREES,
            "tg_params": {
                "n_iter": N_ITER,
                "split_strategy_params": {"RandomSplit": {
                    "split_try": SPLIT_TRY, "colsample_bytree": 0.8, "min_interval_samples": 1,
                    "min_split_loss": 0.0, "complexity_penalty": 0.0}},
                "refinement_strategy_params": {
                    "kind": "L2", "alpha": 0.0, "tilt_tau": 0.01, "tilt_rho": 0.0,
                    "prior_sample_size": 0.0, "update_clamp": None},
                "max_bins": run.max_bins,
            },
            "similarity_threshold": 0.0,
            "aggregation_method": "Combined",
        },
        "seed": SEED,
        "log_level": "off",
        "visualdb_path": run.path,
    }
    # Text equality also pins key order, compactness and 1.0 rather than 1.
    assert row["params_json"] == json.dumps(expected, separators=(",", ":"))
    for table in RUN_TABLES:
        assert run.con.execute(f"SELECT COUNT(*) FROM {table} WHERE run_id != 1").fetchone() == (0,), table
    # The boosted fit records no residual updates and nothing writes the summaries.
    for table in ("residual_updates", "residual_update_blobs", "error_reduction_summaries"):
        assert run.con.execute(f"SELECT COUNT(*) FROM {table}").fetchone() == (0,), table


def test_recording_leaves_the_model_unchanged(run):
    model, result = ORV.fit(run.x, run.y, EPOCHS, n_trees=N_TREES, n_iter=N_ITER, split_try=SPLIT_TRY, seed=SEED,
                             verbosity=0, max_bins=run.max_bins)
    assert model.to_bytes() == run.model.to_bytes()
    assert np.array_equal(result.residuals, run.result.residuals)
    if run.max_bins:
        # Binned splits sit on bin edges, the rows of 15 sorted rows each.
        positions = {k for after in run.replays.values() for grids in after.values() for g in grids for k in g}
        assert positions and all(k % 15 == 0 for k in positions), sorted(positions)


def test_split_events_replay_to_the_fitted_trees(run):
    # All split events of one flush share one time stamp.
    (stamp,) = {ev["created_at"] for ev in run.events}
    assert RFC3339_UTC.fullmatch(stamp)
    assert {(ev["epoch"], ev["tree_id"]) for ev in run.events} == set(run.replays)
    for (e, t), after in run.replays.items():
        tree = run.stages[e].grid_tensors[t]
        events = [ev for ev in run.events if (ev["epoch"], ev["tree_id"]) == (e, t)]
        assert sum(ev["action"] == "split" for ev in events) == sum(len(s) for s in tree.splits)
        # One action per loop iteration, numbered from 0.
        assert [ev["iter_no"] for ev in events] == list(range(len(events)))
        final = after[len(events) - 1]
        for j, splits in enumerate(tree.splits):
            assert list(run.sorted_x[j][final[j]]) == splits, (e, t, j)
        for ev in events:
            assert ev["err_after"] == pytest.approx(ev["err_before"] - ev["gain"], rel=1e-12, abs=1e-12)
            assert math.isfinite(ev["update_a"]) and ev["update_a"] > 0
            assert math.isfinite(ev["update_b"]) and ev["update_b"] > 0
        for prev, nxt in zip(events, events[1:]):
            assert nxt["err_before"] == prev["err_after"]
    # The error of a tree's fit is a sum of squares; in epoch 0 the target is y itself.
    sum_y2 = float(np.sum(run.y ** 2))
    for t in range(N_TREES):
        first = next(ev for ev in run.events if (ev["epoch"], ev["tree_id"], ev["iter_no"]) == (0, t, 0))
        assert first["err_before"] == pytest.approx(sum_y2, rel=1e-12)


def test_component_states_follow_the_grid_and_end_at_the_tensor(run):
    p = run.x.shape[1]
    for (e, t), after in run.replays.items():
        tree = run.stages[e].grid_tensors[t]
        states = rows(run.con, "SELECT * FROM component_states WHERE epoch = ? AND tree_id = ? "
                      "ORDER BY iter_no, col", e, t)
        iters = sorted({s["iter_no"] for s in states})
        last_event = max(after)
        # The final snapshots carry the index of the last loop iteration entered.
        assert iters[-1] in (last_event, last_event + 1)
        assert set(iters) == set(after) | {iters[-1]}
        for s in states:
            assert RFC3339_UTC.fullmatch(s["created_at"])
            assert 0 <= s["col"] < p
            m = s["intervals_count"]
            backbone, tilt = doubles(s["backbone_data"]), doubles(s["tilt_data"])
            assert len(backbone) == len(tilt) == m
            assert all(math.isfinite(v) for v in backbone + tilt + [s["lambda_plus"], s["lambda_minus"]])
            final = s["iter_no"] == iters[-1]
            if s["iter_no"] in after:
                grid = after[s["iter_no"]][s["col"]]
                if not grid and not final:
                    assert (s["data"], m) == (b"", 1)
                    continue
                assert m == len(grid) + 1
                bounds = list(run.sorted_x[s["col"]][grid])
                data = doubles(s["data"])
                assert len(data) == 3 * m
                assert data[:m] == [-math.inf] + bounds and data[m:2 * m] == bounds + [math.inf]
                assert data[2 * m:] == pytest.approx([b * math.cosh(d) for b, d in zip(backbone, tilt)], rel=1e-12)
            if final:
                j = s["col"]
                data = doubles(s["data"])
                assert len(data) == 3 * m and m == len(tree.intervals[j])
                assert data[:m] == [lo for lo, _ in tree.intervals[j]]
                assert data[m:2 * m] == [hi for _, hi in tree.intervals[j]]
                assert data[2 * m:] == tree.mean_factor[j]
                assert (backbone, tilt) == (tree.backbone_values[j], tree.tilt_values[j])
                assert (s["lambda_plus"], s["lambda_minus"]) == (tree.lambda_plus, tree.lambda_minus)
        assert len(states) == p * len(iters)


def test_f_component_stats_pair_every_iteration(run):
    for (e, t), after in run.replays.items():
        stats = rows(run.con, "SELECT * FROM f_component_stats WHERE epoch = ? AND tree_id = ?", e, t)
        by_key = {(s["iter_no"], s["component"]): s for s in stats}
        assert len(by_key) == len(stats) == 2 * len(after)
        assert set(by_key) == {(i, c) for i in after for c in ("f_plus", "f_minus")}
        for s in stats:
            assert s["n_samples"] == len(run.y)
            order = [s[k] for k in ("min_val", "p25", "p50", "p75", "p95", "p99", "max_val")]
            # Interpolated percentiles between equal values may round by an ulp.
            assert all(a <= b * (1 + 1e-12) for a, b in zip(order, order[1:])) and order[0] >= 0.0
            assert s["min_val"] <= s["mean_val"] <= s["max_val"] and s["std_val"] >= 0.0
        # Identification moves scale between the lambdas and the factors but keeps
        # every sample's f+ and f-, so the last iteration describes the final tree.
        last = max(after)
        tree = run.stages[e].grid_tensors[t]
        for component, values in zip(("f_plus", "f_minus"), unscaled_components(tree, run.x)):
            s = by_key[last, component]
            expected = [values.min(), values.max(), values.mean(), values.std(),
                        *np.percentile(values, [25, 50, 75, 95, 99])]
            got = [s[k] for k in ("min_val", "max_val", "mean_val", "std_val", "p25", "p50", "p75", "p95", "p99")]
            assert got == pytest.approx(expected, rel=1e-9), (e, t, component)


def combined_components(run):
    rows_ = rows(run.con, "SELECT epoch, f_plus_json, f_minus_json FROM combined_grids ORDER BY epoch")
    return [(np.array(json.loads(r["f_plus_json"])), np.array(json.loads(r["f_minus_json"]))) for r in rows_]


def test_combined_grids_describe_each_stage(run):
    grids = rows(run.con, "SELECT * FROM combined_grids ORDER BY epoch")
    assert [g["epoch"] for g in grids] == list(range(EPOCHS))
    for g, stage in zip(grids, run.stages):
        tensor = stage.combined_grid_tensor
        doc = json.loads(g["grid_json"], object_pairs_hook=lambda pairs: pairs)
        keys = [k for k, _ in doc]
        assert keys == ["backbone_values", "grid_values", "intervals", "lambda_minus", "lambda_plus",
                        "splits", "tilt_values"]
        assert " " not in g["grid_json"]
        doc = dict(doc)
        assert doc["splits"] == tensor.splits
        assert doc["backbone_values"] == tensor.backbone_values
        assert doc["tilt_values"] == tensor.tilt_values
        assert doc["grid_values"] == tensor.grid_values
        assert (doc["lambda_plus"], doc["lambda_minus"]) == (tensor.lambda_plus, tensor.lambda_minus)
        assert doc["intervals"] == [[[None if math.isinf(v) else v for v in pair] for pair in feature]
                                    for feature in tensor.intervals]

        f_plus, f_minus = np.array(json.loads(g["f_plus_json"])), np.array(json.loads(g["f_minus_json"]))
        assert f_plus.shape == f_minus.shape == (len(run.y),)
        want_plus, want_minus = unscaled_components(tensor, run.x)
        np.testing.assert_allclose(f_plus, want_plus, rtol=1e-12)
        np.testing.assert_allclose(f_minus, want_minus, rtol=1e-12)
        assert g["energy"] == pytest.approx(np.mean(f_plus ** 2) + np.mean(f_minus ** 2), rel=1e-12)
        assert g["scaling"] == g["scaling_plus"]
    # Later projections overwrite earlier stages' weights, so only the last
    # epoch's snapshot still agrees with the returned model.
    last = run.stages[-1]
    assert (grids[-1]["scaling_plus"], grids[-1]["scaling_minus"]) == (last.scaling_plus, last.scaling_minus)
    # The stored components and the final weights reproduce the model's prediction.
    recon = sum(s.scaling_plus * fp - s.scaling_minus * fm for s, (fp, fm) in zip(run.stages, combined_components(run)))
    np.testing.assert_allclose(recon, run.model.predict(run.x), rtol=1e-9, atol=1e-9)


def test_epoch_scalings_report_every_projection(run):
    scalings = rows(run.con, "SELECT * FROM epoch_scalings ORDER BY optimization_epoch, epoch")
    assert [(s["optimization_epoch"], s["epoch"]) for s in scalings] == [
        (e, k) for e in range(EPOCHS) for k in range(e + 1)]
    last = [s["scaling"] for s in scalings if s["optimization_epoch"] == EPOCHS - 1]
    assert last == [stage.scaling_plus for stage in run.stages]
    grids = rows(run.con, "SELECT epoch, scaling_plus FROM combined_grids ORDER BY epoch")
    own = {s["epoch"]: s["scaling"] for s in scalings if s["epoch"] == s["optimization_epoch"]}
    assert [g["scaling_plus"] for g in grids] == [own[e] for e in range(EPOCHS)]


def test_combination_choice_per_epoch(run):
    choices = rows(run.con, "SELECT * FROM combination_choices ORDER BY epoch")
    assert [(c["epoch"], c["method"], c["best_index"]) for c in choices] == [
        (e, "BaggedTwoTensor", None) for e in range(EPOCHS)]
    for c in choices:
        # Without trimming every tree is a candidate with score 0.
        assert c["candidates_json"] == json.dumps(
            [{"score": 0.0, "tree_id": t} for t in range(N_TREES)], separators=(",", ":"))
        assert RFC3339_UTC.fullmatch(c["created_at"])
    candidates = run.con.execute(
        "SELECT epoch, tree_id, candidate_score, is_best FROM combination_candidates ORDER BY epoch, tree_id"
    ).fetchall()
    assert candidates == [(e, t, 0.0, 0) for e in range(EPOCHS) for t in range(N_TREES)]


def test_training_errors_match_trees_and_stages(run):
    errors = rows(run.con, "SELECT * FROM training_errors")
    assert {r["variant"] for r in errors} == {"train"}
    by_key = {(r["epoch"], r["tree_id"]): r["err"] for r in errors}
    assert len(by_key) == len(errors) == EPOCHS * (N_TREES + 1)
    # Each epoch fits its trees on the residual of the previous epoch's least-squares
    # projection of y onto all stages so far; rebuild it from the stored components.
    design = np.column_stack([c for fp, fm in combined_components(run) for c in (fp, -fm)])
    target = run.y
    for e, stage in enumerate(run.stages):
        for t, tree in enumerate(stage.grid_tensors):
            assert by_key[e, t] == pytest.approx(np.mean((target - tree.predict(run.x)) ** 2), rel=1e-6), (e, t)
        # The stage as the ensemble returns it carries the combined tensor's lambdas as
        # its scalings, on top of the lambdas already inside f+ and f-.
        tensor = stage.combined_grid_tensor
        f_plus, f_minus = unscaled_components(tensor, run.x)
        combined = tensor.lambda_plus * f_plus - tensor.lambda_minus * f_minus
        assert by_key[e, None] == pytest.approx(np.mean((target - combined) ** 2), rel=1e-6), e
        cols = design[:, : 2 * e + 2]
        target = run.y - cols @ np.linalg.lstsq(cols, run.y, rcond=None)[0]
    # The projections are ill-conditioned (f+ and f- nearly cancel), hence the loose tolerance.
    np.testing.assert_allclose(target, run.result.residuals, rtol=1e-6, atol=1e-6)


def test_two_fits_into_one_file_make_two_runs(tmp_path):
    x, y = make_data(n=120, p=3, seed=8)
    path = str(tmp_path / "two.db")
    for epochs in (1, 2):
        ORV.fit(x, y, epochs, n_trees=2, n_iter=3, seed=epochs, verbosity=0, visualdb=path)
    con = open_db(path)
    try:
        runs = con.execute("SELECT id, n_rows, n_cols, params_json FROM runs ORDER BY id").fetchall()
        assert [r[:3] for r in runs] == [(1, 120, 3), (2, 120, 3)]
        assert [json.loads(r[3])["epochs"] for r in runs] == [1, 2]
        for table in RUN_TABLES:
            ids = {r for (r,) in con.execute(f"SELECT DISTINCT run_id FROM {table}")}
            assert ids <= {1, 2}, table
        # Rows of each run describe that run's own fit.
        per_run = lambda sql: dict(con.execute(sql).fetchall())  # noqa: E731
        assert per_run("SELECT run_id, COUNT(*) FROM combined_grids GROUP BY run_id") == {1: 1, 2: 2}
        assert per_run("SELECT run_id, COUNT(*) FROM epoch_scalings GROUP BY run_id") == {1: 1, 2: 3}
        assert per_run("SELECT run_id, COUNT(*) FROM training_errors GROUP BY run_id") == {1: 3, 2: 6}
        assert per_run("SELECT run_id, MAX(epoch) FROM events GROUP BY run_id") == {1: 0, 2: 1}
        assert per_run("SELECT run_id, COUNT(DISTINCT epoch) FROM component_states GROUP BY run_id") == {1: 1, 2: 2}
    finally:
        con.close()


OLD_COMPONENT_STATES = (
    "CREATE TABLE component_states ( run_id INTEGER NOT NULL REFERENCES runs(id), epoch INTEGER NOT NULL, "
    "tree_id INTEGER NOT NULL, iter_no INTEGER NOT NULL, col INTEGER NOT NULL, data BLOB NOT NULL, "
    "intervals_count INTEGER NOT NULL, created_at TEXT NOT NULL, PRIMARY KEY (run_id, epoch, tree_id, iter_no, col) )"
)


def test_old_component_states_table_gains_the_new_columns(tmp_path):
    path = str(tmp_path / "old.db")
    con = open_db(path)
    con.execute(OLD_COMPONENT_STATES)
    con.execute("INSERT INTO component_states VALUES (7, 0, 0, 0, 0, x'', 1, '2020-01-01T00:00:00Z')")
    con.commit()
    con.close()
    x, y = make_data(n=100, p=3, seed=4)
    ORV.fit(x, y, 1, n_trees=2, n_iter=2, verbosity=0, visualdb=path)
    con = open_db(path)
    try:
        columns = [c[1] for c in con.execute("PRAGMA table_info(component_states)")]
        assert columns == ["run_id", "epoch", "tree_id", "iter_no", "col", "data", "intervals_count", "created_at",
                           "backbone_data", "tilt_data", "lambda_plus", "lambda_minus", "missing_count",
                           "missing_backbone", "missing_tilt"]
        old = con.execute("SELECT backbone_data, tilt_data, lambda_plus, lambda_minus FROM component_states "
                          "WHERE run_id = 7").fetchall()
        assert old == [(None, None, None, None)]
        new = con.execute("SELECT COUNT(*), COUNT(backbone_data), COUNT(tilt_data), COUNT(lambda_plus), "
                          "COUNT(lambda_minus) FROM component_states WHERE run_id = 1").fetchone()
        assert new[0] > 0 and len(set(new)) == 1
    finally:
        con.close()


FIT_CHILD = """
import numpy as np
from orv_py import ORV
rng = np.random.default_rng(3)
x = rng.normal(size=(80, 3))
y = x[:, 0] - x[:, 1] ** 2
try:
    model, result = ORV.fit(x, y, 2, n_trees=2, n_iter=2, verbosity=1, visualdb={path!r})
except OSError as exc:
    print("RAISED", type(exc).__name__, exc)
else:
    pred = model.predict(x)
    print("RETURNED", len(model.stage_predictors), bool(np.all(np.isfinite(pred))),
          bool(np.allclose(pred, result.y_hat)))
"""


@pytest.mark.parametrize("where", ["missing_dir", "directory"])
def test_unopenable_database_stops_the_fit_before_any_epoch(tmp_path, where):
    path = tmp_path / "no_such_dir" / "run.db" if where == "missing_dir" else tmp_path
    child = run_python(FIT_CHILD.format(path=str(path)))
    assert child.returncode == 0, child.stderr[-3000:]
    lines = child.stdout.splitlines()
    error = "FileNotFoundError" if where == "missing_dir" else "IsADirectoryError"
    assert lines[-1].startswith(f"RAISED {error} Failed to open sqlite database for logging: "), lines[-1]
    assert FIT_LINE not in lines
    assert not (tmp_path / "no_such_dir").exists()


def conflicting_events_table(path):
    con = open_db(path)
    # A table of that name from some other tool: the schema step keeps it, the flush cannot insert into it.
    con.execute("CREATE TABLE events (id INTEGER PRIMARY KEY, run_id INTEGER, iter_no INTEGER, action TEXT, col INTEGER)")
    con.commit()
    con.close()


def trigger_on_last_group(path):
    x, y = make_data(n=80, p=3, seed=9)
    ORV.fit(x, y, 1, n_trees=2, n_iter=2, verbosity=0, visualdb=path)
    con = open_db(path)
    # training_errors is written last, so every earlier group of the flush is already inserted when it fails.
    con.execute("CREATE TRIGGER refuse BEFORE INSERT ON training_errors BEGIN SELECT RAISE(ABORT, 'refused'); END")
    con.commit()
    con.close()


@pytest.mark.parametrize("prepare", [conflicting_events_table, trigger_on_last_group])
def test_failed_flush_warns_returns_the_model_and_writes_no_event(tmp_path, prepare):
    path = str(tmp_path / "run.db")
    prepare(path)
    con = open_db(path)
    before = {t: con.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0] for t in RUN_TABLES
              if con.execute("SELECT 1 FROM sqlite_master WHERE name = ?", (t,)).fetchone()}
    con.close()

    child = run_python(FIT_CHILD.format(path=path))
    assert child.returncode == 0, child.stderr[-3000:]
    lines = child.stdout.splitlines()
    assert lines[-1] == "RETURNED 2 True True", lines[-1]
    warnings = [line for line in lines if line.startswith(FLUSH_WARNING)]
    assert len(warnings) == 1 and len(warnings[0]) > len(FLUSH_WARNING), lines[-5:]
    if prepare is trigger_on_last_group:
        assert warnings[0].endswith("refused")
    assert "[orv::forest::fitter] [INFO] Successfully saved split events to database" not in lines

    con = open_db(path)
    try:
        new_run = con.execute("SELECT MAX(id) FROM runs").fetchone()[0]
        assert new_run == (2 if prepare is trigger_on_last_group else 1)
        for table in RUN_TABLES:
            count, mine = con.execute(f"SELECT COUNT(*), COUNT(CASE WHEN run_id = ? THEN 1 END) FROM {table}",
                                      (new_run,)).fetchone()
            assert mine == 0, table
            assert count == before.get(table, 0), table
    finally:
        con.close()


def test_without_visualdb_no_file_is_created(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    x, y = make_data(n=60, p=3, seed=1)
    ORV.fit(x, y, 1, n_trees=2, n_iter=2, verbosity=0)
    assert list(tmp_path.iterdir()) == []
