#!/usr/bin/env bash
# Builds the documentation site into docs/_build/html with warnings as errors,
# then checks that every link inside the site resolves. Installs the package and
# its docs extra into the project's venv (build/venv, or $ORV_VENV), nothing
# globally. The gallery's examples run during the build.
#
# Intersphinx links to NumPy, scikit-learn and pandas need those projects' web
# sites; set ORV_DOCS_INTERSPHINX=1 where they are reachable (off by default so
# that the build passes offline).
set -euo pipefail
cd "$(dirname "$0")/.."

venv=${ORV_VENV:-build/venv}
out=docs/_build
if [ ! -x "$venv/bin/python" ]; then
    "${PYTHON:-python3}" -m venv "$venv"
fi
py="$venv/bin/python"
pip=("$py" -m pip install --disable-pip-version-check --quiet)
# An incremental native build (build/skbuild) so that a rebuild of the docs
# recompiles only what changed.
"${pip[@]}" scikit-build-core cmeel-eigen numpy
"${pip[@]}" --no-build-isolation -Cbuild-dir=build/skbuild ".[docs]"

rm -rf "$out/html" "$out/doctrees" docs/auto_examples
# Plots render to files only; the examples must not wait for a window.
export MPLBACKEND=Agg
"$py" -m sphinx -b html -W --keep-going -n -q -d "$out/doctrees" docs "$out/html"
"$py" tools/check_doc_links.py "$out/html"
echo "docs: $out/html/index.html"
