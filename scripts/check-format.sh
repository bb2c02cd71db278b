#!/usr/bin/env bash
# Checks that every tracked C and C++ file is formatted with the checkout's
# .clang-format. Prints each file that differs and exits non-zero if any
# does. Usage: scripts/check-format.sh [file...] (default: every tracked file)
# Fix a file with `clang-format -i FILE`, or only your changed lines with
# `git clang-format main`.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null 2>&1; then
  echo "check-format: clang-format is not installed (scripts/install-deps.sh build)" >&2
  exit 2
fi
if [ "$#" -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
fi
[ "${#files[@]}" -gt 0 ] || exit 0
# Batches of files on every core; each batch keeps only the names of its
# files that differ ("FILE:LINE:COL: error: ..."), so the jobs' short outputs
# do not interleave.
mapfile -t bad < <(printf '%s\0' "${files[@]}" |
  xargs -0 -n 64 -P "$(nproc)" sh -c \
    'clang-format --dry-run --Werror "$@" 2>&1 | sed -n "s/^\(.*\):[0-9]*:[0-9]*: error: .*/\1/p" | sort -u' sh |
  sort -u)
if [ "${#bad[@]}" -gt 0 ]; then
  printf 'check-format: not formatted: %s\n' "${bad[@]}" >&2
  echo "check-format: ${#bad[@]} of ${#files[@]} files differ from .clang-format" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
