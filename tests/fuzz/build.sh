#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/CMakeLists.txt) and runs each for
# a given time. CI runs only the harnesses' seeds (ctest -R '^fuzz_'); this
# is the long run, on any machine.
#
#   tests/fuzz/build.sh [SECONDS] [TARGET...]   # default: 60 s each, every target
#   FUZZ_JOBS=2 tests/fuzz/build.sh 600         # two targets at a time
#   tests/fuzz/build.sh --list
#
# Each target keeps its corpus in build/fuzz/corpus/NAME (started from
# tests/fuzz/seeds/NAME) and its log in build/fuzz/logs/NAME.log; an input
# that crashes it goes to build/fuzz/crashes/NAME/ and the script exits 1
# naming it. Replay one with build/debug/tests/fuzz/NAME_fuzz FILE, or with
# build/debug/tests/fuzz/fuzz_seeds NAME DIR (the seed runner, no libFuzzer).
#
# The targets are built in the sanitizer tree (build/debug) by g++: Debian's
# clang 14 cannot compile velq (libstdc++ 12 offers std::expected only to
# compilers with C++20 concepts in full), so clang contributes its libFuzzer
# runtime, which drives g++'s coverage instrumentation (coverage_shim.cpp).
# When that runtime is missing, scripts/install-deps.sh fuzz installs it.
set -euo pipefail
cd "$(dirname "$0")/../.."

find_runtime() { ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | sort -V | tail -1; }

if [ "${1:-}" = "--list" ]; then
  sed -n 's/^velq_fuzz_target(\([a-z_]*\) .*/\1/p' tests/fuzz/CMakeLists.txt
  exit 0
fi
seconds=${1:-60}
[ "$#" -gt 0 ] && shift
case "$seconds" in '' | *[!0-9]*) echo "usage: tests/fuzz/build.sh [SECONDS] [TARGET...]" >&2; exit 2 ;; esac
targets=("$@")
[ "${#targets[@]}" -eq 0 ] && mapfile -t targets < <(sed -n 's/^velq_fuzz_target(\([a-z_]*\) .*/\1/p' tests/fuzz/CMakeLists.txt)

runtime=$(find_runtime)
if [ -z "$runtime" ]; then
  echo "fuzz: clang's libFuzzer runtime is not installed; installing it (scripts/install-deps.sh fuzz)" >&2
  if ! bash scripts/install-deps.sh fuzz || [ -z "$(find_runtime)" ]; then
    echo "fuzz: could not install it; as root: apt-get install clang libclang-rt-dev binutils" >&2
    exit 2
  fi
  runtime=$(find_runtime)
fi

names=()
for t in "${targets[@]}"; do names+=("${t}_fuzz"); done
VELQ_CMAKE_FLAGS="${VELQ_CMAKE_FLAGS:-} -DVELQ_FUZZ_RUNTIME=$runtime" bash scripts/build.sh debug "${names[@]}"

out=build/fuzz
mkdir -p "$out/logs"
# One target: its summary line, and status 1 on a crash, a leak or a hang.
fuzz_one() {
  local t=$1 corpus="$out/corpus/$1" crashes="$out/crashes/$1/" log="$out/logs/$1.log" status=0
  mkdir -p "$corpus" "$crashes"
  build/debug/tests/fuzz/"${t}_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -artifact_prefix="$crashes" -print_final_stats=1 "$corpus" "tests/fuzz/seeds/$t" >"$log" 2>&1 || status=$?
  local runs rate
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  if [ "$status" -eq 0 ]; then
    printf 'fuzz: %-24s ok     %10s runs %7s/s  corpus %s\n' "$t" "${runs:-?}" "${rate:-?}" "$(ls "$corpus" | wc -l)"
  else
    printf 'fuzz: %-24s FAILED (status %s): %s; see %s\n' "$t" "$status" \
      "$(ls "$crashes" | tr '\n' ' ')" "$log"
    touch "$out/logs/$t.failed"
  fi
}

rm -f "$out"/logs/*.failed
jobs_max=${FUZZ_JOBS:-1}
for t in "${targets[@]}"; do
  fuzz_one "$t" &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || true; done
done
wait
if compgen -G "$out/logs/*.failed" >/dev/null; then exit 1; fi
