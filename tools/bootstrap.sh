#!/usr/bin/env bash
# Installs the Debian packages and the npm packages (from their lock files)
# that the build and the tests need.
# Idempotent: does nothing when everything is already present.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build ccache pkg-config python3 zip unzip patchelf
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler grpc-proto
  libssl-dev openssl libcurl4-openssl-dev zlib1g-dev libsimdjson-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  procps clang-format clang-tidy clang libclang-rt-14-dev golang-go
  chromium
  # The arm64 cross build (make arm64) and the tests of the package: a root
  # with a static shell, arm64 programs run by the emulator.
  g++-aarch64-linux-gnu busybox-static qemu-user-static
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

sudo=""
if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
export DEBIAN_FRONTEND=noninteractive

# The arm64 sysroot is made of Debian's arm64 packages (tools/arm64-sysroot.sh):
# apt must list them. Nothing of arm64 is installed on this machine.
update=0
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "bootstrap: adding the arm64 architecture to apt's package lists"
  $sudo dpkg --add-architecture arm64
  update=1
elif ! apt-cache show libc6:arm64 >/dev/null 2>&1; then
  update=1
fi

if ((${#missing[@]})) || ((update)); then
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
fi
if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The browser module's tools need Node.js 20 or newer.
node_major=$(node -p 'process.versions.node.split(".")[0]')
if ((node_major < 20)); then
  echo "bootstrap: Node.js 20 or newer is needed, found $(node --version)" >&2
  exit 1
fi

# npm_install_locked DIR WHAT: installs the npm packages of DIR exactly as
# its package-lock.json names them, unless that lock file is installed already.
npm_install_locked() {
  local dir=$1 what=$2
  [ -f "$dir/package-lock.json" ] || return 0
  local stamp="$dir/node_modules/.installed-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    echo "bootstrap: installing $what"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$dir/package-lock.json" "$stamp"
  fi
}

# The browser module's build and test tools, and the host's packages it is
# written against.
npm_install_locked "$root" "the browser module's npm packages"
# The independent Arrow reader used as a test oracle.
npm_install_locked "$root/tests/oracle" "the Arrow oracle"
# The independent OTLP decoder used as a test oracle for exported spans.
npm_install_locked "$root/tests/otlp-oracle" "the OTLP oracle"
