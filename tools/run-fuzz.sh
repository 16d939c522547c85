#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build (make fuzz) for a fixed time each.
#   tools/run-fuzz.sh BUILD_DIR SECONDS
# A target starts from its committed seed corpus, fuzz/corpus/<target>/,
# which is only read; what the run adds goes to BUILD_DIR/fuzz-corpus/<target>/
# and is reused by the next run in the same build. fuzz/<target>.flags may
# hold more libFuzzer flags on one line. A failing input is kept in
# BUILD_DIR/fuzz-artifacts/<target>/ with the run's log; the script then
# exits non-zero.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-fuzz}
seconds=${2:-60}
status=0
for seeds in "$root"/fuzz/corpus/*/; do
  target=$(basename "$seeds")
  bin="$build/fuzz/$target"
  if [ ! -x "$bin" ]; then
    echo "run-fuzz: $bin is missing" >&2
    exit 1
  fi
  corpus="$build/fuzz-corpus/$target"
  artifacts="$build/fuzz-artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  flags=()
  if [ -f "$root/fuzz/$target.flags" ]; then read -r -a flags <"$root/fuzz/$target.flags"; fi
  echo "run-fuzz: $target for ${seconds} s"
  if "$bin" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "${flags[@]}" "$corpus" "$seeds" >"$artifacts/log.txt" 2>&1; then
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^Done' "$artifacts/log.txt" | sed 's/^/  /' || true
  else
    echo "run-fuzz: $target FAILED; the input and the log are in $artifacts/" >&2
    tail -n 40 "$artifacts/log.txt" >&2
    status=1
  fi
done
exit $status
