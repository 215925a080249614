#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it
# with the checked-in .clang-format. `scripts/check-format.sh --fix` rewrites
# the files instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.h' '*.cpp')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
# One clang-format per batch of files, batches on every core; a batch that
# fails is checked file by file to name what is not formatted.
bad=$(printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "$(nproc)" sh -c '
  clang-format --dry-run --Werror "$@" >/dev/null 2>&1 && exit 0
  for f in "$@"; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 ||
      echo "not formatted: $f (run scripts/check-format.sh --fix)"
  done
  exit 0' check-format)
if [ -n "$bad" ]; then
  echo "$bad"
  exit 1
fi
echo "format check: ${#files[@]} files formatted"
