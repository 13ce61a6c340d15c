#!/usr/bin/env bash
# Runs the command blocks of the README and of the pages in docs/ that build
# or run from the top of the source tree: every ```sh block right after a
# line that holds only
#
#     <!-- commands -->
#
# page by page, in the order they stand, each typed as printed into
# `bash -e` from the top of the tree, standard input closed. FUZZ_SECONDS=5 bounds the long fuzz
# run. Prints one line per block; the output of a block that fails, and the
# file that keeps all of it (build/readme-commands.log).
#
#   tests/readme/run_commands.sh [PAGE...]     (default: README.md docs/*.md)
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ $# -eq 0 ]; then
  set -- README.md docs/*.md
fi
log=build/readme-commands.log
mkdir -p build
: >"$log"

blocks=$(mktemp -d)
trap 'rm -rf "$blocks"' EXIT
page_number=0
for readme in "$@"; do
  page_number=$((page_number + 1))
  awk -v dir="$blocks" -v page="$page_number" -v name="$readme" '
    marked && /^```sh$/ { inside = 1; marked = 0; n++; file = sprintf("%s/%03d-%03d.sh", dir, page, n); print name ":" NR + 1 > (file ".where"); close(file ".where"); next }
    inside && /^```$/ { inside = 0; close(file); next }
    inside { print > file; next }
    { marked = ($0 == "<!-- commands -->") }
  ' "$readme"
done

status=0
for block in "$blocks"/*.sh; do
  [ -e "$block" ] || { echo "readme commands: no block marked <!-- commands --> in $*" >&2; exit 1; }
  where=$(cat "$block.where")
  echo "== $where: $(head -n 1 "$block")" | tee -a "$log"
  if ! FUZZ_SECONDS=5 bash -e "$block" </dev/null >>"$log.block" 2>&1; then
    cat "$log.block" >&2
    echo "== $where: the block failed (all of the output: $log)" >&2
    status=1
  fi
  cat "$log.block" >>"$log"
  rm -f "$log.block"
  [ $status -eq 0 ] || exit $status
done
