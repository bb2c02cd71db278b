#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh release|debug|tsan [target...]
# With targets, only those and what they need are built (run.sh builds only velq).
# release: optimised, what `velq` runs from (with the unit tests when GoogleTest
# is installed). debug: AddressSanitizer + UBSan, what the tests run against;
# it builds the micro-benchmarks too (not run), so none falls behind the code.
# tsan: ThreadSanitizer, for the unit suites whose code runs several threads.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release) dir=build/release; flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  debug) dir=build/debug; flags=(-DCMAKE_BUILD_TYPE=Debug -DVELQ_SANITIZE=ON -DVELQ_BUILD_TESTS=ON -DVELQ_BUILD_BENCH=ON) ;;
  tsan) dir=build/tsan; flags=(-DCMAKE_BUILD_TYPE=Debug -DVELQ_TSAN=ON -DVELQ_BUILD_TESTS=ON) ;;
  *) echo "usage: scripts/build.sh release|debug|tsan [target...]" >&2; exit 2 ;;
esac
# Warnings are errors in CI and when VELQ_WERROR=1; set on every configure, so
# a tree once built that way does not stay so.
if [ "${CI:-}" = "true" ] || [ "${VELQ_WERROR:-}" = "1" ]; then flags+=(-DVELQ_WERROR=ON); else flags+=(-DVELQ_WERROR=OFF); fi
# Paths relative to the checkout and no working directory in the hash, so a
# fresh clone elsewhere (as CI makes) hits the cache a previous one filled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Units start from a precompiled header (cmake/velq.cmake); ccache caches
# them only with these two.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros
# This build's own counters, for the hit rate CI prints.
mkdir -p "$dir"
export CCACHE_STATSLOG="$PWD/$dir/ccache-stats.log"
rm -f "$CCACHE_STATSLOG"
cmake -S . -B "$dir" -G Ninja "${flags[@]}" ${VELQ_CMAKE_FLAGS:-} >/dev/null
targets=("${@:2}")
cmake --build "$dir" -j "${JOBS:-$(nproc)}" ${targets[@]:+--target "${targets[@]}"}
if [ "${CI:-}" = "true" ] && [ -f "$CCACHE_STATSLOG" ]; then
  ccache --show-log-stats -v 2>/dev/null | awk '/Hits:/ && !h {h=1; print "ccache: " $0} /Misses:/ && !m {m=1; print "ccache: " $0}' >&2 || true
fi
