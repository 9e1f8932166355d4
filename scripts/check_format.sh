#!/usr/bin/env bash
# Fails when a C++ file differs from the house style (.clang-format), as the pinned formatter
# that scripts/setup.sh installs sees it. Run `scripts/check_format.sh --fix` to format them.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
if [ "${1:-}" = "--fix" ]; then
    clang-format -i "${files[@]}"
else
    clang-format --dry-run --Werror "${files[@]}"
fi
