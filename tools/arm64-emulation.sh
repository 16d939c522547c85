#!/usr/bin/env bash
# Lets this machine run arm64 programs, also inside another root (chroot):
# registers the arm64 emulator of Debian's qemu-user-static with the kernel's
# binfmt_misc as that package describes it (/usr/lib/binfmt.d), whose F flag
# has the kernel open the emulator once, here, so that a root need not hold
# it. The tests of the package run the arm64 executable this way.
# Needs root; for another user it only says that the arm64 tests will be
# skipped. Idempotent. A registration made otherwise is left alone.
set -euo pipefail

conf=/usr/lib/binfmt.d/qemu-aarch64.conf
binfmt=/proc/sys/fs/binfmt_misc
handler=$binfmt/qemu-aarch64

if [ "$(id -u)" != 0 ]; then
  echo "arm64-emulation: not root, so the arm64 package tests will be skipped" >&2
  exit 0
fi
if [ ! -f "$conf" ]; then
  echo "arm64-emulation: $conf is missing; tools/bootstrap.sh installs qemu-user-static" >&2
  exit 1
fi
if [ ! -e "$binfmt/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt"
fi
if [ -e "$handler" ]; then
  if head -1 "$handler" | grep -qx enabled && grep -q '^flags: .*F' "$handler"; then exit 0; fi
  echo "arm64-emulation: $handler is registered but disabled or without the F flag;" \
    "remove it (echo -1 > $handler) to let this script register Debian's" >&2
  exit 1
fi
cat "$conf" >"$binfmt/register"
echo "arm64-emulation: registered $(sed -n 's/^interpreter //p' "$handler") for arm64 programs"
