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
echo "plexor-log writes the lines it selects; grep -c only counts them, grep PATTERN writes them too"
row() {  # label, grep pattern, plexor-log arguments...
  local label=$1 pattern=$2
  shift 2
  local c l p
  c=$(best grep -c "$pattern" "$work/plexor.log")
  l=$(best grep "$pattern" "$work/plexor.log")
  p=$(best "$bin/plexor-log" "$@" "$work/plexor.log")
  printf '%-22s grep -c %6.3f s  grep %6.3f s  plexor-log %6.3f s  ratio to grep -c %.2f, to grep %.2f\n' \
    "$label" "$c" "$l" "$p" "$(echo "$p / $c" | bc -l)" "$(echo "$p / $l" | bc -l)"
}
row "-g needle -o raw" needle -g needle -o raw
row "-p error -o raw" "ERROR" -p error -o raw
row "-o raw (every line)" "" -o raw
row "-g needle (short)" needle -g needle
