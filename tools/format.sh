#!/usr/bin/env bash
# format.sh [--check]: clang-format (the project's .clang-format) over every
# C and C++ source git tracks. With --check it changes nothing and fails,
# naming each file and line, where a file is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
if [ "${1:-}" = --check ]; then
  clang-format --dry-run --Werror "${sources[@]}"
else
  clang-format -i "${sources[@]}"
fi
