#!/usr/bin/env bash
# Runs the Python tests against the extension module of a sanitizer build (KAV_SANITIZE=ON,
# built with KAV_PYTHON_PACKAGE_DIR=<build>/python/kav), plus many more damaged model files.
#
# The interpreter itself is not instrumented, so the AddressSanitizer runtime is preloaded
# (with libstdc++, whose exception functions the runtime must find at start-up), and Python
# allocates with malloc so that its objects are checked too. Leak detection is off: the
# interpreter does not free everything at exit, and its leaks would drown ours.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build-sanitize}
PYTHON=${PYTHON:-python3}
PACKAGE_PARENT="$PWD/$BUILD/python"

# The pure-Python part of the package beside the sanitized module.
mkdir -p "$PACKAGE_PARENT"
tar -C python --exclude='*.so' --exclude=__pycache__ -cf - kav | tar -C "$PACKAGE_PARENT" -xf -
ls "$PACKAGE_PARENT"/kav/_kavcore*.so >/dev/null

CXX_COMPILER=${CXX:-g++}
PRELOAD="$("$CXX_COMPILER" -print-file-name=libasan.so) $("$CXX_COMPILER" -print-file-name=libstdc++.so)"

cd tests/python
LD_PRELOAD="$PRELOAD" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
PYTHONMALLOC=malloc \
KAV_FUZZ_CASES=${KAV_FUZZ_CASES:-3000} \
KAV_SANITIZER_PRELOADED=1 \
PYTHONPATH="$PACKAGE_PARENT" \
    "$PYTHON" -m pytest -q -p no:cacheprovider .
