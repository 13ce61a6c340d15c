#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test.
#
#   scripts/test.sh            the default build with warnings as errors
#   scripts/test.sh --all      that, then AddressSanitizer + UndefinedBehaviorSanitizer,
#                              then ThreadSanitizer, then the fuzz targets for a
#                              minute each (what CI runs)
#   scripts/test.sh PRESET...  the named presets (ci, asan, tsan, fuzz) in order
#
# Each build runs its whole suite in one ctest invocation and prints ctest's
# summary line.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then
  presets=(ci)
elif [ "${presets[0]}" = "--all" ]; then
  presets=(ci asan tsan fuzz)
fi

bash scripts/setup.sh
jobs=$(nproc)
for preset in "${presets[@]}"; do
  echo "== build and test: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
