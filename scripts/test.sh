#!/usr/bin/env bash
# Installs everything, checks the formatting, builds the sanitizer tree, runs
# the unit tests (ctest) and the end-to-end suite against the built binary;
# builds the Release tree with warnings as errors (velq, tests and benches);
# runs the set-up tests (a clean clone built and run the way README says, on
# Node.js 18) and builds a ThreadSanitizer tree whose threaded unit suites it
# runs.
# Exits non-zero if anything fails; a formatting failure lets the rest run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build test
# The suite's pinned peers need Node.js 20 or newer: where the system's is
# older, the pinned one install-deps put into .cache comes first on PATH.
nodebin=$(bash scripts/pinned-node.sh scripts/node 20)
if [ -n "$nodebin" ]; then export PATH="$nodebin:$PATH"; fi
format=0
bash scripts/check-format.sh || format=$?
# The benches are built in the Release tree below, with warnings as errors.
VELQ_CMAKE_FLAGS="-DVELQ_BUILD_BENCH=OFF ${VELQ_CMAKE_FLAGS:-}" bash scripts/build.sh debug
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build/debug --output-on-failure -j "$(nproc)"
mapfile -t e2e < <(find tests/e2e -name '*.test.mjs' -not -path '*/node_modules/*' | sort)
if [ "${#e2e[@]}" -gt 0 ]; then
  # node runs one file at a time where it sees two cores, but a file spends
  # most of its time waiting on velq and its peers: four at once keep two
  # cores busy (18 minutes down to 5 there). Where there are more, one a core.
  jobs=$(nproc)
  jobs=$((jobs > 4 ? jobs - 1 : 4))
  VELQ_BIN="$PWD/build/debug/src/cli/velq" node --test --test-concurrency="$jobs" --test-reporter=spec "${e2e[@]}"
fi
# Release: what users run, so it must build without a warning; the tests and
# benches are built (not run) so none of them hides a warning either. (Built
# beside the suites, even at idle priority, it slowed them by more than it
# gained on two cores.)
VELQ_WERROR=1 VELQ_CMAKE_FLAGS="-DVELQ_BUILD_TESTS=ON -DVELQ_BUILD_BENCH=ON ${VELQ_CMAKE_FLAGS:-}" bash scripts/build.sh release
# The set-up tests build velq again in a clean clone; with the same flags as
# the tree above, every unit of it comes from the compiler cache.
VELQ_WERROR=1 node --test --test-reporter=spec tests/setup/*.test.mjs
bash scripts/tsan.sh
exit "$format"
