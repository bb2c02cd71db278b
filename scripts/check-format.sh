#!/usr/bin/env bash
# Checks the formatting of the C and C++ lines changed since the commit named
# in scripts/format-base against the checkout's .clang-format (most of the
# tree predates the check, so only what changes is held to it). Prints the
# diff clang-format would make and exits non-zero if there is one.
# Usage: scripts/check-format.sh [file...] (with files: those files whole)
# Fix your changed lines with `git clang-format $(cat scripts/format-base)`.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null 2>&1 || ! command -v git-clang-format >/dev/null 2>&1; then
  echo "check-format: clang-format is not installed (scripts/install-deps.sh build)" >&2
  exit 2
fi
if [ "$#" -gt 0 ]; then
  clang-format --dry-run --Werror "$@"
  exit
fi
base=$(cat scripts/format-base)
if ! git rev-parse -q --verify "$base^{commit}" >/dev/null; then
  echo "check-format: the base commit $base is not in this clone's history" >&2
  exit 2
fi
out=$(git clang-format --diff "$base" -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' 2>&1) || true
case "$out" in
  *"did not modify any files"* | *"no modified files to format"* | "") echo "check-format: the lines changed since ${base:0:10} are formatted" ;;
  *)
    printf '%s\n' "$out" >&2
    echo "check-format: lines changed since ${base:0:10} differ from .clang-format (git clang-format $base)" >&2
    exit 1
    ;;
esac
