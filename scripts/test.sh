#!/usr/bin/env bash
# Installs everything, builds the sanitizer tree, runs the unit tests (ctest),
# the end-to-end suite against the built binary, then the set-up tests (a clean
# clone built and run the way README says, on Node.js 18). Exits non-zero if
# anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build test
# The suite's pinned peers need Node.js 20 or newer: where the system's is
# older, the pinned one install-deps put into .cache comes first on PATH.
nodebin=$(bash scripts/pinned-node.sh scripts/node 20)
if [ -n "$nodebin" ]; then export PATH="$nodebin:$PATH"; fi
bash scripts/build.sh debug
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build/debug --output-on-failure -j "$(nproc)"
mapfile -t e2e < <(find tests/e2e -name '*.test.mjs' -not -path '*/node_modules/*' | sort)
if [ "${#e2e[@]}" -gt 0 ]; then
  VELQ_BIN="$PWD/build/debug/src/cli/velq" node --test --test-reporter=spec "${e2e[@]}"
fi
node --test --test-reporter=spec tests/setup/*.test.mjs
