#!/usr/bin/env bash
# Builds kav and installs it into the current Python environment, with the options every build
# of this checkout shares: compiler warnings fail the build, and no build isolation, so that the
# one build folder (build/<Python cache tag>) is reused and a later install, or scripts/test.sh,
# compiles only what changed. Arguments are passed on to pip (scripts/test.sh adds the C++
# tests to the same build).
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
echo "Building and installing kav (the first build compiles the C++ core: several minutes on" \
     "two cores; the compiler's progress follows)..."
"$PYTHON" -m pip install -v --disable-pip-version-check --no-build-isolation \
    -C cmake.define.KAV_WARNINGS_AS_ERRORS=ON "$@" .
