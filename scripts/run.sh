#!/usr/bin/env bash
# Installs what the build needs, builds the plug-in and runs the main
# demonstration: plexor-host loading the real plug-in and the stand-in wrapper.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec build/default/bin/plexor-host "$@" examples/tour.session
