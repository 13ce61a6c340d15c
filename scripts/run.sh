#!/usr/bin/env bash
# Installs what the build needs, builds the plug-in and runs the main
# demonstration: plexor-host loading the real plug-in and the stand-in wrapper.
# The build's output is kept in build/default/build.log and shown if it fails;
# what the script itself says goes to standard error, so standard output is
# plexor-host's alone (scripts/run.sh --format json > trace.json).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
mkdir -p build/default
echo "== building (output: build/default/build.log)" >&2
if ! { cmake --preset default && cmake --build --preset default; } >build/default/build.log 2>&1; then
  tail -n 60 build/default/build.log >&2
  echo "== the build failed (all of its output: build/default/build.log)" >&2
  exit 1
fi
exec build/default/bin/plexor-host "$@" examples/tour.session
