#!/usr/bin/env bash
# Builds the ThreadSanitizer tree with only the unit suites whose code runs
# several threads (the process layer and channels, the JSON-RPC connection
# and the ACP servers, MCP transports, sub-agent jobs) and runs them.
# Usage: scripts/tsan.sh [suite...] (default: the suites below)
set -euo pipefail
cd "$(dirname "$0")/.."
suites=("$@")
if [ "${#suites[@]}" -eq 0 ]; then
  suites=(support_tests runtime_acp_tests runtime_mcp_tests tools_agent_store_tests)
fi
bash scripts/build.sh tsan "${suites[@]}"
# A race fails the suite; the second stack of a report shows where the other
# side of the race came from.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
pattern=$(IFS='|'; echo "^(${suites[*]})\$")
ctest --test-dir build/tsan --output-on-failure -j "$(nproc)" -R "$pattern"
