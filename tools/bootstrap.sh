#!/usr/bin/env bash
# Installs what a purpose needs, and nothing more: Debian packages, and the
# npm packages of the browser module and the test oracles from their
# committed lock files.
#   tools/bootstrap.sh PURPOSE...
# The purposes (each Makefile target names its own):
#   demo     build the plugin, the stand-in search service and quarnix-host
#   build    everything make build compiles: the above, the tests, the
#            benchmarks and the browser module (Node.js and npm)
#   test     build, and what the tests run: Chromium, Go (pprof), the test
#            oracles, busybox and the package's tools
#   fuzz     clang and its sanitizer run-times
#   format   clang-format
#   names    clang-tidy
#   locks    clang, for its thread-safety analysis of everything make build
#            compiles
#   arm64    the cross compiler, the emulator and the arm64 package lists
# Idempotent: does nothing when everything is already present. Node.js comes
# from Debian (18 on Debian 12) unless a node is on the PATH already.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

if (($# == 0)); then
  echo "usage: tools/bootstrap.sh PURPOSE... (demo build test fuzz format names locks arm64)" >&2
  exit 2
fi

demo_packages=(
  build-essential cmake ninja-build ccache pkg-config python3
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler grpc-proto
  libssl-dev libcurl4-openssl-dev zlib1g-dev libsimdjson-dev libcpp-httplib-dev
)
build_packages=("${demo_packages[@]}" libgtest-dev libgmock-dev libbenchmark-dev)
# The package's tools, the tests' helpers (openssl makes certificates, go
# reads profiles, busybox is the shell of the package's bare root), Chromium
# for the browser test.
test_packages=("${build_packages[@]}" procps openssl zip unzip patchelf golang-go busybox-static chromium)
fuzz_packages=("${demo_packages[@]}" clang libclang-rt-14-dev)
# The arm64 cross build (make arm64) and the tests of the package with both
# platforms: arm64 programs run by the emulator.
arm64_packages=("${demo_packages[@]}" zip unzip patchelf g++-aarch64-linux-gnu busybox-static qemu-user-static)

packages=()
need_node=0
need_oracles=0
need_arm64=0
for purpose in "$@"; do
  case $purpose in
    demo) packages+=("${demo_packages[@]}") ;;
    build) packages+=("${build_packages[@]}") need_node=1 ;;
    test) packages+=("${test_packages[@]}") need_node=1 need_oracles=1 ;;
    fuzz) packages+=("${fuzz_packages[@]}") ;;
    format) packages+=(clang-format) ;;
    names) packages+=("${build_packages[@]}" clang-tidy) need_node=1 ;;
    locks) packages+=("${build_packages[@]}" clang) ;;
    arm64) packages+=("${arm64_packages[@]}") need_arm64=1 ;;
    *)
      echo "bootstrap: unknown purpose '$purpose' (demo build test fuzz format names locks arm64)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# A Node.js from elsewhere than Debian (with its own npm) is used as it is.
if ((need_node)); then
  if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
  if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
fi

sudo=""
if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
export DEBIAN_FRONTEND=noninteractive
# Wait for another package manager's lock rather than fail.
apt_get=($sudo apt-get -o DPkg::Lock::Timeout=600)

# The arm64 sysroot is made of Debian's arm64 packages (tools/arm64-sysroot.sh):
# apt must list them. Nothing of arm64 is installed on this machine.
update=0
if ((need_arm64)); then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "bootstrap: adding the arm64 architecture to apt's package lists"
    $sudo dpkg --add-architecture arm64
    update=1
  elif ! apt-cache show libc6:arm64 >/dev/null 2>&1; then
    update=1
  fi
fi
# Fresh lists, so that the versions asked for are the ones the mirror has.
if ((${#missing[@]})); then update=1; fi

if ((update)); then
  echo "bootstrap: updating apt's package lists"
  "${apt_get[@]}" update -qq
fi
if ((${#missing[@]})); then
  echo "bootstrap: installing ${#missing[@]} Debian packages: ${missing[*]}"
  "${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if ((need_node)); then
  # Debian 12 ships Node.js 18.19 or later; every JavaScript tool here runs on it.
  if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 18 || (a == 18 && b >= 19) ? 0 : 1)'; then
    echo "bootstrap: Node.js 18.19 or newer is needed, found $(node --version)" >&2
    exit 1
  fi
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

if ((need_node)); then
  # The browser module's build and test tools, and the host's packages it is
  # written against.
  npm_install_locked "$root" "the browser module's npm packages"
fi
if ((need_oracles)); then
  # The independent Arrow reader used as a test oracle.
  npm_install_locked "$root/tests/oracle" "the Arrow oracle"
  # The independent OTLP decoder used as a test oracle for exported spans.
  npm_install_locked "$root/tests/otlp-oracle" "the OTLP oracle"
fi
