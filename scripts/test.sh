#!/usr/bin/env bash
# Builds and installs the package, then runs the C++ tests and the Python tests. Compiler
# warnings fail the build. The C++ tests are built in the same build folder as the package,
# with the same options (scripts/install.sh), so that nothing installed before is compiled again.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
bash scripts/install.sh -C cmake.define.KAV_BUILD_TESTS=ON

BUILD="build/$("$PYTHON" -c 'import sys; print(sys.implementation.cache_tag)')"
ctest --test-dir "$BUILD" --output-on-failure -j2

# Run from the tests folder so that the installed package, not the source tree, is imported.
(cd tests/python && "$PYTHON" -m pytest -q -p no:cacheprovider .)
