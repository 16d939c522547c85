#!/usr/bin/env bash
# make demo: the plugin end to end, with nothing but this build.
#   tools/demo.sh [--build] BUILD_DIR
# With --build it first installs what building needs (tools/bootstrap.sh
# demo), configures BUILD_DIR without the tests, the benchmarks and the
# browser module, and builds only the three programs it runs.
# Starts quarn-stub (a stand-in search service with sample web-activity
# events and application logs) on a free port of 127.0.0.1, then runs a health check and
# queries through quarnix-host, which starts the real plugin executable,
# performs the host's handshake and prints the frames (tables, log lines).
# The stub is stopped by its PID when the script ends, however it ends.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_first=0
if [ "${1:-}" = --build ]; then
  build_first=1
  shift
fi
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac

if ((build_first)); then
  started=$SECONDS
  bash "$root/tools/bootstrap.sh" demo
  echo "demo: configuring ${build#"$root"/}/ (the plugin and the two tools only)"
  cmake -S "$root" -B "$build" -G Ninja -DQUARNIX_BUILD_TESTS=OFF -DQUARNIX_BUILD_BENCHMARKS=OFF \
    -DQUARNIX_BUILD_FRONTEND=OFF >"$build.configure.log" 2>&1 || {
    cat "$build.configure.log" >&2
    exit 1
  }
  rm -f "$build.configure.log"
  targets=(gpx_quarnix-datasource quarn-stub quarnix-host)
  steps=$(ninja -C "$build" -n "${targets[@]}" | grep -c '^\[' || true)
  if ((steps > 0)); then
    echo "demo: building the plugin, quarn-stub and quarnix-host ($steps steps on $(nproc) cores)"
    if ! ninja -C "$build" "${targets[@]}" >"$build/demo-build.log" 2>&1; then
      tail -40 "$build/demo-build.log" >&2
      echo "demo: the build failed; the whole log is in $build/demo-build.log" >&2
      exit 1
    fi
  fi
  echo "demo: ready after $((SECONDS - started)) s"
  echo
fi

stub=$build/tools/quarn-stub
host=$build/tools/quarnix-host
# The plugin this build made (a packaged copy elsewhere in the build may be older).
plugin=$(find "$build/pkg/main" -maxdepth 1 -type f -name 'gpx_*' -perm -u+x 2>/dev/null | head -1)
for program in "$stub" "$host" "$plugin"; do
  if [ -z "$program" ] || [ ! -x "$program" ]; then
    echo "demo: ${program:-the plugin executable} is missing; build first (make demo builds it)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quarnix-demo.XXXXXX")
stub_pid=""
cleanup() {
  if [ -n "$stub_pid" ]; then
    kill "$stub_pid" 2>/dev/null || true
    wait "$stub_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A fresh token for this run; both programs read it from the environment, so
# it never appears on a command line or in the output.
QUARN_TOKEN=demo-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
export QUARN_TOKEN

"$stub" --port 0 >"$work/stub.out" 2>"$work/stub.err" &
stub_pid=$!
for _ in $(seq 200); do
  grep -q '^listening on ' "$work/stub.out" 2>/dev/null && break
  if ! kill -0 "$stub_pid" 2>/dev/null; then
    echo "demo: quarn-stub did not start:" >&2
    cat "$work/stub.err" >&2
    exit 1
  fi
  sleep 0.05
done
url=$(sed -n 's/^listening on //p' "$work/stub.out")
if [ -z "$url" ]; then
  echo "demo: quarn-stub did not report its address within 10 seconds" >&2
  exit 1
fi
endpoint=${url}api/v1/

run() {
  local arg line='$ quarnix-host'
  for arg in "$@"; do
    if [[ $arg =~ ^[A-Za-z0-9_./:=@%+-]+$ ]]; then line+=" $arg"; else line+=" '${arg//\'/\'\\\'\'}'"; fi
  done
  echo "$line"

  if ! "$host" --plugin "$plugin" --endpoint "$endpoint" --pragma demo "$@"; then
    echo "demo: that call failed (see above); run it with --logs to see the plugin's log" >&2
    exit 1
  fi
  echo
}

echo "quarn-stub is serving sample web-activity events and application logs of the last 24 hours at $url"
echo "Each command below starts the plugin, performs the host's handshake, makes one call and shuts it down."
echo

run health
run --from 1h query \
  "from siem.tollmark.web.activity select eventdate, host, method, path, status, latency, cached limit 8" \
  "from siem.tollmark.web.activity select eventdate, clientIp, path, status, bytes where status >= 500 limit 5"
run --from 6h --format logs query "from siem.tollmark.app.logs where level != 'debug' limit 10"

cat <<TRY
To try your own queries, keep a stub running and point quarnix-host at it:
  export QUARN_TOKEN=any-secret
  $stub --port 8080 &
  $host --endpoint http://127.0.0.1:8080/api/v1/ --from 6h query 'from siem.tollmark.web.activity select path, status where status >= 400 limit 20'
Both programs explain their options with --help.
TRY
