#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test.
#
#   scripts/test.sh            the default build with warnings as errors
#   scripts/test.sh --all      that, then AddressSanitizer + UndefinedBehaviorSanitizer,
#                              then ThreadSanitizer, then the fuzz targets for a
#                              minute each, then clang-tidy, then the command blocks of
#                              the README and docs/ (what CI runs)
#   scripts/test.sh PRESET...  the named presets (ci, asan, tsan, fuzz, tidy) in order
#
# PLEXOR_JOBS limits the build and test jobs (default: every core).
#
# Prints one line per step and ctest's summary. The output of a build and of
# the tests is kept in build/PRESET/build.log and build/PRESET/test.log and
# shown when the step fails (for tests: the failed ones, with their output).
# The tidy build has no tests: clang-tidy runs as it compiles, at most 300 s
# per file, and a finding fails the build.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
readme_commands=0
if [ ${#presets[@]} -eq 0 ]; then
  presets=(ci)
elif [ "${presets[0]}" = "--all" ]; then
  presets=(ci asan tsan fuzz tidy)
  readme_commands=1
fi

bash scripts/setup.sh
jobs=${PLEXOR_JOBS:-$(nproc)}
for preset in "${presets[@]}"; do
  dir=build/$preset
  mkdir -p "$dir"
  echo "== $preset: configure and build"
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs"; } >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log" >&2
    echo "== $preset: the build failed (all of its output: $dir/build.log)" >&2
    exit 1
  fi
  if [ "$preset" = tidy ]; then
    echo "== tidy: no findings"
    continue
  fi
  echo "== $preset: test"
  if ! ctest --preset "$preset" -j "$jobs" --output-on-failure >"$dir/test.log" 2>&1; then
    grep -v -E '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed)' "$dir/test.log" >&2
    echo "== $preset: tests failed (all of their output: $dir/test.log)" >&2
    exit 1
  fi
  grep -E 'tests passed' "$dir/test.log"
done

# Last, the command blocks of the README and docs/, as printed (the builds above are reused).
if [ $readme_commands -eq 1 ]; then
  echo "== the commands of the README and docs/"
  bash tests/readme/run_commands.sh
fi
