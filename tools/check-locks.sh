#!/usr/bin/env bash
# Clang's thread-safety analysis over our code: every file of the libraries,
# tools, tests and benchmarks is compiled with clang, -Wthread-safety and
# -fsyntax-only (checked, not built: QUARNIX_THREAD_SAFETY), in BUILD_DIR.
# Usage: tools/check-locks.sh BUILD_DIR JOBS [cmake flags...]
set -euo pipefail
build="$1"
jobs="$2"
shift 2
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUARNIX_THREAD_SAFETY=ON -DQUARNIX_BUILD_FRONTEND=OFF "$@" >/dev/null
# Object files only (the programs cannot link), and not those of the
# generated message code.
mapfile -t objects < <(ninja -C "$build" -t targets all | sed -n 's/^\([^:]*\.o\): CXX_COMPILER.*/\1/p' | grep -v '\.pb\.cc\.o$')
ninja -C "$build" -j "$jobs" "${objects[@]}"
echo "check-locks: the locking annotations hold"
