#!/usr/bin/env bash
# Installs what is missing, builds, and starts the simulator with the web dashboard.
# Extra arguments go to the simulator (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
exe="$BUILD_DIR/apps/visorlab/visorlab"
if [[ ! -x "$exe" ]]; then
  echo "run: the simulator server is not built yet ($exe missing)" >&2
  exit 1
fi
exec "$exe" "$@"
