#!/usr/bin/env bash
# Makes the sysroot of the arm64 cross build: Debian's arm64 packages of the
# libraries the plugin is built against (the -dev packages and every package
# they depend on), unpacked into DIR:
#   tools/arm64-sysroot.sh DIR
# The packages are those of this machine's Debian release, at the versions
# its package lists name (tools/bootstrap.sh adds the arm64 architecture to
# them). The C library's headers and start files and the C++ headers come
# from the cross compiler's own packages (libc6-dev-arm64-cross,
# libstdc++-12-dev-arm64-cross) and are not taken here; the C and C++
# run-time libraries are, since the package carries them.
# Idempotent: does nothing when DIR already holds these versions.
set -euo pipefail

dir=${1:?usage: tools/arm64-sysroot.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# protobuf-compiler-grpc: gRPC's CMake files name its code generator and
# check that the file exists; the build runs this machine's own.
wanted=(libgrpc++-dev libprotobuf-dev libcurl4-openssl-dev libssl-dev libsimdjson-dev zlib1g-dev libcpp-httplib-dev
  libstdc++6 libgcc-s1 libc6 protobuf-compiler-grpc)
# What the cross compiler brings, and build tools that are this machine's.
not_taken='^(libc6-dev|libc-dev-bin|linux-libc-dev|libcrypt-dev|libnsl-dev|libtirpc-dev|rpcsvc-proto|pkgconf|pkgconf-bin|libpkgconf3)$'

# Every arm64 package the wanted ones need, with its version.
mapfile -t names < <(
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces --no-enhances \
    "${wanted[@]/%/:arm64}" |
    sed -n 's/^\([^ <][^ ]*\):arm64$/\1/p' | grep -Ev "$not_taken" | sort -u
)
if ((${#names[@]} < ${#wanted[@]})); then
  echo "arm64-sysroot: no arm64 packages known; run tools/bootstrap.sh (it adds the arm64 architecture)" >&2
  exit 1
fi
packages=$(apt-cache show --no-all-versions "${names[@]/%/:arm64}" |
  awk '/^Package:/ {p = $2} /^Version:/ {print p "=" $2}' | sort -u)

stamp=$dir/.packages
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$packages" ]; then exit 0; fi

echo "arm64-sysroot: unpacking $(wc -l <<<"$packages") arm64 packages into $dir"
debs=$(mktemp -d)
trap 'rm -rf "$debs"' EXIT
(cd "$debs" && apt-get download -q -o APT::Sandbox::User=root $(sed 's/=/:arm64=/' <<<"$packages") >/dev/null)
find "$dir" -mindepth 1 -delete
for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$dir"; done
echo "$packages" >"$stamp"
