#!/usr/bin/env bash
# Builds the benchmarks in a release build (build/bench) and runs every one of
# them, printing each figure and, after each program's figures, the ratios of
# that same run with the goals they are held to.
#
#   scripts/bench.sh              everything (a few minutes)
#   scripts/bench.sh FILTER       only benchmarks whose name matches the regex
#
# The log files of the logging benchmarks go below $BENCH_TMPDIR (default
# $TMPDIR or /tmp): point it at the file system whose speed you care about.
# $BENCH_BUILD_DIR replaces the build folder.
# The machine is shared and noisy: compare the ratios of one run, not the
# absolute times of two runs.
set -euo pipefail
cd "$(dirname "$0")/.."

filter="${1:-.}"
bash scripts/setup.sh
build="${BENCH_BUILD_DIR:-build/bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLEXOR_BUILD_BENCH=ON \
  -DPLEXOR_BUILD_TESTS=OFF >/dev/null
targets=(bench_log_target bench_xml bench_plugin bench_host)
# The D-Bus benchmark is built where sd-bus is installed.
if cmake --build "$build" --target help 2>/dev/null | grep -Eq '^(\.\.\. )?bench_dbus(:| |$)'; then
  targets+=(bench_dbus)
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

export TMPDIR="${BENCH_TMPDIR:-${TMPDIR:-/tmp}}"
common=(--benchmark_color=false --benchmark_counters_tabular=true "--benchmark_filter=$filter")

echo "== $(nproc) cores, $(uname -sr)"
# Records per second of the file target and its rivals: short repetitions in
# random order, the median of each counting, so that bursts of load on the
# machine hit both sides of a ratio alike.
echo "== logging"
"$build/bin/bench_log_target" "${common[@]}" --benchmark_min_time=0.1 \
  --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true
echo "== XML"
"$build/bin/bench_xml" "${common[@]}" --benchmark_min_time=0.1 --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
echo "== routing through the plug-in"
"$build/bin/bench_plugin" "${common[@]}" --benchmark_min_time=0.2
echo "== plexor-host on long sessions"
"$build/bin/bench_host"
if [ -x "$build/bin/bench_dbus" ] && command -v dbus-daemon >/dev/null 2>&1; then
  echo "== D-Bus wrapper against raw sd-bus"
  "$build/bin/bench_dbus" "${common[@]}" --benchmark_min_time=0.2
fi
