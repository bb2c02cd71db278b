#!/usr/bin/env bash
# Installs what velq needs, by purpose. Usage: scripts/install-deps.sh [build] [test] [fuzz]
#   build: the compiler, cmake, ninja, ccache, the -dev libraries and the pinned
#          syntax grammars embedded into the binary at build time (any Node.js
#          with npm will do for them: Debian 12's 18 is enough). run.sh.
#   test:  GoogleTest, Google Benchmark, the tools the tests drive (tmux,
#          chromium, hyperfine...), lld for the sanitizer trees' links, and
#          the end-to-end suite's pinned npm peers, which need Node.js 20 or
#          newer: where the system's is older, a pinned one is installed into
#          the checkout's .cache (scripts/pinned-node.sh) and used for them.
#          test.sh.
#   fuzz:  what tests/fuzz/build.sh needs besides build: clang's libFuzzer
#          runtime (the targets are compiled by g++ and driven by it), objcopy,
#          and the test libraries the sanitizer tree is configured with.
# With no argument, both. Safe to run again: installed packages are skipped and
# apt-get update runs at most once.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  nlohmann-json3-dev libcurl4-openssl-dev libboost-dev libboost-system-dev
  libssl-dev libfmt-dev libpcre2-dev libre2-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libonig-dev
  libhowardhinnant-date-dev tzdata libstb-dev libtiff-dev
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  hyperfine python3 tmux cmark-gfm ripgrep fd-find procps less clang-format
  chromium lld openssl
)
FUZZ_PACKAGES=(
  clang libclang-rt-dev binutils
  libgtest-dev libgmock-dev libbenchmark-dev
)

build=false test=false fuzz=false
[ "$#" -eq 0 ] && build=true test=true
for purpose in "$@"; do
  case "$purpose" in
    build) build=true ;;
    test) test=true ;;
    fuzz) build=true fuzz=true ;;
    *) echo "usage: scripts/install-deps.sh [build] [test] [fuzz]" >&2; exit 2 ;;
  esac
done

wanted=()
$build && wanted+=("${BUILD_PACKAGES[@]}")
$test && wanted+=("${TEST_PACKAGES[@]}")
$fuzz && wanted+=("${FUZZ_PACKAGES[@]}")
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from elsewhere (nvm, a tarball); Debian's only when absent.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm ci of one pinned directory, skipped while its lock is the one installed.
npm_ci() {
  local dir=$1 stamp="$1/node_modules/.velq-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$dir/package-lock.json" "$stamp"
  fi
}

$build && npm_ci scripts/grammars
if $test; then
  nodebin=$(bash scripts/pinned-node.sh scripts/node 20)
  if [ -n "$nodebin" ]; then
    echo "install-deps: the end-to-end suite runs on $("$nodebin/node" --version) from $nodebin"
    export PATH="$nodebin:$PATH"
  fi
  npm_ci tests/e2e
fi
