#!/usr/bin/env bash
# ACP over standard input and output: 2,000 sequential "initialize" round
# trips from a node client, median per round trip, against a node NDJSON
# echo in the same rounds (bench/acp_stdio_roundtrip.mjs). The agent is
# `velq acp` of the Release tree (built first), or $VELQ_BIN; ACP_AGENT
# names another agent binary (the test agent, say). Exits 1 when the median
# ratio is above 1.5.
set -euo pipefail
cd "$(dirname "$0")/.."

MAX_RATIO=1.5
ROUNDS=${ROUNDS:-5}
if [ -n "${ACP_AGENT:-}" ]; then
  agent=("$(realpath "$ACP_AGENT")")
else
  if [ -n "${VELQ_BIN:-}" ]; then
    velq=$(realpath "$VELQ_BIN")
  else
    bash scripts/build.sh release velq
    velq="$PWD/build/release/src/cli/velq"
  fi
  agent=("$velq" acp)
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/config" "$scratch/work"
export HOME="$scratch/home" VELLOQ_CONFIG_HOME="$scratch/config"
cd "$scratch/work"
exec node "$OLDPWD/bench/acp_stdio_roundtrip.mjs" "$ROUNDS" "$MAX_RATIO" "${agent[@]}"
