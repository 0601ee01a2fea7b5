#!/usr/bin/env bash
# Installs what is missing and builds everything into build/ (override with BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
# Two jobs keep memory and the shared machine's cores in check.
ninja -C "$BUILD_DIR" -j"${JOBS:-2}"
