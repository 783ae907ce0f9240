"""orv_py.rundb against the run database of small fits whose models are known,
and against hostile files."""

import hashlib
import os
import shutil
import sqlite3

import numpy as np
import pytest

from orv_py import ORV
from orv_py.rundb import RunDatabase, RunDatabaseError

EPOCHS, N_TREES, N_ITER, SEED = 3, 3, 4, 7


def make_data(n=200, p=3, seed=4):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    return x, np.sin(x[:, 0]) + x[:, 1] * x[:, 2]


def fit(x, y, epochs=EPOCHS, **kw):
    return ORV.fit(x, y, epochs, n_trees=N_TREES, n_iter=N_ITER, seed=SEED, verbosity=0, **kw)


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    x, y = make_data()
    path = tmp_path_factory.mktemp("rundb") / "run.db"
    fit(x[:50], y[:50], 1, split_strategy="top_k", visualdb=str(path))  # run 1: a different, smaller fit
    model, result = fit(x, y, visualdb=str(path))  # run 2
    return x, y, model, result, path


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def test_runs_and_hyperparameters(run):
    x, _, _, _, path = run
    with RunDatabase(path) as db:
        runs = db.runs()
        assert list(runs["id"]) == [1, 2] and list(runs["n_rows"]) == [50, len(x)]
        last = db.run_info()
        assert last["id"] == 2 and last["n_cols"] == x.shape[1]
        assert (last["epochs"], last["n_trees"], last["n_iter"], last["seed"]) == (EPOCHS, N_TREES, N_ITER, SEED)
        assert (last["split_strategy"], last["split_try"], last["refinement_kind"]) == ("RandomSplit", 10, "L2")
        assert last["update_clamp"] == np.inf and last["max_bins"] is None
        assert last["params"]["sp_params"]["tg_params"]["n_iter"] == N_ITER
        assert db.params(1)["epochs"] == 1
        # Each run's info holds its own fields only, integers as integers.
        first = db.run_info(1)
        assert first["split_strategy"] == "TopKSplits" and type(first["top_k"]) is int and "split_try" not in first
        assert "top_k" not in last and type(last["split_try"]) is int


def test_epochs_errors_and_weights_match_the_fit(run):
    x, y, model, result, path = run
    stages = model.stage_predictors
    with RunDatabase(path) as db:
        ep = db.epochs()
        assert list(ep["epoch"]) == list(range(EPOCHS)) and list(ep["n_trees"]) == [N_TREES] * EPOCHS
        # The model's training MSE entering each epoch, and after it (unknown after the last).
        errs = [float(np.mean(y ** 2))] + [fit(x, y, e)[1].err for e in range(1, EPOCHS)]
        np.testing.assert_allclose(ep["error_before"], errs, rtol=1e-12)
        np.testing.assert_allclose(ep["train_error"][:-1], errs[1:], rtol=1e-12)
        assert np.isnan(ep["train_error"].iloc[-1]) and ep["test_error"].isna().all()
        assert ep["scaling_minus"].iloc[-1] == stages[-1].scaling_minus
        assert ep["stage_error"].notna().all()
        # Every epoch re-projects all stages; the last projection holds the model's weights.
        sc = db.scalings()
        assert len(sc) == EPOCHS * (EPOCHS + 1) // 2
        final = sc[sc["optimization_epoch"] == EPOCHS - 1].sort_values("stage")
        assert list(final["scaling_plus"]) == [s.scaling_plus for s in stages]
        te = db.tree_errors()
        assert len(te) == EPOCHS * N_TREES and (te["variant"] == "train").all()
        for e, grid in zip(db.combined_grids()["epoch"], db.combined_grids()["grid"]):
            tensor = stages[e].combined_grid_tensor
            assert (grid["lambda_plus"], grid["lambda_minus"]) == (tensor.lambda_plus, tensor.lambda_minus)
            for j in range(x.shape[1]):
                assert list(grid["splits"][j]) == tensor.splits[j]
                assert list(grid["backbone"][j]) == tensor.backbone_values[j]
                assert list(grid["tilt"][j]) == tensor.tilt_values[j]
                assert list(zip(grid["lower"][j], grid["upper"][j])) == tensor.intervals[j]
                assert grid["missing_counts"] is None  # a fit without missing values
                np.testing.assert_allclose(grid["grid_values"][j], tensor.grid_values[j], rtol=1e-15)
        comps = db.combined_grids(components=True)
        tensor = stages[0].combined_grid_tensor
        f_plus = np.full(len(x), tensor.lambda_plus)
        for j in range(x.shape[1]):
            k = np.searchsorted(tensor.splits[j], x[:, j], side="right")
            f_plus *= np.asarray(tensor.backbone_values[j])[k] * np.exp(np.asarray(tensor.tilt_values[j])[k])
        np.testing.assert_allclose(comps["f_plus"][0], f_plus, rtol=1e-12)
        choices = db.combination_choices()
        assert list(choices["epoch"]) == list(range(EPOCHS))
        assert [t for t, _ in choices["candidates"][0]] == list(range(N_TREES))


def test_splits_and_component_states_rebuild_each_tree(run):
    x, _, model, _, path = run
    with RunDatabase(path) as db:
        all_splits = db.splits()
        assert set(zip(all_splits["epoch"], all_splits["tree_id"])) == {
            (e, t) for e in range(EPOCHS) for t in range(N_TREES)}
        for e, stage in enumerate(model.stage_predictors):
            for t, tree in enumerate(stage.grid_tensors):
                ev = db.splits(epoch=e, tree_id=t)
                assert list(ev["iter_no"]) == sorted(ev["iter_no"])
                # The split values of the tree's split actions are the tree's splits.
                for j in range(x.shape[1]):
                    made = ev[(ev["col"] == j) & (ev["action"] == "split")]["split_value"]
                    assert set(tree.splits[j]) <= set(made)
                np.testing.assert_allclose(ev["err_after"], ev["err_before"] - ev["gain"], rtol=1e-12, atol=1e-12)
                states = db.component_states(epoch=e, tree_id=t)
                last = states[states["iter_no"] == states["iter_no"].max()].sort_values("col")
                for j, row in zip(range(x.shape[1]), last.itertuples()):
                    assert list(row.backbone) == tree.backbone_values[j]
                    assert list(row.tilt) == tree.tilt_values[j]
                    assert list(zip(row.lower, row.upper)) == tree.intervals[j]
                    np.testing.assert_allclose(row.values, tree.grid_values[j], rtol=1e-15)
                    assert (row.lambda_plus, row.lambda_minus) == (tree.lambda_plus, tree.lambda_minus)
        every = db.component_states()
        keys = set(zip(every["epoch"], every["tree_id"], every["iter_no"], every["col"]))
        wanted = {(e, t, i + d, c) for e, t, i, c in zip(all_splits["epoch"], all_splits["tree_id"],
                                                         all_splits["iter_no"], all_splits["col"]) for d in (-1, 0)}
        near = db.component_states(around_actions=True)
        assert set(zip(near["epoch"], near["tree_id"], near["iter_no"], near["col"])) == wanted & keys
        assert every["missing_count"].isna().all() and every["missing_backbone"].isna().all()  # no missing cells
        one = db.component_states(epoch=0, tree_id=0, col=1)
        assert set(one["col"]) == {1} and len(one) == one["iter_no"].nunique()
        stats = db.component_stats(epoch=0, tree_id=0)
        assert set(stats["component"]) == {"f_plus", "f_minus"} and (stats["n_samples"] == len(x)).all()


def test_reading_never_writes_the_file(run, tmp_path):
    path = tmp_path / "copy.db"
    shutil.copy(run[4], path)
    before, mtime = digest(path), os.stat(path).st_mtime_ns
    with RunDatabase(path) as db:
        db.runs(), db.epochs(), db.splits(), db.component_states(), db.combined_grids(components=True)
        with pytest.raises(sqlite3.OperationalError, match="readonly|read-only|query_only|attempt to write"):
            db._con.execute("DELETE FROM runs")
    assert (digest(path), os.stat(path).st_mtime_ns) == (before, mtime)


def write(path, data):
    path.write_bytes(data)
    return path


def corrupt(src, dst, *sql):
    shutil.copy(src, dst)
    con = sqlite3.connect(dst)
    for statement in sql:
        con.execute(statement)
    con.commit()
    con.close()
    return dst


@pytest.mark.parametrize("make, read, message", [
    (lambda src, d: write(d / "x.db", b"hello, not a database"), None, "not an SQLite database"),
    (lambda src, d: write(d / "empty.db", b""), None, "not an SQLite database"),
    (lambda src, d: write(d / "head.db", src.read_bytes()[:100] + b"\0" * 50), None,
     "cannot be read as SQLite|not a run database"),
    (lambda src, d: corrupt(src, d / "o.db", "DROP TABLE events"), None, "missing table\\(s\\) events"),
    (lambda src, d: corrupt(src, d / "c.db", "ALTER TABLE component_states DROP COLUMN tilt_data"),
     None, "table component_states lacks column\\(s\\) tilt_data"),
    (lambda src, d: corrupt(src, d / "b.db", "UPDATE component_states SET data = substr(data, 1, 7) "
                                            "WHERE epoch = 1 AND tree_id = 2 AND iter_no = 1 AND col = 0"),
     lambda db: db.component_states(), "epoch 1, tree 2, iter 1, col 0\\) data: BLOB of 7 bytes"),
    (lambda src, d: corrupt(src, d / "s.db", "UPDATE component_states SET data = substr(data, 1, 16) "
                                            "WHERE epoch = 0 AND tree_id = 0 AND iter_no = 3 AND col = 2"),
     lambda db: db.component_states(epoch=0), "2 doubles do not fit"),
    (lambda src, d: corrupt(src, d / "t.db", "UPDATE component_states SET tilt_data = x'00' "
                                            "WHERE iter_no = 0"),
     lambda db: db.component_states(), "tilt_data: BLOB of 1 bytes"),
    (lambda src, d: corrupt(src, d / "g.db", "UPDATE combined_grids SET grid_json = '{\"splits\": [' "
                                            "WHERE epoch = 1"),
     lambda db: db.combined_grids(), "combined_grids.grid_json of run 2, epoch 1: invalid JSON"),
    (lambda src, d: corrupt(src, d / "k.db", "UPDATE combined_grids SET grid_json = '{}'"),
     lambda db: db.combined_grids(), "a grid document needs the keys"),
    (lambda src, d: corrupt(src, d / "p.db", "UPDATE runs SET params_json = '[1]' WHERE id = 1"),
     lambda db: db.runs(), "params_json of run 1 is not a JSON object"),
    (lambda src, d: src, lambda db: db.epochs(run=9), "no run with id 9 \\(runs: 1, 2\\)"),
    (lambda src, d: corrupt(src, d / "n.db", "DELETE FROM runs"), lambda db: db.epochs(), "holds no run"),
])
def test_hostile_files_are_refused_naming_the_path(run, tmp_path, make, read, message):
    path = make(run[4], tmp_path)
    with pytest.raises(RunDatabaseError, match=message) as info:
        db = RunDatabase(path)
        try:
            if read is not None:
                read(db)
        finally:
            db.close()
    assert str(path) in str(info.value)


def test_missing_file_and_folder(tmp_path):
    with pytest.raises(FileNotFoundError):
        RunDatabase(tmp_path / "absent.db")
    with pytest.raises(RunDatabaseError, match="not a regular file"):
        RunDatabase(tmp_path)


DEEP = "[" * 100_000 + "]" * 100_000
FIRST = "id = (SELECT MIN(id) FROM events WHERE run_id = 2)"  # an action of the run a report shows


@pytest.mark.parametrize("sql, where", [
    ("UPDATE events SET col = 'abc' WHERE " + FIRST, "events.col of row "),
    ("UPDATE events SET col = 99 WHERE " + FIRST, "is 99, but the run has 3 features"),
    ("UPDATE events SET split_value = 'x' WHERE " + FIRST, "events.split_value of row "),
    ("UPDATE events SET gain = 'lots' WHERE " + FIRST, "events.gain of row "),
    ("UPDATE events SET left_count = 1.5 WHERE " + FIRST, "events.left_count of row "),
    ("UPDATE events SET epoch = NULL WHERE " + FIRST, "events.epoch of row "),
    ("UPDATE events SET iter_no = 'x' WHERE " + FIRST, "events.iter_no of row "),
    ("UPDATE training_errors SET epoch = NULL WHERE rowid = (SELECT MAX(rowid) FROM training_errors)",
     "training_errors.epoch of row"),
    ("UPDATE combined_grids SET epoch = 'last' WHERE epoch = 2", "combined_grids.epoch of row"),
    ("UPDATE runs SET n_rows = 'many'", "runs.n_rows of row"),
    ("UPDATE runs SET n_cols = 1e9", "runs.n_cols is 1000000000"),
    ("UPDATE runs SET n_cols = -3", "runs.n_cols of row"),
    ("UPDATE component_states SET intervals_count = 'x' WHERE rowid = (SELECT MAX(rowid) FROM component_states)",
     "component_states.intervals_count of row"),
    ("UPDATE combined_grids SET grid_json = json_set(grid_json, '$.splits[0]', 5)",
     "combined_grids.grid_json of run 2, epoch 0: splits of feature 0: expected a list"),
    ("UPDATE combined_grids SET grid_json = json_set(grid_json, '$.intervals[1]', 7)",
     "combined_grids.grid_json of run 2, epoch 0: feature 1"),
    ("UPDATE combined_grids SET grid_json = json_set(grid_json, '$.lambda_plus', json('[1, 2]'))",
     "combined_grids.grid_json of run 2, epoch 0: lambda_plus: expected a number"),
    ("UPDATE combined_grids SET grid_json = json_set(grid_json, '$.tilt_values[0][0]', 'x')",
     "combined_grids.grid_json of run 2, epoch 0: tilt_values of feature 0"),
    (f"UPDATE runs SET params_json = '{DEEP}'", "runs.params_json of run 2: JSON nested too deeply"),
    ("UPDATE runs SET params_json = '" + '{"a":' * 200 + "1" + "}" * 200 + "'",
     "runs.params_json of run 2: the hyperparameter record is nested deeper"),
    ("UPDATE combined_grids SET grid_json = json_set(grid_json, '$.lambda_minus', json('" + "9" * 5000 + "'))",
     "combined_grids.grid_json of run 2, epoch 0: unreadable JSON"),
])
def test_hostile_values_are_refused_naming_table_and_column(run, tmp_path, capsys, sql, where):
    """A value of the wrong kind anywhere the report reads is a RunDatabaseError naming
    where it is, not a TypeError, RecursionError or MemoryError; the command line
    prints that one line and exits 2."""
    from orv_py.report import build_report
    from orv_py.report.__main__ import main

    path = corrupt(run[4], tmp_path / "hostile.db", sql)
    with pytest.raises(RunDatabaseError) as info:
        build_report(path)
    assert where in str(info.value) and str(path) in str(info.value)
    capsys.readouterr()
    assert main([str(path), "-o", str(tmp_path / "r.html")]) == 2
    err = capsys.readouterr().err
    assert err.startswith("error: ") and err.count("\n") == 1 and where in err
    assert not (tmp_path / "r.html").exists()


def fit_with_missing(tmp_path):
    """A recorded fit whose feature 1 is missing in a third of the rows."""
    x, y = make_data()
    x[::3, 1] = np.nan
    path = tmp_path / "missing.db"
    model, _ = fit(x, y, visualdb=str(path), allow_missing=True)
    return model, path


def test_combined_grids_carry_the_missing_cells(tmp_path):
    model, path = fit_with_missing(tmp_path)
    with RunDatabase(path) as db:
        grids = db.combined_grids()
        for e, grid in zip(grids["epoch"], grids["grid"]):
            tensor = model.stage_predictors[e].combined_grid_tensor
            assert list(grid["missing_counts"]) == tensor.missing_counts == [0, 67, 0]
            assert list(grid["missing_backbone"]) == tensor.missing_backbone
            assert list(grid["missing_tilt"]) == tensor.missing_tilt
        # The report embeds each feature's missing cell beside its steps.
        from orv_py.report import collect

        shown = collect(db)["grids"][0]["features"]
        tensor = model.stage_predictors[0].combined_grid_tensor
        assert [f["missing"]["count"] for f in shown] == [0, 67, 0]
        assert [f["missing"]["backbone"] for f in shown] == tensor.missing_backbone


def test_component_states_carry_the_missing_cell_apart_from_the_intervals(tmp_path):
    model, path = fit_with_missing(tmp_path)
    with RunDatabase(path) as db:
        states = db.component_states()
        # During a fit as after it, the intervals are the ordered values' only: no NaN bound.
        assert not any(np.isnan(v).any() for v in states["lower"]) and not any(np.isnan(v).any() for v in states["upper"])
        assert (states["intervals_count"] == [max(len(b), 1) for b in states["backbone"]]).all()
        assert list(states.groupby("col")["missing_count"].unique().map(list)) == [[0], [67], [0]]
        # A feature with missing rows has its cell's values all along; one without gets them when the fit ends.
        final = states.groupby(["epoch", "tree_id"])["iter_no"].transform("max") == states["iter_no"]
        assert states[states["col"] == 1]["missing_backbone"].notna().all()
        assert states[(states["col"] != 1) & ~final]["missing_backbone"].isna().all()
        for e, stage in enumerate(model.stage_predictors):
            for t, tree in enumerate(stage.grid_tensors):
                last = states[final & (states["epoch"] == e) & (states["tree_id"] == t)].sort_values("col")
                assert list(last["missing_count"]) == tree.missing_counts
                assert list(last["missing_backbone"]) == tree.missing_backbone
                assert list(last["missing_tilt"]) == tree.missing_tilt
                for j, row in enumerate(last.itertuples()):
                    assert list(zip(row.lower, row.upper)) == tree.intervals[j]
        # The report draws each shown state's missing cell beside its steps.
        from orv_py.report import collect

        trees = collect(db)["trees"]
    cells = [s["missing"] for t in trees for s in t["states"].values()]
    assert cells and all("missing" in s for t in trees for s in t["states"].values())
    assert {c["count"] for c in cells} <= {0, 67}
