#!/usr/bin/env bash
# Runs a command of the README in a freshly made Debian 12 root, as a new
# user would on a plain machine: debootstrap's minbase of bookworm, then only
# git, make and ca-certificates, with this machine's apt sources and
# certificate authorities, and a clone of this repository's HEAD.
#   tools/fresh-root.sh [--root DIR] [--keep] [--base DIR] -- COMMAND...
#   tools/fresh-root.sh -- make demo
# --root DIR  where the root is made (default: a new folder under /var/tmp)
# --base DIR  a minbase root made earlier by this script (--keep), copied
#             instead of running debootstrap again; the command still starts
#             from git, make and ca-certificates only
# --keep      leave the root in place afterwards (it is removed otherwise)
# Prints how long the command took. Needs root (debootstrap, chroot, mounts);
# the command runs as root inside, with /proc, /sys and /dev of this machine.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
root="" base="" keep=0
while (($#)); do
  case $1 in
    --root) root=$2; shift 2 ;;
    --base) base=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --) shift; break ;;
    *) echo "usage: tools/fresh-root.sh [--root DIR] [--base DIR] [--keep] -- COMMAND..." >&2; exit 2 ;;
  esac
done
if (($# == 0)); then
  echo "fresh-root: no command given (for example: tools/fresh-root.sh -- make demo)" >&2
  exit 2
fi
if [ "$(id -u)" != 0 ]; then
  echo "fresh-root: needs root (debootstrap, chroot and mounts)" >&2
  exit 1
fi
if [ -z "$root" ]; then root=$(mktemp -d /var/tmp/quarnix-root.XXXXXX); fi
mkdir -p "$root"
root=$(cd "$root" && pwd)

mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  if ((!keep)); then rm -rf --one-file-system "$root"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends debootstrap >/dev/null
fi

# The mirror that this machine's sources name for Debian itself.
mirror=$(sed -n 's/^URIs: *\(.*\/debian\)\/\?$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)
if [ -z "$mirror" ]; then
  mirror=$(sed -n 's/^deb \(\[[^]]*\] \)\?\([^ ]*\/debian\)\/\? bookworm .*/\2/p' /etc/apt/sources.list 2>/dev/null | head -1)
fi
mirror=${mirror:-http://deb.debian.org/debian}

if [ -n "$base" ]; then
  echo "fresh-root: copying the minbase root $base to $root"
  cp -a "$base/." "$root/"
else
  echo "fresh-root: debootstrap --variant=minbase bookworm $root $mirror"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 || {
    tail -20 "$root.debootstrap.log" >&2
    exit 1
  }
  rm -f "$root.debootstrap.log"
fi

# This machine's apt sources and settings, name resolution, and the
# certificate authorities it adds to Debian's.
rm -f "$root"/etc/apt/sources.list "$root"/etc/apt/sources.list.d/*
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && cp "$f" "$root$f"
done
for f in /etc/apt/apt.conf.d/*; do
  [ -f "$f" ] && [ ! -e "$root$f" ] && cp "$f" "$root$f"
done
cp /etc/resolv.conf /etc/hosts "$root/etc/"
mkdir -p "$root/usr/local/share/ca-certificates"
cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/" 2>/dev/null || true

for fs in proc sys dev dev/pts; do
  mkdir -p "$root/$fs"
  mount --bind "/$fs" "$root/$fs"
  mounted+=("$root/$fs")
done
mkdir -p "$root/dev/shm"
mount -t tmpfs tmpfs "$root/dev/shm" && mounted+=("$root/dev/shm")

in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt "$@"
}

echo "fresh-root: installing git, make and ca-certificates"
in_root apt-get -o DPkg::Lock::Timeout=600 update -qq
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends git make ca-certificates >/dev/null
in_root update-ca-certificates >/dev/null 2>&1 || true

echo "fresh-root: cloning $(git -C "$repo" rev-parse --short HEAD) into $root/src/quarnix-datasource"
mkdir -p "$root/src"
git clone -q --no-local "$repo" "$root/src/quarnix-datasource"
# The clone as of this moment, with the apt and npm caches of the root empty.
in_root apt-get clean

echo "fresh-root: running '$*' in /src/quarnix-datasource"
start=$(date +%s)
status=0
in_root bash -c 'cd /src/quarnix-datasource && exec "$@"' bash "$@" || status=$?
end=$(date +%s)
echo "fresh-root: '$*' ended with status $status after $((end - start)) s"
exit $status
