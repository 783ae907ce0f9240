"""The portable wheel from tools/build_wheel.sh installs offline into a fresh
virtual environment, with no compiler on PATH, and runs the quick start, under
CPython 3.11 and under a newer CPython (the one abi3 wheel serves both).

Skipped when dist/ holds no wheel of this version (run tools/build_wheel.sh);
.ci/run builds it first and sets ORV_WHEEL_REQUIRED=1, which turns the skip
into a failure."""

import glob
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import zipfile

import pytest

import orv_py

ROOT = pathlib.Path(__file__).resolve().parents[2]
DIST = ROOT / "dist"
WHEELHOUSE = ROOT / "build" / "wheelhouse"


def _wheel():
    wheels = sorted(DIST.glob(f"orv_py-{orv_py.__version__}-*.whl"))
    if not wheels:
        reason = f"no orv-py {orv_py.__version__} wheel in {DIST} (build it with tools/build_wheel.sh)"
        if os.environ.get("ORV_WHEEL_REQUIRED") == "1":
            pytest.fail(reason)
        pytest.skip(reason)
    return wheels[-1]


def _interpreter(minor):
    """A CPython 3.<minor> that runs: on PATH, or one of pyenv's builds."""
    candidates = [shutil.which(f"python3.{minor}")]
    candidates += sorted(glob.glob(os.path.expanduser(f"~/.pyenv/versions/3.{minor}.*/bin/python3.{minor}")))
    candidates += sorted(glob.glob(f"/usr/bin/python3.{minor}"))
    for exe in filter(None, candidates):
        proc = subprocess.run([exe, "-c", "import sys, venv; print(sys.version_info[:2])"],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if proc.returncode == 0 and proc.stdout.strip() == f"(3, {minor})":
            return exe
    return None


def test_the_wheel_is_abi3_and_manylinux():
    name = _wheel().name
    assert re.fullmatch(rf"orv_py-{re.escape(orv_py.__version__)}-cp311-abi3-manylinux_2_\d+_x86_64"
                        r"(\.manylinux_2_\d+_x86_64)*\.whl", name), name
    assert len(list(DIST.glob("orv_py-*.tar.gz"))) == 1  # the sdist it was built from
    with zipfile.ZipFile(_wheel()) as whl:
        names = whl.namelist()
    # SQLite and the C++ runtime are linked in; only the OpenMP runtime travels beside the extension.
    bundled = sorted(n.split("/")[1].split("-")[0] for n in names if n.startswith("orv_py.libs/") and not n.endswith("/"))
    assert bundled == ["libgomp"], bundled
    assert any(n.endswith(".dist-info/licenses/LICENSE") or n.endswith(".dist-info/LICENSE") for n in names), names


@pytest.mark.parametrize("minor", [11, 12, 13])
def test_the_wheel_installs_offline_and_runs_the_quick_start(tmp_path, minor):
    wheel = _wheel()
    exe = sys.executable if sys.version_info[:2] == (3, minor) else _interpreter(minor)
    if exe is None:
        if minor == 11:
            pytest.fail("no CPython 3.11 found")
        pytest.skip(f"no CPython 3.{minor} on this machine")
    venv = tmp_path / "venv"
    subprocess.run([exe, "-m", "venv", str(venv)], check=True, stdin=subprocess.DEVNULL)
    bin_dir = venv / "bin"
    # Only the new environment's own bin: no compiler, no CMake, nothing to build from source with.
    env = {"PATH": str(bin_dir), "HOME": str(tmp_path), "LANG": "C.UTF-8", "PIP_CONFIG_FILE": os.devnull}
    assert all(shutil.which(tool, path=env["PATH"]) is None for tool in ("g++", "gcc", "c++", "cc", "cmake"))
    pip = subprocess.run([str(bin_dir / "python"), "-m", "pip", "install", "--disable-pip-version-check", "--quiet",
                          "--only-binary=:all:", "--no-index", "--find-links", str(DIST), "--find-links",
                          str(WHEELHOUSE), f"{wheel.parent / wheel.name}[examples]"],
                         capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=900)
    assert pip.returncode == 0, pip.stdout + pip.stderr

    shutil.copy(ROOT / "examples" / "quickstart.py", tmp_path / "quickstart.py")
    run = subprocess.run([str(bin_dir / "python"), "quickstart.py"], cwd=tmp_path, capture_output=True, text=True,
                         env=env, stdin=subprocess.DEVNULL, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "saved, loaded and predicted again: identical" in run.stdout

    # It is the wheel's module that ran, built portable, and it reports so.
    probe = subprocess.run([str(bin_dir / "python"), "-c", "import json, orv_py; print(orv_py.__file__); "
                            "print(json.dumps(orv_py._orv_py._BUILD_INFO)); orv_py.show_versions()"],
                           cwd=tmp_path, capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL)
    assert probe.returncode == 0, probe.stderr
    assert probe.stdout.startswith(str(venv)), probe.stdout
    info = json.loads(probe.stdout.splitlines()[1])
    assert info["cxx_runtime"] == "static" and info["sqlite"].endswith("(static)"), info
    assert info["version"] == orv_py.__version__
