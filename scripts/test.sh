#!/usr/bin/env bash
# Builds and installs the package, then runs the C++ tests and the Python tests. Compiler
# warnings fail the build.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
echo "Building and installing kav (the first build compiles the C++ core: a few minutes)..."
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation \
    -C cmake.define.KAV_WARNINGS_AS_ERRORS=ON .

cmake -S . -B build-tests -G Ninja -DKAV_BUILD_PYTHON=OFF -DKAV_WARNINGS_AS_ERRORS=ON
cmake --build build-tests -j2
ctest --test-dir build-tests --output-on-failure -j2

# Run from the tests folder so that the installed package, not the source tree, is imported.
(cd tests/python && "$PYTHON" -m pytest -q -p no:cacheprovider .)
