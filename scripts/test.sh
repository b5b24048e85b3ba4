#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test,
# after checking the formatting.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build test

files=$(git ls-files '*.cpp' '*.hpp')
if ! clang-format --dry-run --Werror $files; then
  echo "clang-format: the files above need formatting (clang-format -i)" >&2
  exit 1
fi

cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug
