#!/usr/bin/env bash
# Streaming a long answer to the terminal's renderer: `velq prompt` with its
# standard output on /dev/null against the e2e mock model server, which
# streams 1 MB and 10 MB of Markdown without a blank line and in paragraphs,
# alternated in each round with `cmark-gfm` rendering the same text to
# /dev/null (whole processes both; bench/stream_render.mjs), then 4 MB of
# that prose as one line without any line end against the same 4 MB with
# its line ends. Builds the Release velq first, unless VELQ_BIN names a
# binary. Exits 1 when a median ratio velq / cmark-gfm is above 10, velq's
# 10 MB time is more than 12 times its 1 MB time, or the one line takes more
# than 2 times the text with line ends.
set -euo pipefail
cd "$(dirname "$0")/.."

MAX_RATIO=10
MAX_GROWTH=12
ROUNDS=${ROUNDS:-3}
command -v cmark-gfm >/dev/null || { echo "stream_render: cmark-gfm is not installed" >&2; exit 2; }
if [ -n "${VELQ_BIN:-}" ]; then
  velq=$(realpath "$VELQ_BIN")
else
  JOBS=${JOBS:-3} bash scripts/build.sh release velq
  velq="$PWD/build/release/src/cli/velq"
fi
bench_dir="$PWD/bench"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/config" "$scratch/work"
export HOME="$scratch/home" VELLOQ_CONFIG_HOME="$scratch/config" XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_DATA_HOME="$scratch/home/.local/share" XDG_CACHE_HOME="$scratch/home/.cache" XDG_STATE_HOME="$scratch/home/.local/state"
cd "$scratch/work"
exec node "$bench_dir/stream_render.mjs" "$velq" "$ROUNDS" "$MAX_RATIO" "$MAX_GROWTH" "$scratch"
