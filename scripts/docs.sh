#!/usr/bin/env bash
# Builds the documentation site into build/docs/html from docs/ and the installed package's
# docstrings, running every example of the user guide. Any Sphinx warning, and any example
# that raises, fails the build. Needs kav installed (scripts/install.sh) and the documentation
# tools (scripts/setup.sh installs them; pip install sphinx numpydoc pydata-sphinx-theme myst-nb).
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
OUT=${1:-build/docs}
echo "Building the documentation (runs every example of the user guide)..."
# -E: read every page afresh, since the examples depend on the installed package, which Sphinx
# does not watch.
"$PYTHON" -m sphinx -E -W --keep-going -q -b html -d "$OUT/doctrees" docs "$OUT/html"
echo "Documentation written to $OUT/html/index.html"
