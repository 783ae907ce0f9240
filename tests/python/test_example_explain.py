"""The examples run end to end."""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_explain_example_writes_its_plots_database_and_report(tmp_path):
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "explain.py"), str(tmp_path)],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600,
                          env=dict(os.environ, MPLBACKEND="Agg"))
    assert proc.returncode == 0, proc.stderr
    for name in ("importance.png", "partial-dependence.png", "shape-functions.png", "training-curve.png",
                 "diabetes-run.db", "diabetes-report.html"):
        path = tmp_path / name
        assert path.stat().st_size > 1000, name
        assert str(path) in proc.stdout, name


def test_quickstart_example_runs(tmp_path):
    # The README's first command ends with this script.
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "quickstart.py")], cwd=tmp_path,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600)
    assert proc.returncode == 0, proc.stderr
    assert "saved, loaded and predicted again: identical" in proc.stdout
    assert list(tmp_path.iterdir()) == []  # its model file went to a temporary folder
