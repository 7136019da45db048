#!/usr/bin/env bash
# Fails, listing them, when any of the project's C++ and CUDA sources differ from what
# clang-format 14 (Debian 12's) makes of them with the tree's .clang-format.
# Usage: scripts/check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
FORMAT=${CLANG_FORMAT:-clang-format-14}
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cu' '*.cuh' ':!third_party')
if [[ "${1:-}" == "--fix" ]]; then
  "$FORMAT" -i "${files[@]}"
  exit 0
fi
"$FORMAT" --dry-run -Werror "${files[@]}"
