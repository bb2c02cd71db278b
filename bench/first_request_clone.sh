#!/usr/bin/env bash
# Time to the model in a fresh clone: a generated repository (200 commits,
# 1,000 files) is cloned anew for every run; `velq prompt hi` runs once in
# the clone (its git probes find the index a clone leaves stale and refresh
# it in the background), then the timed second run alternates with `curl`
# posting the body velq sent to the same e2e mock
# (bench/first_request_clone.mjs). Builds the Release velq first, unless
# VELQ_BIN names a binary. Exits 1 when the median ratio is above 2.5.
set -euo pipefail
cd "$(dirname "$0")/.."

MAX_RATIO=2.5
ROUNDS=${ROUNDS:-5}
RUNS=${RUNS:-6}
if [ -n "${VELQ_BIN:-}" ]; then
  velq=$(realpath "$VELQ_BIN")
else
  bash scripts/build.sh release velq
  velq="$PWD/build/release/src/cli/velq"
fi
bench_dir="$PWD/bench"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/config" "$scratch/origin" "$scratch/clones"
export HOME="$scratch/home" VELLOQ_CONFIG_HOME="$scratch/config"
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1

# The same repository as bench/first_request.sh, committed clean: a clone
# has no staged or unstaged change, only the index its checkout wrote.
cd "$scratch/origin"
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

cd "$scratch/clones"
exec node "$bench_dir/first_request_clone.mjs" "$velq" "$scratch/origin" "$ROUNDS" "$RUNS" "$MAX_RATIO"
