#!/usr/bin/env bash
# The compiler launcher of the locking check (QUARNIX_THREAD_SAFETY): checks
# the file (-fsyntax-only) and leaves an empty object file where the object
# would go, so that the build's libraries can be archived. Nothing links.
set -euo pipefail
"$@" -fsyntax-only
out=
prev=
for arg in "$@"; do
  [[ "$prev" == "-o" ]] && out="$arg"
  prev="$arg"
done
[[ -n "$out" ]] && : >"$out"
