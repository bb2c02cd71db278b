#!/usr/bin/env bash
# Installs what building velq needs, builds it optimised, and runs it with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" build >&2
bash "$root/scripts/build.sh" release velq >&2
exec "$root/build/release/src/cli/velq" "$@"
