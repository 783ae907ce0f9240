import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from orv_py import ORV


def make_data(n=120, p=3, seed=12345):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    y = 1.5 * x[:, 0] - np.abs(x[:, 1]) + 0.1 * rng.normal(size=n)
    return x, y


def interaction_data(n=240, p=4, seed=2):
    """A target with a smooth effect and an interaction, for fits that need a few epochs' worth of structure."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.1 * rng.normal(size=n)
    return x, y


@pytest.fixture(scope="session")
def data():
    x, y = make_data()
    x.setflags(write=False)
    y.setflags(write=False)
    return x, y


@pytest.fixture(scope="session")
def fitted(data):
    """A small boosted model shared by the read-only tests."""
    x, y = data
    return ORV.fit(x, y, 3, n_trees=4, n_iter=5, seed=3, verbosity=0)


# Source for a child interpreter that loads candidate model files: writes
# `content` to `scratch` and returns the loaded ORV, or None when the loader
# rejects the file with its own message. The child must import ORV.
LOAD_OR_REJECT = """
def load_or_reject(content, scratch):
    with open(scratch, "wb") as f:
        f.write(content)
    try:
        return ORV.load(scratch)
    except ValueError as e:
        assert str(e).startswith("Failed to deserialize ORV model: "), e
        return None
"""


def run_python(code, env_extra=None, timeout=600):
    """Runs code in a fresh interpreter; a crash shows as a signal exit code."""
    env = dict(os.environ)
    env.update(env_extra or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        timeout=timeout,
        stdin=subprocess.DEVNULL,
    )
