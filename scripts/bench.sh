#!/usr/bin/env bash
# Builds the benchmarks in a release build (build/bench) and runs every one of
# them, printing each figure and, after each program's figures, the ratios of
# that same run with the goals they are held to.
#
#   scripts/bench.sh              everything (a few minutes)
#   scripts/bench.sh FILTER       only benchmarks whose name matches the regex
#   scripts/bench.sh --report     everything, plexor-log on a 256 MiB log too,
#                                 then one table of every ratio of this run
#                                 with the date, the machine and its load
#
# The log files of the logging benchmarks go below $BENCH_TMPDIR (default
# $TMPDIR or /tmp): point it at the file system whose speed you care about.
# $BENCH_BUILD_DIR replaces the build folder. --report keeps the output of
# each program in $build/report/.
# The machine is shared and noisy: compare the ratios of one run, not the
# absolute times of two runs.
set -euo pipefail
cd "$(dirname "$0")/.."

report=0
filter="."
if [ "${1:-}" = "--report" ]; then
  report=1
elif [ $# -gt 0 ]; then
  filter=$1
fi
bash scripts/setup.sh
build="${BENCH_BUILD_DIR:-build/bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLEXOR_BUILD_BENCH=ON \
  -DPLEXOR_BUILD_TESTS=OFF >/dev/null
targets=(bench_log_target bench_xml bench_plugin bench_framework bench_host)
[ $report -eq 1 ] && targets+=(plexor-log)
# The D-Bus benchmark is built where sd-bus is installed.
if cmake --build "$build" --target help 2>/dev/null | grep -Eq '^(\.\.\. )?bench_dbus(:| |$)'; then
  targets+=(bench_dbus)
fi
cmake --build "$build" -j "${PLEXOR_JOBS:-$(nproc)}" --target "${targets[@]}"

export TMPDIR="${BENCH_TMPDIR:-${TMPDIR:-/tmp}}"
common=(--benchmark_color=false "--benchmark_filter=$filter")
out="$build/report"
mkdir -p "$out"
rm -f "$out"/*.txt

load() { cut -d' ' -f1-3 /proc/loadavg; }
machine="$(nproc) cores, $(uname -sr)"
started="$(date -u '+%Y-%m-%d %H:%M UTC')"
load_before=$(load)
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)

# run NAME COMMAND...: runs one program, its output shown and kept.
run() {
  local name=$1
  shift
  echo "== $name (load average $(load))"
  "$@" 2>&1 | tee "$out/$name.txt"
}

echo "== $machine, $started, commit $commit"
# The logging benchmarks alternate their sides within each benchmark, seven
# repetitions in random order; their medians count.
run logging "$build/bin/bench_log_target" "${common[@]}"
run xml "$build/bin/bench_xml" "${common[@]}" --benchmark_min_time=0.1 \
  --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true
run routing "$build/bin/bench_plugin" "${common[@]}" --benchmark_min_time=0.2
run framework "$build/bin/bench_framework" "${common[@]}" --benchmark_min_time=0.2
run host "$build/bin/bench_host"
if [ -x "$build/bin/bench_dbus" ] && command -v dbus-daemon >/dev/null 2>&1; then
  run dbus "$build/bin/bench_dbus" "${common[@]}" --benchmark_min_time=0.2
fi
[ $report -eq 1 ] || exit 0

run plexor-log bash bench/plexor_log_bench.sh "$build/bin" 256 3
load_after=$(load)

# The table: the ratio rows of every program, as they printed them.
echo
echo "== every ratio of this run"
echo "Date: $started; commit $commit; $machine; load average $load_before at the start, $load_after at the end."
echo
echo "| program | comparison | ratio | goal |"
echo "|---|---|---|---|"
for name in logging xml routing framework dbus; do
  [ -f "$out/$name.txt" ] || continue
  awk -v program="$name" '
    /^comparison +ratio +goal/ { table = 1; next }
    table && /^[^ ].* [0-9.]+x  / {
      match($0, / +[0-9.]+x  /)
      label = substr($0, 1, RSTART - 1)
      rest = substr($0, RSTART)
      sub(/^ +/, "", rest)
      split(rest, parts, "x  ")
      printf "| %s | %s | %sx | %s |\n", program, label, parts[1], parts[2]
      next
    }
    table && NF > 0 { notes[++n] = $0 }
    END { for (i = 1; i <= n; i++) printf "| %s | %s | | |\n", program, notes[i] }
  ' "$out/$name.txt"
done
# plexor-host: the time per step of each length against 1,000 steps.
awk '$1 ~ /^[0-9]+$/ && $4 ~ /x$/ {
  printf "| host | plexor-host, time per step, %s / the first length | %s | <= 1.2x (peak %s MiB) |\n", $1, $4, $5
}' "$out/host.txt"
awk '/ratio to grep -c/ {
  label = $0; sub(/ +grep -c .*/, "", label)
  match($0, /ratio to grep -c [0-9.]+/); ratio = substr($0, RSTART + 17, RLENGTH - 17)
  match($0, /to grep [0-9.]+$/); writing = substr($0, RSTART + 8)
  # The plain filter is held to 2x grep -c; the others only report.
  goal = label ~ /^-g/ ? (ratio <= 2 ? "<= 2.00x: met" : "<= 2.00x: NOT met") : "-"
  printf "| plexor-log | %s / grep -c, 256 MiB (against grep writing the same lines: %sx) | %sx | %s |\n", label, writing, ratio, goal
}' "$out/plexor-log.txt"
