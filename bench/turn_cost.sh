#!/usr/bin/env bash
# A later turn's cost through the binary: the second of two prompts piped
# into `velq --resume FILE`, on a 10-message session against a 2,000-message
# one (tool outputs of 2 KB), alternated in rounds against the e2e mock model
# server, each turn timed without the mock's own time; the CPU time of the
# second turn on resumed sessions of 70 and 235 MB against `curl` sending that
# turn's request body to the same server; then the peak RSS of one turn, one
# turn that auto-compacts and `/compact` on a session of about 50 MB
# (bench/turn_cost.mjs). Prints each target and whether it was met; exits 1
# when the median ratio is above 1.5, a huge session's turn costs more than
# 2x curl's CPU time, or the turn's peak is above 3x the session file's size.
#
#   bench/turn_cost.sh                                   builds the Release velq first
#   VELQ_BIN=path/to/velq ROUNDS=7 RUNS=10 BIG_MB=50 HUGE_MB=70,235 bench/turn_cost.sh
#   (defaults: 5 rounds of 6 runs, 3 runs per huge session; HUGE_MB= skips them)
set -euo pipefail
cd "$(dirname "$0")/.."

MAX_RATIO=1.5
MAX_CURL_RATIO=2
MAX_TURN_RATIO=3
ROUNDS=${ROUNDS:-5}
RUNS=${RUNS:-6}
SMALL=${SMALL:-10}
LARGE=${LARGE:-2000}
BIG_MB=${BIG_MB:-50}
OUTPUT=${OUTPUT:-2048}
HUGE_MB=${HUGE_MB-70,235}
HUGE_RUNS=${HUGE_RUNS:-3}
bench_dir="$PWD/bench"
source bench/whole_process.sh
mkdir -p "$scratch/work"
export XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_CACHE_HOME="$scratch/home/.cache" XDG_STATE_HOME="$scratch/home/.local/state"
cc -O2 -o "$scratch/maxrss" bench/maxrss.c
cd "$scratch/work"
node "$bench_dir/turn_cost.mjs" "$velq" "$scratch/maxrss" "$ROUNDS" "$RUNS" "$SMALL" "$LARGE" "$BIG_MB" "$MAX_RATIO" "$MAX_TURN_RATIO" \
  "$OUTPUT" "$HUGE_MB" "$MAX_CURL_RATIO" "$HUGE_RUNS"
