"""Fits in child interpreters: thread-count independence of the saved model
and the console lines written to file descriptor 1."""

import pytest

from conftest import run_python

FIT = """
import sys
import numpy as np
from orv_py import ORV
rng = np.random.default_rng(77)
x = rng.normal(size=(300, 4))
y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.05 * rng.normal(size=300)
model, result = ORV.fit(x, y, 3, n_trees=8, n_iter=6, colsample_bytree=0.75, seed=2024, verbosity={verbosity})
"""


def test_saved_model_bytes_do_not_depend_on_thread_count(tmp_path):
    files = {}
    for threads in ("1", "4"):
        path = tmp_path / f"model_{threads}.orv"
        code = FIT.format(verbosity=0) + f"model.save({str(path)!r})\n"
        result = run_python(code, env_extra={"OMP_NUM_THREADS": threads})
        assert result.returncode == 0, result.stderr[-3000:]
        files[threads] = path.read_bytes()
    assert len(files["1"]) > 1000
    assert files["1"] == files["4"]


def console_lines(verbosity):
    result = run_python(FIT.format(verbosity=verbosity), env_extra={"OMP_NUM_THREADS": "2"})
    assert result.returncode == 0, result.stderr[-3000:]
    return result.stdout.splitlines()


def test_verbosity_zero_prints_nothing():
    assert console_lines(0) == []


def test_info_lines_and_verbosity_four_prints_as_one():
    info = console_lines(1)
    assert "[orv::forest::fitter] [INFO] Fitting epoch 0" in info
    assert info[0].startswith("[orv::forest::fitter] [INFO] Fitting boosted model with hyperparameters: ORVBoostedParams {")
    head = [line for line in info if line.startswith("[")]
    assert all(line.split("] [")[1].split("]")[0] == "INFO" for line in head)
    # Worker threads may interleave lines differently from run to run.
    assert sorted(console_lines(4)) == sorted(info)


@pytest.mark.parametrize("verbosity", [2, 3])
def test_higher_verbosity_adds_debug_lines(verbosity):
    lines = console_lines(verbosity)
    assert any("] [DEBUG] " in line for line in lines)
    assert "[orv::forest::fitter] [INFO] Fitting epoch 2" in lines
