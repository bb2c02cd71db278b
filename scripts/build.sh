#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh release|debug [target...]
# With targets, only those and what they need are built (run.sh builds only velq).
# release: optimised, what `velq` runs from. debug: AddressSanitizer + UBSan,
# what the tests run against.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release) dir=build/release; flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  debug) dir=build/debug; flags=(-DCMAKE_BUILD_TYPE=Debug -DVELQ_SANITIZE=ON) ;;
  *) echo "usage: scripts/build.sh release|debug" >&2; exit 2 ;;
esac
if [ "${CI:-}" = "true" ]; then flags+=(-DVELQ_WERROR=ON); fi
cmake -S . -B "$dir" -G Ninja "${flags[@]}" ${VELQ_CMAKE_FLAGS:-} >/dev/null
targets=("${@:2}")
cmake --build "$dir" -j "${JOBS:-$(nproc)}" ${targets[@]:+--target "${targets[@]}"}
