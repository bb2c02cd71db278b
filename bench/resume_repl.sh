#!/usr/bin/env bash
# Resume into the piped REPL: `velq --resume FILE` of a generated ~200 MB
# session with "/exit" on standard input and its output read through a pipe,
# against `cat FILE` read through the same kind of pipe, and `velq --resume
# latest` in a store holding OTHERS older sessions as large, alternated in
# rounds (bench/resume_repl.mjs). Builds the Release tree first, unless
# VELQ_BIN names a binary. Exits 1 when velq's median rate is below 150 MB/s
# or latest takes more than 1.2 times as long as FILE.
set -euo pipefail
cd "$(dirname "$0")/.."

MIN_MB_PER_S=150
MAX_LATEST_RATIO=1.2
OTHERS=${OTHERS:-3}
ROUNDS=${ROUNDS:-5}
SESSION_MB=${SESSION_MB:-200}
bench_dir="$PWD/bench"
source bench/whole_process.sh
export XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_CACHE_HOME="$scratch/home/.cache" XDG_STATE_HOME="$scratch/home/.local/state"
mkdir -p "$scratch/work" && cd "$scratch/work"
# Not exec: the EXIT trap removes the scratch folder and its large session.
node "$bench_dir/resume_repl.mjs" "$velq" "$ROUNDS" "$SESSION_MB" "$MIN_MB_PER_S" "$OTHERS" "$MAX_LATEST_RATIO"
