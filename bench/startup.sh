#!/usr/bin/env bash
# Whole-process start-up: `velq --version` against /bin/true (hyperfine,
# no shell in between), and velq's peak resident memory for the same call.
# Builds the Release tree first, unless VELQ_BIN names a binary to measure.
# Results go to build/bench-results/. Exits 1 when a target is missed: median at most
# 1.5x /bin/true, peak RSS at most 15 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."

MAX_RATIO=1.5
MAX_RSS_MIB=15
source bench/whole_process.sh

rm -f "$out"/startup-*.json "$out/startup-warnings.log"
for round in $(seq 1 "$ROUNDS"); do
  hyperfine --shell=none --style none --warmup "$WARMUP" --runs "$RUNS" \
    --export-json "$out/startup-$round.json" \
    --command-name "velq --version" "$velq --version" \
    --command-name "/bin/true" "/bin/true" 2>>"$out/startup-warnings.log"
done

cc -O2 -o "$scratch/maxrss" bench/maxrss.c
peak_kib=0
for _ in $(seq 1 20); do
  kib=$("$scratch/maxrss" "$velq" --version)
  if [ "$kib" -gt "$peak_kib" ]; then peak_kib=$kib; fi
done
true_kib=$("$scratch/maxrss" /bin/true)

python3 - "$out" "$ROUNDS" "$peak_kib" "$true_kib" "$MAX_RATIO" "$MAX_RSS_MIB" <<'PY'
import json, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
peak_kib, true_kib = int(sys.argv[3]), int(sys.argv[4])
max_ratio, max_rss = float(sys.argv[5]), float(sys.argv[6])
ratios = []
print(f"{'round':>5}  {'velq --version':>15}  {'/bin/true':>10}  ratio")
for n in range(1, rounds + 1):
    results = {r["command"]: r for r in json.load(open(f"{out}/startup-{n}.json"))["results"]}
    velq, true = results["velq --version"]["median"], results["/bin/true"]["median"]
    ratios.append(velq / true)
    print(f"{n:>5}  {velq * 1e3:>12.3f} ms  {true * 1e3:>7.3f} ms  {velq / true:.2f}x")
ratio = statistics.median(ratios)
rss_mib = peak_kib / 1024
print(f"median ratio velq --version / /bin/true: {ratio:.2f}x (target <= {max_ratio:.1f}x)")
print(f"peak RSS velq --version: {rss_mib:.2f} MiB (/bin/true {true_kib / 1024:.2f} MiB; target <= {max_rss:.0f} MiB)")
ok = ratio <= max_ratio and rss_mib <= max_rss
print("start-up targets: " + ("met" if ok else "MISSED"))
sys.exit(0 if ok else 1)
PY
