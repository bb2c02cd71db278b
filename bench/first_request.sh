#!/usr/bin/env bash
# Time to the model: `velq prompt hi` in a generated git repository (200
# commits, 1,000 files) against the e2e mock model server, alternated with
# `curl` posting the body velq sent to the same mock, in one run
# (bench/first_request.mjs).
#
#   bench/first_request.sh           the repository with a staged and an
#                                    unstaged change; then a second turn in one
#                                    piped REPL session, without the mock's own
#                                    time. Exits 1 when the median ratio is
#                                    above 2.5 or the second turn adds more
#                                    than 5 ms of velq's own time.
#   bench/first_request.sh --clone   the repository committed clean and cloned
#                                    anew for every run; velq runs once in the
#                                    clone untimed (its git probes find the
#                                    index a checkout leaves stale and refresh
#                                    it), then the second run is timed. Exits 1
#                                    when the median ratio is above 2.5.
#
# Builds the Release velq first, unless VELQ_BIN names a binary.
set -euo pipefail
cd "$(dirname "$0")/.."

clone=0
case "${1:-}" in
  --clone) clone=1 ;;
  "") ;;
  *) echo "usage: $0 [--clone]" >&2; exit 2 ;;
esac

MAX_RATIO=2.5
MAX_SECOND_TURN_MS=5
if [ "$clone" = 1 ]; then
  ROUNDS=${ROUNDS:-5}
  RUNS=${RUNS:-6}
else
  ROUNDS=${ROUNDS:-7}
  RUNS=${RUNS:-10}
fi
bench_dir="$PWD/bench"
source bench/whole_process.sh
mkdir -p "$scratch/repo"
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1

# 1,000 files in 20 directories; 200 commits, each after the first touching
# five files.
cd "$scratch/repo"
git init -q -b main
git config user.name bench && git config user.email bench@example.invalid && git config commit.gpgsign false
for d in $(seq -w 0 19); do
  mkdir -p "src/d$d"
  for f in $(seq -w 0 49); do printf 'file %s/%s\nline two\n' "$d" "$f" > "src/d$d/f$f.txt"; done
done
git add -A && git commit -q -m "commit 1"
for c in $(seq 2 200); do
  for k in 0 1 2 3 4; do
    n=$(( (c * 5 + k) % 1000 ))
    printf 'change %s\n' "$c" >> "src/d$(printf %02d $((n / 50)))/f$(printf %02d $((n % 50))).txt"
  done
  git commit -q -a -m "commit $c"
done

# node is not exec'd: the EXIT trap removes the scratch folder and its clones.
if [ "$clone" = 1 ]; then
  # A clone has no staged or unstaged change, only the index its checkout wrote.
  mkdir -p "$scratch/clones" && cd "$scratch/clones"
  node "$bench_dir/first_request.mjs" "$velq" "$ROUNDS" "$RUNS" "$MAX_RATIO" "$MAX_SECOND_TURN_MS" "$scratch/repo"
  exit
fi
# A staged and an unstaged change, so the diffs have work to do.
echo staged >> src/d00/f00.txt && git add src/d00/f00.txt
echo unstaged >> src/d01/f01.txt
# Sessions velq writes under .velq/ must not grow the status it reports.
echo ".velq/" >> .git/info/exclude
node "$bench_dir/first_request.mjs" "$velq" "$ROUNDS" "$RUNS" "$MAX_RATIO" "$MAX_SECOND_TURN_MS"
