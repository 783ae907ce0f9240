"""orv_py.show_versions(): what a bug report should say about the installation."""

import os
import platform
import sys
from importlib.metadata import PackageNotFoundError, version


def _version_of(dist: str) -> str | None:
    try:
        return version(dist)
    except PackageNotFoundError:
        return None


def _versions() -> dict[str, dict[str, object]]:
    from . import __version__, _orv_py

    build = dict(_orv_py._BUILD_INFO)
    threads: dict[str, object] = {
        "native_threads": _orv_py._native_threads(),
        "cpu_count": os.cpu_count(),
        "OMP_NUM_THREADS": os.environ.get("OMP_NUM_THREADS", "(unset)"),
    }
    return {
        "orv-py": {"version": __version__, "native module": build.pop("version"), "path": os.path.dirname(__file__)},
        "system": {"python": sys.version.replace("\n", " "), "executable": sys.executable,
                   "machine": platform.platform()},
        "dependencies": {name: _version_of(name) for name in
                         ("numpy", "scikit-learn", "scipy", "pandas", "matplotlib", "plotly", "dask", "threadpoolctl")},
        "build": build,
        "threads": threads,
    }


def show_versions(file=None) -> None:
    """Print the versions of orv-py, Python and the dependencies, how the
    native module was built (compiler, flags, SQLite, the C++ runtime) and the
    thread count a fit would use. Paste its output into a bug report.

    Parameters
    ----------
    file : text stream, optional
        Where to print; standard output by default.
    """
    out = sys.stdout if file is None else file
    for section, rows in _versions().items():
        print(f"\n{section}:", file=out)
        width = max(len(k) for k in rows)
        for key, value in rows.items():
            print(f"  {key:>{width}}: {'not installed' if value is None else value}", file=out)
