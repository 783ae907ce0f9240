"""The HTML report of a run: its command line, its content, and the page in a
real (headless Chromium) browser."""

import json
import os
import re
import shutil
import subprocess
import sys
from html.parser import HTMLParser

import numpy as np
import pytest

from orv_py import ORV
from orv_py.report import build_report, write_report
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
    # Every action has the state of its feature after it.
    assert all(f"{i}:{c}" in tree["states"] for i, c in zip(tree["events"]["iter_no"], tree["events"]["col"]))


def test_report_command_line_errors(tmp_path, run_db):
    bad = tmp_path / "bad.db"
    bad.write_text("not a database")
    for args, message in (([str(bad)], "not an SQLite database"), ([str(run_db), "--run", "7"], "no run with id 7"),
                          ([str(run_db), "--feature-names", "a,b"], "2 feature names given")):
        proc = subprocess.run([sys.executable, "-m", "orv_py.report", *args, "-o", str(tmp_path / "r.html")],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
        assert proc.returncode == 1 and message in proc.stderr, (args, proc.stderr)
        assert not (tmp_path / "r.html").exists()
    # An output that cannot be written is named as given, and no temporary file is left beside it.
    for out, error in ((tmp_path, IsADirectoryError), (tmp_path / "missing" / "r.html", FileNotFoundError)):
        with pytest.raises(error) as info:
            write_report(run_db, out)
        assert info.value.filename == str(out)
        assert sorted(p.name for p in tmp_path.parent.iterdir() if p.name.startswith(tmp_path.name)) == [tmp_path.name]
        assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.db"]
    html = build_report(run_db, feature_names=["age", "dose", "weight", "height"])
    assert embedded_data(html)["feature_names"] == ["age", "dose", "weight", "height"]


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
