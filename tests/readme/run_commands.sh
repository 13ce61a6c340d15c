#!/usr/bin/env bash
# Runs the README's command blocks that build or run from the top of the
# source tree: every ```sh block right after a line that holds only
#
#     <!-- commands -->
#
# in the order they stand, each typed as printed into `bash -e` from the top
# of the tree, standard input closed. FUZZ_SECONDS=5 bounds the long fuzz
# run. Prints one line per block; the output of a block that fails, and the
# file that keeps all of it (build/readme-commands.log).
#
#   tests/readme/run_commands.sh [README]
set -euo pipefail
cd "$(dirname "$0")/../.."
readme=${1:-README.md}
log=build/readme-commands.log
mkdir -p build
: >"$log"

blocks=$(mktemp -d)
trap 'rm -rf "$blocks"' EXIT
awk -v dir="$blocks" '
  marked && /^```sh$/ { inside = 1; marked = 0; n++; file = sprintf("%s/%03d-line-%d.sh", dir, n, NR + 1); next }
  inside && /^```$/ { inside = 0; close(file); next }
  inside { print > file; next }
  { marked = ($0 == "<!-- commands -->") }
' "$readme"

status=0
for block in "$blocks"/*.sh; do
  [ -e "$block" ] || { echo "readme commands: no block marked <!-- commands --> in $readme" >&2; exit 1; }
  line=${block##*-line-}
  line=${line%.sh}
  echo "== $readme:$line: $(head -n 1 "$block")" | tee -a "$log"
  if ! FUZZ_SECONDS=5 bash -e "$block" </dev/null >>"$log.block" 2>&1; then
    cat "$log.block" >&2
    echo "== $readme:$line: the block failed (all of the output: $log)" >&2
    status=1
  fi
  cat "$log.block" >>"$log"
  rm -f "$log.block"
  [ $status -eq 0 ] || exit $status
done
