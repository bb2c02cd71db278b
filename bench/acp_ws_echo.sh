#!/usr/bin/env bash
# ACP over WebSocket: 2,000 sequential "initialize" round trips from a node
# `ws` client to `velq acp serve --port 0`, median per round trip, against a
# node `ws` echo server measured in the same rounds
# (bench/acp_ws_echo.mjs). velq is the Release tree's (built first) or
# $VELQ_BIN; `ws` comes from tests/e2e (installed by scripts/install-deps.sh).
# Exits 1 when the median ratio is above 1.2.
set -euo pipefail
cd "$(dirname "$0")/.."

MAX_RATIO=1.2
ROUNDS=${ROUNDS:-5}
if [ -n "${VELQ_BIN:-}" ]; then
  velq=$(realpath "$VELQ_BIN")
else
  bash scripts/build.sh release velq
  velq="$PWD/build/release/src/cli/velq"
fi
[ -d tests/e2e/node_modules/ws ] || bash scripts/install-deps.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/config" "$scratch/work"
export HOME="$scratch/home" VELLOQ_CONFIG_HOME="$scratch/config"
repo=$PWD
cd "$scratch/work"
exec node "$repo/bench/acp_ws_echo.mjs" "$ROUNDS" "$MAX_RATIO" "$velq"
