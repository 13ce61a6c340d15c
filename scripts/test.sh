#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test in one
# ctest invocation. PLEXOR_PRESET picks the build (default: ci, warnings as
# errors).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
preset=${PLEXOR_PRESET:-ci}
jobs=$(nproc)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs"
