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
