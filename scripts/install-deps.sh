#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, then the pinned
# npm packages of the end-to-end suite. Safe to run again: installed packages
# are skipped and apt-get update runs at most once.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  nlohmann-json3-dev libcurl4-openssl-dev libboost-dev libboost-system-dev
  libssl-dev libfmt-dev libpcre2-dev libre2-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libonig-dev
  libhowardhinnant-date-dev tzdata libstb-dev libtiff-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  hyperfine python3 tmux cmark-gfm ripgrep fd-find procps less
  chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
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

# The pinned peers of the e2e suite need Node.js 20 or newer (Debian 12's own
# is 18): say so plainly instead of failing later inside a test.
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "install-deps: Node.js $(node --version) is too old; the end-to-end suite needs Node.js 20 or newer" >&2
  exit 1
fi

# Pinned npm packages: the e2e suite's peers (tests/e2e) and the syntax
# grammars embedded into the binary at build time (scripts/grammars).
for dir in tests/e2e scripts/grammars; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.velq-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$dir/package-lock.json" "$stamp"
  fi
done
