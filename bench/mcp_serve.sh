#!/usr/bin/env bash
# `velq mcp serve` from spawn to its answer to "initialize": the process is
# fed one initialize request and ends at the end of its input, timed against
# `velq --version` in the same run (hyperfine, no shell; both through the
# same stdin wrapper). Builds the Release tree first, unless VELQ_BIN names
# a binary. Exits 1 when the median ratio is above 1.5.
set -euo pipefail
cd "$(dirname "$0")/.."

MAX_RATIO=1.5
source bench/whole_process.sh
mkdir -p "$scratch/work"
cd "$scratch/work"
cc -O2 -o "$scratch/with_stdin" "$OLDPWD/bench/with_stdin.c"
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' \
  > "$scratch/initialize.jsonl"

# The answer must be there, or the timing means nothing.
reply=$("$scratch/with_stdin" "$scratch/initialize.jsonl" "$velq" mcp serve)
case "$reply" in
  '{"jsonrpc":"2.0","id":1,"result":'*) ;;
  *) echo "mcp serve did not answer initialize: $reply" >&2; exit 1 ;;
esac

rm -f "$out"/mcp-serve-*.json "$out/mcp-serve-warnings.log"
for round in $(seq 1 "$ROUNDS"); do
  hyperfine --shell=none --style none --warmup "$WARMUP" --runs "$RUNS" \
    --export-json "$out/mcp-serve-$round.json" \
    --command-name "mcp serve initialize" "$scratch/with_stdin $scratch/initialize.jsonl $velq mcp serve" \
    --command-name "velq --version" "$scratch/with_stdin /dev/null $velq --version" \
    2>>"$out/mcp-serve-warnings.log" >/dev/null
done

python3 - "$out" "$ROUNDS" "$MAX_RATIO" <<'PY'
import json, statistics, sys
out, rounds, max_ratio = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
ratios = []
print(f"{'round':>5}  {'mcp serve init':>15}  {'--version':>10}  ratio")
for n in range(1, rounds + 1):
    results = {r["command"]: r for r in json.load(open(f"{out}/mcp-serve-{n}.json"))["results"]}
    serve, version = results["mcp serve initialize"]["median"], results["velq --version"]["median"]
    ratios.append(serve / version)
    print(f"{n:>5}  {serve * 1e3:>12.3f} ms  {version * 1e3:>7.3f} ms  {serve / version:.2f}x")
ratio = statistics.median(ratios)
print(f"median ratio mcp serve initialize / velq --version: {ratio:.2f}x (target <= {max_ratio:.1f}x)")
ok = ratio <= max_ratio
print("mcp serve start-up target: " + ("met" if ok else "MISSED"))
sys.exit(0 if ok else 1)
PY
