#!/usr/bin/env bash
# Builds and runs every benchmark binary under bench/:
#   tools/run-bench.sh BUILD_DIR [benchmark flags...]
# Extra arguments go to every benchmark (e.g. --benchmark_filter=Encode).
# Exits non-zero when a benchmark fails.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: tools/run-bench.sh BUILD_DIR [benchmark flags...]}
shift
case $build in /*) ;; *) build=$root/$build ;; esac

if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "run-bench: $build is not a configured build directory (run make build)" >&2
  exit 1
fi

if [ ! -d "$build/bench" ]; then
  echo "run-bench: no benchmarks in this build"
  exit 0
fi
# Every target defined under bench/ (the Ninja generator names that "bench/all").
cmake --build "$build" --target bench/all

mapfile -t binaries < <(find "$build/bench" -maxdepth 1 -type f -perm -u+x | sort)
status=0
for binary in "${binaries[@]}"; do
  name=$(basename "$binary")
  echo "== $name"
  "$binary" "$@" || { echo "run-bench: $name failed" >&2; status=1; }
done
exit $status
