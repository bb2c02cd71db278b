# Sourced by the whole-process benchmarks (startup.sh, mcp_serve.sh,
# resume_repl.sh, first_request.sh, turn_cost.sh) from the
# repository root. Sets ROUNDS, RUNS and WARMUP (overridable), `velq` (the
# Release build, built first, or $VELQ_BIN), `out` (build/bench-results) and
# `scratch`, a temporary directory with empty homes exported as HOME and
# VELLOQ_CONFIG_HOME, as a first run on a new machine sees; it is removed on exit.

# Rounds alternate the commands compared so that load from other work on the
# machine hits them alike; the ratio reported is the median over rounds.
ROUNDS=${ROUNDS:-11}
RUNS=${RUNS:-100}
WARMUP=${WARMUP:-20}

if [ -n "${VELQ_BIN:-}" ]; then
  velq=$(realpath "$VELQ_BIN")
else
  bash scripts/build.sh release
  velq="$PWD/build/release/src/cli/velq"
fi
out="$PWD/build/bench-results"
mkdir -p "$out"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/config"
export HOME="$scratch/home" VELLOQ_CONFIG_HOME="$scratch/config"
