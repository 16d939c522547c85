#!/usr/bin/env bash
# Installs the Debian packages and npm test oracles the build needs.
# Idempotent: does nothing when everything is already present.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build ccache pkg-config python3 zip patchelf
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler grpc-proto
  libssl-dev openssl libcurl4-openssl-dev zlib1g-dev libsimdjson-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js may come from elsewhere than Debian (with its own npm); take Debian's only when absent.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The independent Arrow reader used as a test oracle.
oracle="$root/tests/oracle"
if [ -f "$oracle/package-lock.json" ]; then
  stamp="$oracle/node_modules/.installed-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$oracle/package-lock.json" "$stamp"; then
    echo "bootstrap: installing the Arrow oracle"
    (cd "$oracle" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$oracle/package-lock.json" "$stamp"
  fi
fi
