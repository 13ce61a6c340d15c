#!/usr/bin/env bash
# plexor-log against grep -c on one log file of SIZE_MB MiB (default 1024),
# both reading the same file from the page cache in one run, best of RUNS.
#
#   bench/plexor_log_bench.sh BUILD_BIN_DIR [SIZE_MB] [RUNS]
#
# Prints the seconds of each command and the ratio plexor-log / grep for a
# plain text filter (-g), a level filter (-p error) and no filter at all.
set -euo pipefail
bin=${1:?the bin folder of a build, holding plexor-log}
size_mb=${2:-1024}
runs=${3:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A 1 MiB block of records of several processes, threads and levels, then
# the block repeated.
awk 'BEGIN {
  split("TRACE DEBUG INFO WARN ERROR", levels, " ");
  split("Router Bridge Applet Logging Messaging", parts, " ");
  bytes = 0; i = 0;
  while (bytes < 1048576) {
    line = sprintf("12/25/26 17:%02d:%02d:%03d | [%s] | s%d | Plexor |  | %s |  |  | %d | message %d routed to applet.%d with payload <p>%d</p>",
      (i / 6000) % 60, (i / 100) % 60, i % 1000, levels[i % 5 + 1], i % 7, parts[i % 5 + 1],
      4000 + i % 13, i, i % 97, i * 7);
    if (i % 9973 == 0) line = line " needle";
    print line; bytes += length(line) + 1; i++;
  }
}' > "$work/block.log"
for _ in $(seq "$size_mb"); do cat "$work/block.log"; done > "$work/plexor.log"
cat "$work/plexor.log" > /dev/null  # into the page cache for both

best() {  # best wall time of RUNS runs of "$@", output to a file (GNU grep stops at
  # the first match when its output is /dev/null)
  local best_s=""
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N)
    "$@" > "$work/out"
    end=$(date +%s.%N)
    local s
    s=$(echo "$end - $start" | bc -l)
    if [ -z "$best_s" ] || (( $(echo "$s < $best_s" | bc -l) )); then best_s=$s; fi
  done
  echo "$best_s"
}

echo "file: $(du -m "$work/plexor.log" | cut -f1) MiB, $(wc -l < "$work/plexor.log") lines"
for filter in "needle" "ERROR"; do
  g=$(best grep -c "$filter" "$work/plexor.log")
  if [ "$filter" = "ERROR" ]; then
    p=$(best "$bin/plexor-log" -p error -o raw "$work/plexor.log")
    label="-p error"
  else
    p=$(best "$bin/plexor-log" -g "$filter" -o raw "$work/plexor.log")
    label="-g $filter"
  fi
  printf 'grep -c %-8s %6.3f s   plexor-log %-10s %6.3f s   ratio %.2f\n' "$filter" "$g" "$label" "$p" \
    "$(echo "$p / $g" | bc -l)"
done
g=$(best grep -c "" "$work/plexor.log")
p=$(best "$bin/plexor-log" -o raw "$work/plexor.log")
printf 'grep -c ""       %6.3f s   plexor-log -o raw    %6.3f s   ratio %.2f\n' "$g" "$p" \
  "$(echo "$p / $g" | bc -l)"
