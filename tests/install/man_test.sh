#!/usr/bin/env bash
# Every manual page of the sources formats without a warning, and a
# program's page names every long option its --help lists.
#
#   man_test.sh MAN-DIR BIN-DIR
set -euo pipefail
status=0
for page in "$1"/*.[1-9]; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$page:" >&2
    echo "$warnings" >&2
    status=1
  fi
  case $page in *.1) ;; *) continue ;; esac
  program=$(basename "$page" .1)
  [ -x "$2/$program" ] || continue
  text=$(sed 's/\\-/-/g; s/\\f[BIRP]//g' "$page")
  for option in $("$2/$program" --help 2>&1 | grep -oE -- '--[a-z][a-z-]+' | sort -u); do
    if ! grep -qF -- "$option" <<<"$text"; then
      echo "$page: $option (in $program --help) is missing" >&2
      status=1
    fi
  done
done
exit $status
