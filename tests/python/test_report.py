"""The HTML report of a run: its command line, its content, and the page in a
real (headless Chromium) browser."""

import hashlib
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
from html.parser import HTMLParser

import numpy as np
import pytest

import orv_py.report as report_module
from orv_py import ORV
from orv_py.report import build_report, write_report
from orv_py.report.__main__ import main as report_main
from orv_py.rundb import RunDatabase

EPOCHS, N_TREES, N_ITER = 3, 3, 5


@pytest.fixture(scope="module")
def run_db(tmp_path_factory):
    rng = np.random.default_rng(8)
    x = rng.normal(size=(300, 4))
    y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2]
    path = tmp_path_factory.mktemp("report") / "run.db"
    ORV.fit(x, y, EPOCHS, n_trees=N_TREES, n_iter=N_ITER, seed=3, verbosity=0, visualdb=str(path))
    return path


@pytest.fixture(scope="module")
def report(run_db):
    out = run_db.with_name("report.html")
    proc = subprocess.run([sys.executable, "-m", "orv_py.report", str(run_db), "--run", "1", "-o", str(out)],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == str(out)
    return out


def embedded_data(text):
    m = re.search(r'<script id="orv-data" type="application/json">(.*?)</script>', text, re.S)
    assert "<" not in m.group(1)
    return json.loads(m.group(1))


class Tags(HTMLParser):
    def __init__(self):
        super().__init__()
        self.external = []

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name in ("src", "href") and value:
                self.external.append((tag, value))


def test_report_is_self_contained_and_holds_the_run(report, run_db):
    text = report.read_text(encoding="utf-8")
    tags = Tags()
    tags.feed(text)
    assert tags.external == []  # no script, style or image is fetched
    assert "Plotly" in text and not re.search(r"\{\{(TITLE|CSS|PLOTLY|DATA|JS)\}\}", text)
    data = embedded_data(text)
    with RunDatabase(run_db) as db:
        ep = db.epochs()
        splits = db.splits()
    assert data["run"]["id"] == 1 and data["params"]["n_trees"] == N_TREES
    assert data["epochs"]["train_error"][:-1] == list(ep["train_error"][:-1]) and data["epochs"]["train_error"][-1] is None
    assert len(data["grids"]) == EPOCHS and len(data["trees"]) == EPOCHS * N_TREES
    tree = data["trees"][-1]
    ev = splits[(splits["epoch"] == tree["epoch"]) & (splits["tree_id"] == tree["tree_id"])]
    assert tree["events"]["split_value"] == list(ev["split_value"])
    # Gains are shown as means, like the errors beside them, not as the database's sums of squares.
    n_rows = data["run"]["n_rows"]
    np.testing.assert_allclose(tree["events"]["gain"], ev["gain"] / n_rows)
    # Every action has the state of its feature after it; a small run is embedded whole.
    assert all(tree["refs"][f"{i}:{c}"] in tree["states"]
               for i, c in zip(tree["events"]["iter_no"], tree["events"]["col"]))
    assert tree["events"]["step"] == list(range(1, len(ev) + 1)) and data["omitted"] == {}
    # The fit's path is this machine's: the report names the file only.
    assert data["params"]["visualdb_path"] == "run.db" and str(run_db.parent) not in text
    full = embedded_data(build_report(run_db, full_paths=True))
    assert full["params"]["visualdb_path"] == str(run_db) and full["path"] == str(run_db)


def test_a_large_run_embeds_an_evenly_spaced_sample(run_db, monkeypatch):
    """Caps lowered to the small fixture's scale: the trees and steps shown are
    evenly spaced and end at the last, the page is told what was left out, and
    every epoch is still there; all_trees embeds everything."""
    monkeypatch.setattr(report_module, "MAX_TREES", 4)
    monkeypatch.setattr(report_module, "MAX_STEPS", 3)
    monkeypatch.setattr(report_module, "MAX_TREE_ERRORS", 5)
    with RunDatabase(run_db) as db:
        splits = db.splits()
    n_actions = splits.groupby(["epoch", "tree_id"]).size()
    data = embedded_data(build_report(run_db))
    keys = [(t["epoch"], t["tree_id"]) for t in data["trees"]]
    every = list(n_actions.index)
    assert keys == [every[i] for i in (0, 3, 5, 8)]  # first, evenly spaced, last
    for tree in data["trees"]:
        n = int(n_actions[(tree["epoch"], tree["tree_id"])])
        steps = tree["events"]["step"]
        assert tree["n_actions"] == n and len(steps) == min(n, 3) and steps[0] == 1 and steps[-1] == n
        assert steps == sorted(set(steps))
        assert all(tree["refs"][f"{i}:{c}"] in tree["states"]
                   for i, c in zip(tree["events"]["iter_no"], tree["events"]["col"]))
    assert data["omitted"]["trees"] == {"shown": 4, "total": EPOCHS * N_TREES}
    assert data["omitted"]["steps"]["total"] == sum(int(n_actions[k]) for k in keys)
    assert data["omitted"]["tree_errors"] == {"shown": 5, "total": EPOCHS * N_TREES}
    assert len(data["epochs"]["epoch"]) == len(data["grids"]) == EPOCHS
    everything = embedded_data(build_report(run_db, all_trees=True))
    assert len(everything["trees"]) == EPOCHS * N_TREES and everything["omitted"] == {}
    assert sum(len(t["events"]["step"]) for t in everything["trees"]) == len(splits)


@pytest.mark.parametrize("sql", [
    "UPDATE events SET iter_no = 9223372036854775807 WHERE id = (SELECT MAX(id) FROM events)",
    "UPDATE events SET iter_no = -9223372036854775808 WHERE id = (SELECT MAX(id) FROM events)",
    # No grid to check the count against: nothing may be made per feature the run claims.
    "DELETE FROM combined_grids; UPDATE runs SET n_cols = 1000000000",
])
def test_a_stored_number_does_not_bound_any_loop(run_db, tmp_path, sql):
    db = tmp_path / "hostile.db"
    shutil.copy(run_db, db)
    con = sqlite3.connect(db)
    con.executescript(sql)
    con.close()
    # In a child process, so that a loop over the stored number fails the test instead of hanging it.
    proc = subprocess.run([sys.executable, "-m", "orv_py.report", str(db), "-o", str(tmp_path / "r.html")],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
    assert proc.returncode == 0, proc.stderr
    data = embedded_data((tmp_path / "r.html").read_text(encoding="utf-8"))
    with RunDatabase(db) as rdb:
        assert sum(len(t["events"]["iter_no"]) for t in data["trees"]) == len(rdb.splits())
    assert (tmp_path / "r.html").stat().st_size < 20_000_000


def test_report_command_line_errors(tmp_path, run_db):
    bad = tmp_path / "bad.db"
    bad.write_text("not a database")
    for args, message in (([str(bad)], "not an SQLite database"), ([str(run_db), "--run", "7"], "no run with id 7"),
                          ([str(run_db), "--feature-names", "a,b"], "2 feature names given")):
        proc = subprocess.run([sys.executable, "-m", "orv_py.report", *args, "-o", str(tmp_path / "r.html")],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
        assert proc.returncode == 2 and message in proc.stderr, (args, proc.stderr)
        assert proc.stderr.count("\n") == 1 and not (tmp_path / "r.html").exists()
    # An output that cannot be written is named as given, and no temporary file is left beside it.
    for out, error in ((tmp_path, IsADirectoryError), (tmp_path / "missing" / "r.html", FileNotFoundError)):
        with pytest.raises(error) as info:
            write_report(run_db, out)
        assert info.value.filename == str(out)
        assert sorted(p.name for p in tmp_path.parent.iterdir() if p.name.startswith(tmp_path.name)) == [tmp_path.name]
        assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.db"]
    # The run database itself, by any name, is refused as the output and left as it was.
    digest = hashlib.sha256(run_db.read_bytes()).hexdigest()
    os.symlink(run_db, tmp_path / "link.db")
    os.link(run_db, tmp_path / "hard.db")
    for out in (run_db, tmp_path / "link.db", tmp_path / "hard.db", f"{run_db.parent}/./{run_db.name}"):
        proc = subprocess.run([sys.executable, "-m", "orv_py.report", str(run_db), "-o", str(out)],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
        assert proc.returncode == 2 and "is the run database" in proc.stderr and proc.stderr.count("\n") == 1
        assert hashlib.sha256(run_db.read_bytes()).hexdigest() == digest
    (tmp_path / "link.db").unlink()
    (tmp_path / "hard.db").unlink()
    html = build_report(run_db, feature_names=["age", "dose", "weight", "height"])
    assert embedded_data(html)["feature_names"] == ["age", "dose", "weight", "height"]


def test_the_report_is_written_through_a_new_exclusive_temporary_file(run_db, tmp_path, monkeypatch):
    out, victim = tmp_path / "r.html", tmp_path / "victim.txt"
    victim.write_text("keep me")
    # Another user plants a link at the name a fixed temporary file would have.
    os.symlink(victim, tmp_path / "r.html.tmp")
    out.write_text("old report")
    os.chmod(out, 0o640)
    write_report(run_db, out)
    assert victim.read_text() == "keep me" and out.read_text(encoding="utf-8").startswith("<!DOCTYPE html>")
    assert (out.stat().st_mode & 0o777) == 0o640  # a replaced report keeps its permission bits
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.html", "r.html.tmp", "victim.txt"]
    # A failed write leaves the old report and no temporary file, and names the output.
    def full_disk(fd):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(report_module.os, "fsync", full_disk)
    with pytest.raises(OSError, match="No space left") as info:
        write_report(run_db, out)
    assert info.value.filename == str(out) and out.read_text(encoding="utf-8").startswith("<!DOCTYPE html>")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.html", "r.html.tmp", "victim.txt"]


# ---- in the browser --------------------------------------------------------------

CHARTS = ("training-chart", "weights-chart", "energy-chart", "grid-chart", "tree-error", "tree-splits",
          "tree-component")


@pytest.fixture(scope="module")
def browser():
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = shutil.which("chromedriver")
    if not (chromium and driver_path):
        reason = "headless Chromium is not installed (Debian: apt-get install chromium chromium-driver)"
        if os.environ.get("CI"):
            pytest.fail(f"{reason}; CI must run the browser test (.ci/run installs them)")
        pytest.skip(f"{reason}; CI runs this test")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1400,3000"):
        opts.add_argument(arg)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(driver_path), options=opts)
    yield driver
    driver.quit()


def wait_ready(driver, timeout=30.0):
    from selenium.webdriver.support.ui import WebDriverWait

    WebDriverWait(driver, timeout).until(
        lambda d: d.execute_script("return document.body.dataset.ready === '1' || window.__orvErrors.length > 0"))


def test_report_renders_and_scrubs_in_chromium(browser, report, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    d = browser
    d.get(report.as_uri())
    wait_ready(d)
    assert d.execute_script("return window.__orvErrors") == []
    severe = [e for e in d.get_log("browser") if e["level"] == "SEVERE"]
    assert severe == []
    for chart in CHARTS:
        size = d.execute_script(
            "var svg = document.querySelector('#' + arguments[0] + ' .main-svg');"
            "if (!svg) return null; var r = svg.getBoundingClientRect(); return [r.width, r.height];", chart)
        assert size and size[0] > 0 and size[1] > 0, (chart, size)
        drawn = d.execute_script("return document.querySelectorAll("
                                 "'#' + arguments[0] + ' .scatterlayer .trace, #' + arguments[0] + ' .bars path')"
                                 ".length", chart)
        assert drawn > 0, chart
    assert len(d.find_elements(By.CSS_SELECTOR, "#params-table .param")) > 10

    def shown():
        return (d.find_element(By.ID, "step-label").text,
                d.execute_script("return document.querySelectorAll('#tree-splits .scatterlayer .point').length"),
                d.execute_script("return document.querySelector('#tree-error .scatterlayer .trace:last-child "
                                 ".point').getAttribute('transform')"))

    # The tree's course opens at its last action; scrub back to the start and step forward.
    slider = d.find_element(By.ID, "step-slider")
    n = int(slider.get_attribute("max"))
    assert n >= 2
    at_end = shown()
    slider.send_keys(Keys.HOME)
    at_start = shown()
    assert at_start[0].startswith(f"step 0 of {n}") and at_start[1] == 0
    slider.send_keys(Keys.ARROW_RIGHT)
    slider.send_keys(Keys.ARROW_RIGHT)
    at_two = shown()
    assert at_two[0].startswith(f"step 2 of {n}") and at_two[1] == 2  # the earlier split and the current one
    assert len({at_end[2], at_start[2], at_two[2]}) == 3  # the current-step marker moved
    d.find_element(By.ID, "step-next").click()
    assert shown()[0].startswith(f"step 3 of {n}")
    assert d.find_elements(By.CSS_SELECTOR, "#tree-table tr.current")[0].text.startswith("3 ")

    # Another tree, and the combined grid of another epoch.
    d.find_element(By.CSS_SELECTOR, "#tree-epoch option[value='2']").click()
    assert "step" in shown()[0]
    grid_path = "return document.querySelector('#grid-chart .scatterlayer .trace path').getAttribute('d')"
    first = (d.find_element(By.ID, "epoch-label").text, d.execute_script(grid_path))
    d.find_element(By.ID, "epoch-slider").send_keys(Keys.END)
    last = (d.find_element(By.ID, "epoch-label").text, d.execute_script(grid_path))
    assert first[0].startswith("epoch 0") and last[0].startswith(f"epoch {EPOCHS - 1}") and first[1] != last[1]
    assert d.execute_script("return window.__orvErrors") == []

    shot = tmp_path / "report.png"
    d.save_screenshot(str(shot))
    assert shot.stat().st_size > 10_000


def test_report_of_a_run_without_epochs_renders_in_chromium(browser, tmp_path):
    db = tmp_path / "empty.db"
    x = np.random.default_rng(0).normal(size=(40, 3))
    ORV.fit(x, x[:, 0], 0, verbosity=0, visualdb=str(db))  # only the runs row
    out = tmp_path / "empty.html"
    # Names that would end the data's script element early, or keep it open past its end.
    names = ["<!--<script>", "</script>", "<b>c</b>"]
    text = build_report(db, feature_names=names)
    assert embedded_data(text)["feature_names"] == names
    out.write_text(text, encoding="utf-8")
    browser.get(out.as_uri())
    wait_ready(browser)
    assert browser.execute_script("return window.__orvErrors") == []
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
    assert browser.find_element("id", "step-label").text == "the run recorded no tree fit"


def test_feature_names_are_plain_text_and_the_sample_is_told_in_chromium(browser, run_db, tmp_path, monkeypatch):
    monkeypatch.setattr(report_module, "MAX_TREES", 2)
    names = ["<b>bold</b>", '<span style="color:red">red</span>', "a &amp; b", "%{x}"]
    out = write_report(run_db, tmp_path / "names.html", feature_names=names)
    d = browser
    d.get(out.as_uri())
    wait_ready(d)
    assert d.execute_script("return window.__orvErrors") == []

    def texts(selector):
        return d.execute_script("return Array.from(document.querySelectorAll(arguments[0]))"
                                ".map(function (e) { return e.textContent; })", selector)

    # In the charts' labels (read as markup by the plotting library unless escaped) and in the page.
    assert texts("#grid-chart .annotation-text") == names
    ticks = texts("#tree-splits .ytick text")
    assert ticks and set(ticks) <= set(names)
    assert texts("#tree-component .gtitle")[0].startswith(tuple(names))
    cells = texts("#tree-table td:nth-child(4)")
    assert cells and set(cells) <= set(names)
    assert texts("#grid-chart .annotation-text tspan, #tree-splits .ytick tspan") == []  # no styled runs
    note = d.find_element("id", "omitted")
    assert note.is_displayed() and f"2 of {EPOCHS * N_TREES} trees" in note.text and "--all-trees" in note.text


# ---- the estimator's overview -------------------------------------------------------

FEATURES = ["age", "dose", "weight", "height"]


@pytest.fixture(scope="module")
def estimator_fit(tmp_path_factory):
    """An estimator fitted on named columns with early stopping by folds, recorded."""
    import pandas as pd

    from orv_py import ORVRegressor

    rng = np.random.default_rng(5)
    X = pd.DataFrame(rng.normal(size=(240, 4)) * [1.0, 1.0, 1e-3, 1.0], columns=FEATURES)
    y = np.sin(X["age"]) + X["dose"] * X["weight"] * 1e3 + 0.05 * rng.normal(size=240)
    path = tmp_path_factory.mktemp("estimator") / "fit.db"
    ORV.fit(X.to_numpy(), y.to_numpy(), 1, n_trees=2, n_iter=3, seed=1, verbosity=0, visualdb=str(path))  # run 1
    est = ORVRegressor(epochs=8, n_trees=2, n_iter=4, n_iter_no_change=2, random_state=0, visualdb=str(path))
    est.fit(X, y)
    out = path.with_name("fit.html")
    assert report_main([str(path), "-o", str(out)]) == 0
    return est, X, path, out


def test_the_overview_holds_what_the_estimator_fitted(estimator_fit):
    import pandas as pd

    est, X, path, out = estimator_fit
    data = embedded_data(out.read_text(encoding="utf-8"))
    O = data["overview"]
    # The fit's five runs (one per fold) after the ORV.fit run already in the file; its names.
    assert data["fit"]["run_ids"] == [2, 3, 4, 5, 6] and data["run"]["id"] == 6
    assert data["feature_names"] == FEATURES and O["recorded"] and O["missing"] == []
    # The small column was fitted rescaled: the internals show its split values in the data's units.
    e = data["fit"]["feature_exponents"]
    assert e[2] >= 8
    with RunDatabase(path) as db:
        recorded = db.splits()
    tree = data["trees"][-1]
    ev = recorded[(recorded["epoch"] == tree["epoch"]) & (recorded["tree_id"] == tree["tree_id"])]
    np.testing.assert_array_equal(tree["events"]["split_value"],
                                  [np.ldexp(v, -e[c]) for v, c in zip(ev["split_value"], ev["col"])])
    assert max(abs(v) for v in data["ranges"]["2"]) < 0.01 < max(abs(v) for v in data["ranges"]["0"])
    assert max(abs(v) for g in data["grids"] for v in g["features"][2]["splits"]) < 0.01
    # Errors per epoch in the user's units and the kept epochs, per fold.
    assert O["curves"]["folded"] and len(O["curves"]["parts"]) == 5
    for part, train, val, best in zip(O["curves"]["parts"], est.train_score_, est.validation_score_, est.best_epoch_):
        np.testing.assert_array_equal(part["train"], train)
        np.testing.assert_array_equal(part["validation"], val)
        assert part["best_epoch"] == best
    np.testing.assert_array_equal(O["importances"], est.feature_importances_)
    # Partial dependence and ICE of the fitted model over its background rows, most important feature first.
    dep = O["dependence"]
    assert [f["col"] for f in dep["features"]] == list(np.argsort(-est.feature_importances_, kind="stable"))
    bg = est.background_
    for f in dep["features"]:
        j, grid = f["col"], np.array(f["grid"])
        assert grid[0] == bg[:, j].min() and grid[-1] >= bg[:, j].max()
        for v, level in zip(grid[::3], f["pd"][::3]):
            xv = bg.copy()
            xv[:, j] = v
            assert level == pytest.approx(est.model_.predict(xv).mean(), rel=1e-9, abs=1e-12)
        for r, curve in zip(dep["rows"], f["ice"]):
            xr = np.repeat(bg[r:r + 1], len(grid), axis=0)
            xr[:, j] = grid
            np.testing.assert_allclose(curve, est.model_.predict(xr), rtol=1e-9, atol=1e-12)
    # Contributions of the rows of the lowest, median and highest prediction: the estimator's explain.
    C = O["contributions"]
    assert [r["label"] for r in C["rows"]] == ["lowest prediction", "median prediction", "highest prediction"]
    rows = np.array([r["data"] for r in C["rows"]])
    exp = est.explain(pd.DataFrame(rows, columns=FEATURES))
    np.testing.assert_allclose([r["values"] for r in C["rows"]], exp.values, rtol=1e-12, atol=1e-12)
    assert C["base_value"] == pytest.approx(exp.base_value, rel=1e-12)
    np.testing.assert_allclose([r["prediction"] for r in C["rows"]], est.model_.predict(rows), rtol=1e-12)
    # The internals of another run of the fit; a run of ORV.fit alone has no overview but its own errors.
    assert embedded_data(build_report(path, 3))["fit"]["run_ids"] == [2, 3, 4, 5, 6]
    plain = embedded_data(build_report(path, 1))
    assert plain["fit"] is None and not plain["overview"]["recorded"] and plain["feature_names"] is None
    assert "ORVRegressor(visualdb=...)" in plain["overview"]["missing"][0]
    assert len(plain["overview"]["curves"]["parts"]) == 1


def test_an_estimator_fit_without_names_or_early_stopping(tmp_path):
    from orv_py import ORVRegressor

    rng = np.random.default_rng(2)
    x = rng.normal(size=(60, 3))
    path = tmp_path / "plain.db"
    est = ORVRegressor(epochs=2, n_trees=2, n_iter=3, early_stopping=False, visualdb=str(path)).fit(x, x[:, 0])
    data = embedded_data(build_report(path))
    (part,) = data["overview"]["curves"]["parts"]
    assert part == {"train": list(est.train_score_), "validation": [], "best_epoch": None}
    assert data["feature_names"] is None and data["fit"]["run_ids"] == [1]
    assert not data["overview"]["curves"]["folded"] and len(data["overview"]["contributions"]["rows"]) == 3


def test_a_summary_that_cannot_be_recorded_leaves_the_fit_and_warns(tmp_path):
    from orv_py import ORVRegressor

    path = tmp_path / "taken.db"
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE estimator_fits (something_else TEXT)")  # a table of that name, not ours
    con.close()
    x = np.random.default_rng(4).normal(size=(40, 2))
    with pytest.warns(RuntimeWarning, match="summary could not be recorded"):
        est = ORVRegressor(epochs=1, n_trees=2, n_iter=3, visualdb=str(path)).fit(x, x[:, 0])
    assert est.predict(x).shape == (40,)
    with pytest.raises(ValueError, match="estimator_fits"):  # the reader names the table it cannot read
        build_report(path)


@pytest.mark.parametrize("sql, message", [
    ("UPDATE estimator_fits SET summary_json = '[1]'", "summary_json: not a JSON object"),
    ("UPDATE estimator_fits SET summary_json = json_set(summary_json, '$.n_features', 3)",
     "has 3 features but run 6 has 4"),
    ("UPDATE estimator_fits SET summary_json = json_set(summary_json, '$.feature_names', json('[1, 2, 3, 4]'))",
     "feature_names must be 4 strings"),
    ("UPDATE estimator_fits SET model = x'00112233'", "model: not a readable model"),
    ("UPDATE estimator_fits SET summary_json = json_set(summary_json, '$.target_scale', 'big')",
     "target_scale: expected a number"),
    ("UPDATE estimator_fits SET summary_json = json_set(summary_json, '$.feature_exponents', json('[0, 0, 99999, 0]'))",
     "feature_exponents must be 4 integers"),
    ("UPDATE estimator_fits SET background = x'0011'", "background: BLOB of 2 bytes"),
    ("UPDATE estimator_fits SET first_run_id = 'two'", "estimator_fits.first_run_id of row 1"),
    ("UPDATE estimator_fits SET summary_json = json_set(summary_json, '$.categories', json('[[\"a\"], [1], null, null]'))",
     "categories must be 4 entries"),
])
def test_a_damaged_estimator_record_is_refused_by_name(estimator_fit, tmp_path, sql, message):
    _, _, path, _ = estimator_fit
    db = tmp_path / "damaged.db"
    shutil.copy(path, db)
    con = sqlite3.connect(db)
    con.executescript(sql)
    con.close()
    with pytest.raises(ValueError, match=re.escape(message)):
        build_report(db)


def test_a_stored_exponent_that_overflows_shows_the_values_as_missing(estimator_fit, tmp_path):
    _, _, path, _ = estimator_fit
    db = tmp_path / "overflow.db"
    shutil.copy(path, db)
    con = sqlite3.connect(db)
    con.execute("UPDATE estimator_fits SET summary_json = json_set(summary_json, '$.feature_exponents', json(?))",
                ("[0, 0, -2100, 0]",))
    con.commit()
    con.close()
    data = embedded_data(build_report(db))
    assert data["ranges"]["2"] == [None, None] and data["ranges"]["0"][0] is not None


def test_a_file_without_the_estimator_table_still_gives_a_report(estimator_fit, tmp_path):
    """A run database written before the estimator recorded its fits."""
    _, _, path, _ = estimator_fit
    db = tmp_path / "old.db"
    shutil.copy(path, db)
    con = sqlite3.connect(db)
    con.executescript("DROP TABLE estimator_fits")
    con.close()
    data = embedded_data(build_report(db))
    assert data["fit"] is None and data["overview"]["missing"] and "dependence" not in data["overview"]
    with RunDatabase(db) as rdb:
        assert rdb.estimator_fit() is None


USER_CHARTS = ("error-chart", "importance-chart", "dependence-chart", "contrib-chart")


def test_the_overview_opens_the_report_in_chromium(browser, estimator_fit):
    from selenium.webdriver.common.by import By

    est, _, _, out = estimator_fit
    d = browser
    d.get(out.as_uri())
    wait_ready(d)
    assert d.execute_script("return window.__orvErrors") == []
    assert [e for e in d.get_log("browser") if e["level"] == "SEVERE"] == []
    # What a user asks comes first; the internals follow under their own heading.
    heads = d.execute_script("return Array.from(document.querySelectorAll('main h2')).map(e => e.textContent)")
    assert heads.index("The fit's internals") == 4 and heads[0].startswith("Training and validation error")
    assert not d.find_element(By.ID, "missing").is_displayed()
    for chart in USER_CHARTS + CHARTS:
        drawn = d.execute_script("return document.querySelectorAll('#' + arguments[0] + ' .scatterlayer .trace, '"
                                 "+ '#' + arguments[0] + ' .bars path').length", chart)
        assert drawn > 0, chart
    # One star per fold at its kept epoch, counted from 1.
    stars = d.execute_script("return document.getElementById('error-chart').data"
                             ".filter(t => t.name === 'epoch kept').map(t => t.x[0])")
    assert stars == [int(b) + 1 for b in est.best_epoch_]
    # Importances by the data's names, largest first; the partial dependence panels share one scale.
    ticks = d.execute_script("return Array.from(document.querySelectorAll('#importance-chart .ytick text'))"
                             ".sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)"
                             ".map(e => e.textContent)")  # top to bottom
    assert ticks == [FEATURES[j] for j in np.argsort(-est.feature_importances_, kind="stable")]
    ranges = d.execute_script("var l = document.getElementById('dependence-chart').layout;"
                              "return Object.keys(l).filter(k => k.startsWith('yaxis')).map(k => l[k].range)")
    assert len(ranges) == 4 and all(r == ranges[0] for r in ranges)
    # Another row's contributions.
    first = d.execute_script("return document.getElementById('contrib-chart').data[0].x")
    d.find_element(By.CSS_SELECTOR, "#contrib-row option[value='2']").click()
    assert d.find_element(By.ID, "contrib-label").text.startswith("mean prediction")
    assert d.execute_script("return document.getElementById('contrib-chart').data[0].x") != first
    assert "power of two" in d.find_element(By.ID, "internals-note").text
    assert "240 rows (run 6 fitted 192 of them) × 4 features" in d.find_element(By.ID, "subtitle").text


def test_a_report_without_the_estimator_record_says_what_is_missing_in_chromium(browser, report):
    d = browser
    d.get(report.as_uri())
    wait_ready(d)
    assert d.execute_script("return window.__orvErrors") == []
    note = d.find_element("id", "missing")
    assert note.is_displayed() and "ORVRegressor(visualdb=...)" in note.text
    assert "no feature importances" in d.find_element("id", "importance-chart").text


@pytest.fixture(scope="module")
def categorical_fit(tmp_path_factory):
    """An estimator fitted on a categorical column whose levels' effects differ, recorded."""
    import pandas as pd

    from orv_py import ORVRegressor

    rng = np.random.default_rng(4)
    colour = rng.choice(["red", "green", "blue", "grey"], size=300)
    X = pd.DataFrame({"colour": pd.Categorical(colour), "size": rng.normal(size=300)})
    y = np.select([colour == "red", colour == "blue"], [3.0, -2.0], 0.0) + X["size"] + 0.1 * rng.normal(size=300)
    path = tmp_path_factory.mktemp("categorical") / "fit.db"
    est = ORVRegressor(epochs=4, n_trees=2, n_iter=4, random_state=0, visualdb=str(path)).fit(X, y)
    out = path.with_name("fit.html")
    write_report(path, out)
    return est, path, out


def test_categorical_levels_are_recorded_and_shown_by_name(categorical_fit, tmp_path):
    est, path, out = categorical_fit
    levels = [str(v) for v in est.categories_[0]]
    assert sorted(levels) == ["blue", "green", "grey", "red"]
    with RunDatabase(path) as db:
        assert db.estimator_fit()["categories"] == [levels, None]
    data = embedded_data(out.read_text(encoding="utf-8"))
    assert data["categories"] == [levels, None]
    # The codes' axis holds one place per level; partial dependence has a point per level, then a missing one.
    assert data["ranges"]["0"] == [-0.5, 3.5]
    dep = {f["col"]: f for f in data["overview"]["dependence"]["features"]}
    assert dep[0]["grid"] == [0, 1, 2, 3, None]
    pd_at = dict(zip(levels, dep[0]["pd"]))
    assert pd_at["red"] > pd_at["green"] > pd_at["blue"]
    # A file written before the levels were recorded still gives a report, with codes.
    old = tmp_path / "old.db"
    shutil.copy(path, old)
    con = sqlite3.connect(old)
    con.executescript("UPDATE estimator_fits SET summary_json = json_remove(summary_json, '$.categories')")
    con.close()
    with RunDatabase(old) as db:
        assert db.estimator_fit()["categories"] is None
    plain = embedded_data(build_report(old))
    assert plain["categories"] is None and plain["overview"]["dependence"]["features"]


def test_categorical_levels_by_name_in_chromium(browser, categorical_fit):
    est, _, out = categorical_fit
    levels = [str(v) for v in est.categories_[0]]
    d = browser
    d.get(out.as_uri())
    wait_ready(d)
    assert d.execute_script("return window.__orvErrors") == []
    # The colour panel of partial dependence ticks its levels by name, then the missing level.
    ticks = d.execute_script("var l = document.getElementById('dependence-chart').layout;"
                             "return Object.keys(l).filter(k => k.startsWith('xaxis') && l[k].ticktext)"
                             ".map(k => l[k].ticktext)")
    assert ticks == [levels + ["missing"]]
    # Split values of the colour in the internals read as the levels either side, never as codes.
    data = embedded_data(out.read_text(encoding="utf-8"))
    tree = next(t for t in data["trees"] if 0 in t["events"]["col"])
    d.execute_script("var e = document.getElementById('tree-epoch'), t = document.getElementById('tree-id');"
                     "e.value = arguments[0]; e.dispatchEvent(new Event('change'));"
                     "t.value = arguments[1]; t.dispatchEvent(new Event('change'));", str(tree["epoch"]),
                     str(tree["tree_id"]))
    cells = d.execute_script("return Array.from(document.querySelectorAll('#tree-table tr')).slice(1)"
                             ".filter(r => r.cells[3].textContent === 'colour').map(r => r.cells[4].textContent)")
    assert cells and all(c.count(" | ") == 1 and {*c.split(" | ")} <= {*levels} for c in cells), cells
    grid_ticks = d.execute_script("var l = document.getElementById('grid-chart').layout;"
                                  "return l.xaxis.ticktext")
    assert grid_ticks[:4] == levels
