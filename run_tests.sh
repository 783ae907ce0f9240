#!/usr/bin/env bash
# The project's one test command: builds and runs the C++ tests with CTest,
# installs the package with its test extra into a virtual environment under
# build/, and runs pytest. Exits non-zero if either suite fails; the last two
# lines of output are CTest's and pytest's own summary lines.
set -u
cd "$(dirname "$0")"

jobs=$(nproc)
build_dir=build/cpp
venv=build/venv
logs=build/logs
mkdir -p "$logs"

# ---- What the two suites need (bash .ci/run installs all of it on Debian) ----
missing=()
for tool in g++ cmake ninja; do command -v "$tool" >/dev/null || missing+=("$tool (command)"); done
[ -e /usr/include/sqlite3.h ] || missing+=("SQLite headers (Debian: libsqlite3-dev)")
[ -e /usr/include/gtest/gtest.h ] || missing+=("GoogleTest, for the C++ tests (Debian: libgtest-dev)")
[ -e /usr/include/eigen3/Eigen/Core ] || missing+=("Eigen 3.4, for the C++ tests (Debian: libeigen3-dev)")
{ command -v chromium || command -v chromium-browser; } >/dev/null ||
    missing+=("Chromium, else the report's two browser tests skip (Debian: chromium chromium-driver)")
if [ "${#missing[@]}" -gt 0 ]; then
    echo "run_tests.sh: missing on this machine:"
    printf '  - %s\n' "${missing[@]}"
    echo "  (as root on Debian, 'bash .ci/run' installs them and runs this script)"
fi

# ---- C++ ----
ctest_rc=1
ctest_summary="C++ tests were not run: the CMake configure or build failed"
if cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_TESTS=ON &&
   cmake --build "$build_dir" --parallel "$jobs"; then
    ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs" 2>&1 | tee "$logs/ctest.log"
    ctest_rc=${PIPESTATUS[0]}
    ctest_summary=$(grep -E '^[0-9]+% tests passed' "$logs/ctest.log" | tail -n 1)
    [ -n "$ctest_summary" ] || ctest_summary=$(tail -n 1 "$logs/ctest.log")
fi

# ---- Python ----
pytest_rc=1
pytest_summary="Python tests were not run: the package failed to install"
python=${PYTHON:-python3}
if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv" || { echo "cannot create the virtual environment $venv"; }
fi
if [ -x "$venv/bin/python" ] &&
   "$venv/bin/python" -m pip install --disable-pip-version-check --quiet ".[test]"; then
    "$venv/bin/python" -m pytest -p no:cacheprovider 2>&1 | tee "$logs/pytest.log"
    pytest_rc=${PIPESTATUS[0]}
    pytest_summary=$(tail -n 1 "$logs/pytest.log")
fi

echo
echo "$ctest_summary"
echo "$pytest_summary"
if [ "$ctest_rc" -ne 0 ] || [ "$pytest_rc" -ne 0 ]; then
    exit 1
fi
exit 0
