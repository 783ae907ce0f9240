"""Times the HTML report of a run database: producing it (python -m orv_py.report's
work), its size, and opening it in headless Chromium until every chart is drawn.

Default case: a fit of (n, p) = (100 000, 20), 5 epochs of 10 trees with n_iter 10.
--large: a run of about 10^6 actions, a fit of (1 000, 3) with 200 epochs of 230
trees, n_iter 20 (about 5 minutes, a 1.5 GB database), where the report embeds
its bounded sample; results in bench/report.md.

Run: python bench/report.py [--large] [--db RUN_DB] [--keep DIR] [--all-trees]
(--db reuses an existing run database instead of fitting one; needs the
"report" extra, selenium, and Debian's chromium and chromium-driver.)
"""

import argparse
import os
import resource
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _util import measure  # noqa: E402
from grid_tensor_fit import make_data  # noqa: E402

from orv_py import ORV  # noqa: E402


def open_in_chromium(path, repeats=3):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait

    opts = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1400,3000"):
        opts.add_argument(arg)
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=opts)
    try:
        times = []
        for _ in range(repeats):
            driver.get("about:blank")
            t0 = time.perf_counter()
            driver.get("file://" + os.path.abspath(path))
            WebDriverWait(driver, 300).until(lambda d: d.execute_script(
                "return document.body.dataset.ready === '1' || (window.__orvErrors || []).length > 0"))
            wall = time.perf_counter() - t0
            errors = driver.execute_script("return window.__orvErrors")
            if errors:
                raise RuntimeError(f"the report logged script errors: {errors}")
            page_ms = int(driver.execute_script("return document.body.dataset.readyMs"))
            # One scrub step of the tree's course, as a person dragging the slider sees it.
            step_ms = driver.execute_script("""
                var s = document.getElementById('step-slider'), t = performance.now();
                for (var k = 0; k <= Number(s.max); k++) { s.value = String(k); s.dispatchEvent(new Event('input')); }
                return (performance.now() - t) / (Number(s.max) + 1);""")
            times.append((wall, page_ms / 1000.0, step_ms))
        return times
    finally:
        driver.quit()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--db", help="an existing run database (default: fit one)")
    ap.add_argument("--keep", help="folder to keep the run database and the report in")
    ap.add_argument("--large", action="store_true", help="fit the run of about 10^6 actions")
    ap.add_argument("--all-trees", action="store_true", help="embed every tree (write_report(all_trees=True))")
    args = ap.parse_args()
    tmp = args.keep or tempfile.mkdtemp()
    os.makedirs(tmp, exist_ok=True)
    n, p, epochs, n_trees, n_iter = (1_000, 3, 200, 230, 20) if args.large else (100_000, 20, 5, 10, 10)
    db = args.db
    if db is None:
        db = os.path.join(tmp, "run.db")
        if os.path.exists(db):
            os.remove(db)
        if args.large:
            rng = np.random.default_rng(0)
            x = rng.normal(size=(n, p))
            y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2]
        else:
            x, y = make_data(n, p)
        _, fit_s, fit_mib = measure(lambda: ORV.fit(x, y, epochs=epochs, n_trees=n_trees, n_iter=n_iter,
                                                    seed=1 if args.large else 42,
                                                    verbosity=0, visualdb=db))
        print(f"fit with visualdb (n={n}, p={p}, {epochs} epochs x {n_trees} trees, n_iter {n_iter}): "
              f"{fit_s:.2f} s, peak {fit_mib:.0f} MiB")
    con = sqlite3.connect(f"file:{os.path.abspath(db)}?mode=ro", uri=True)
    n_events = con.execute("SELECT COUNT(*) FROM events").fetchone()[0]
    con.close()
    print(f"run database: {os.path.getsize(db) / 2**20:.1f} MiB, {n_events} actions")
    out = os.path.join(tmp, "report.html")
    # In a process of its own: this one still holds the fit's memory, which would be counted as the report's.
    cmd = [sys.executable, "-m", "orv_py.report", db, "-o", out] + (["--all-trees"] if args.all_trees else [])
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    rep_s = time.perf_counter() - t0
    rep_mib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
    print(f"report produced: {rep_s:.2f} s, peak {rep_mib:.0f} MiB, "
          f"{os.path.getsize(out) / 2**20:.1f} MiB of HTML")
    for i, (wall, page, step_ms) in enumerate(open_in_chromium(out)):
        print(f"opened in headless Chromium #{i + 1}: {wall:.2f} s until every chart is drawn "
              f"({page:.2f} s by the page's clock; limit 5 s); one scrub step {step_ms:.1f} ms")
    if not args.keep:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
