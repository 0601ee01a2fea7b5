#!/usr/bin/env bash
# Runs the dashboard's browser tests in headless Chromium.
#
#   tests/browser/run.sh [path/to/visorlab]      (or VISORLAB_BIN=path/to/visorlab)
#
# With a server executable it is started on a free loopback port, in a fresh
# temporary working directory, and the real-server tests run along with the
# page tests (which use a small stand-in server). Without one, only the page
# tests run. Extra server arguments can be given in VISORLAB_ARGS.
# Exit status 77 means the tests could not run here (no Chromium or Node).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BIN=${1:-${VISORLAB_BIN:-}}
CHROMIUM=${VISORLAB_CHROMIUM:-/usr/bin/chromium}

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "browser tests skipped: node and npm are not installed"
  exit 77
fi
if [[ ! -x "$CHROMIUM" ]]; then
  echo "browser tests skipped: $CHROMIUM is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi

cd "$HERE"
if [[ ! -f node_modules/playwright-core/package.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

WORK=""
SERVER_PID=""
cleanup() {
  if [[ -n "$SERVER_PID" ]] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill "$SERVER_PID" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$SERVER_PID" 2>/dev/null || true
  fi
  if [[ -n "$WORK" ]]; then rm -rf "$WORK"; fi
}
trap cleanup EXIT

if [[ -n "$BIN" ]]; then
  BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")
  if [[ ! -x "$BIN" ]]; then
    echo "server executable not found: $BIN" >&2
    exit 1
  fi
  export VISORLAB_BIN="$BIN"
  PORT=$(node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close();})")
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/visorlab-browser.XXXXXX")
  # shellcheck disable=SC2086
  (cd "$WORK" && exec "$BIN" --gui none --no-open-browser --host 127.0.0.1 --port "$PORT" ${VISORLAB_ARGS:-} >"$WORK/server.log" 2>&1) &
  SERVER_PID=$!
  export VISORLAB_URL="http://127.0.0.1:$PORT"
  if ! node -e "
    const url = process.argv[1] + '/status';
    const end = Date.now() + 30000;
    (async () => {
      while (Date.now() < end) {
        try { const r = await fetch(url); if (r.ok) process.exit(0); } catch {}
        await new Promise((r) => setTimeout(r, 200));
      }
      process.exit(1);
    })();" "$VISORLAB_URL"; then
    echo "the server did not answer on $VISORLAB_URL within 30 s; its output:" >&2
    cat "$WORK/server.log" >&2 || true
    exit 1
  fi
  echo "server: $BIN on $VISORLAB_URL (working directory $WORK)"
fi

status=0
node --test --test-concurrency=1 tests/ || status=$?
if [[ $status -ne 0 && -n "$WORK" ]]; then
  echo "--- server output ---"
  tail -n 80 "$WORK/server.log" || true
fi
exit $status
