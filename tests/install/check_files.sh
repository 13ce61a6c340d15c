#!/usr/bin/env bash
# check_files.sh EXPECTED LISTING: every path of LISTING (one a line) matches
# a line of EXPECTED (a path or a shell pattern; # starts a comment), and
# every line of EXPECTED matches at least one path.
set -euo pipefail
mapfile -t patterns < <(sed -e '/^#/d' -e '/^$/d' "$1")
mapfile -t files <"$2"
status=0
declare -A used=()
for f in "${files[@]}"; do
  matched=0
  for p in "${patterns[@]}"; do
    # shellcheck disable=SC2053
    if [[ $f == $p ]]; then
      matched=1
      used[$p]=1
      break
    fi
  done
  if [ $matched -eq 0 ]; then
    echo "unexpected file: $f" >&2
    status=1
  fi
done
for p in "${patterns[@]}"; do
  if [ -z "${used[$p]:-}" ]; then
    echo "missing file: $p" >&2
    status=1
  fi
done
exit $status
