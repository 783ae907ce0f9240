"""The examples run end to end."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.parametrize("given_dir", [True, False], ids=["output-dir-given", "default-temp-dir"])
def test_explain_example_writes_its_plots_database_and_report(tmp_path, given_dir):
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    args = [str(tmp_path / "out")] if given_dir else []
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "explain.py"), *args], cwd=cwd,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600,
                          env=dict(os.environ, MPLBACKEND="Agg"))
    assert proc.returncode == 0, proc.stderr
    report = pathlib.Path(re.search(r"report: (\S+)", proc.stdout).group(1))
    out = report.parent
    try:
        assert out == tmp_path / "out" if given_dir else out.parent == pathlib.Path(tempfile.gettempdir())
        for name in ("importance.png", "partial-dependence.png", "shape-functions.png", "training-curve.png",
                     "diabetes-run.db", "diabetes-report.html"):
            path = out / name
            assert path.stat().st_size > 1000, name
            assert str(path) in proc.stdout, name
        assert list(cwd.iterdir()) == []  # nothing left in the current folder
    finally:
        if not given_dir:
            shutil.rmtree(out)


def test_quickstart_example_runs(tmp_path):
    # The README's first command ends with this script.
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "quickstart.py")], cwd=tmp_path,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600)
    assert proc.returncode == 0, proc.stderr
    assert "saved, loaded and predicted again: identical" in proc.stdout
    assert list(tmp_path.iterdir()) == []  # its model file went to a temporary folder
