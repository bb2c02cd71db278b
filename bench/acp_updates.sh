#!/usr/bin/env bash
# ACP session updates: 100,000 text deltas of one prompt turn through the
# observer, the turn's channel and the line writer, against a plain writer
# of the same lines, both read by one node line counter
# (bench/acp_updates.mjs). The agent is the test agent of the Release tree
# (built first) or $ACP_AGENT. Exits 1 when the median ratio is below 0.5.
set -euo pipefail
cd "$(dirname "$0")/.."

MIN_RATIO=0.5
ROUNDS=${ROUNDS:-5}
if [ -n "${ACP_AGENT:-}" ]; then
  agent=$(realpath "$ACP_AGENT")
else
  bash scripts/build.sh release acp_test_agent
  agent="$PWD/build/release/tests/unit/runtime/acp/acp_test_agent"
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home"
export HOME="$scratch/home"
exec node bench/acp_updates.mjs "$ROUNDS" "$MIN_RATIO" "$agent"
