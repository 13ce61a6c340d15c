#!/usr/bin/env bash
# layer_check_test.sh CHECK-SCRIPT: a two-folder tree where utils includes a
# header of applet; the check must fail and name the file.
set -euo pipefail
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/utils" "$tree/applet"
printf '#include "utils/Low.h"\n' >"$tree/applet/High.cpp"
printf '#pragma once\n' >"$tree/utils/Low.h"
cmake -DSOURCE_DIR="$tree" "-DLAYERS=utils=utils;applet=applet,utils" -P "$1"
printf '#include "applet/High.h"\n' >"$tree/utils/Reach.cpp"
if output=$(cmake -DSOURCE_DIR="$tree" "-DLAYERS=utils=utils;applet=applet,utils" -P "$1" 2>&1); then
  echo "the check passed a file of utils that includes applet/" >&2
  exit 1
fi
grep -q 'utils/Reach.cpp: utils may not include applet/' <<<"$output"
