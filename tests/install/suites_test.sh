#!/usr/bin/env bash
# A library or tool that a test suite needs, missing, fails the configure
# (and only warns, naming what is left out, with -DPLEXOR_REQUIRE_SUITES=OFF).
# The check of cmake/PlexorSuites.cmake runs in tests/install/suites-project
# with a PATH that holds the tools of this machine but the one left out.
#
#   suites_test.sh SOURCE-DIR
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

tools=(pkg-config dbus-daemon dbus-run-session clang-format git lintian dpkg-shlibdeps file man)
# configure NAME MISSING-TOOL [CMAKE-ARGS...]: the output in $work/NAME.log,
# the exit status as the result. MISSING-TOOL "libsystemd" hides the
# pkg-config files instead of a tool.
configure() {
  local name=$1 missing=$2 tool
  shift 2
  mkdir -p "$work/$name/bin" "$work/$name/no-pc"
  for tool in "${tools[@]}"; do
    [ "$tool" = "$missing" ] || ln -s "$(command -v "$tool")" "$work/$name/bin/$tool"
  done
  local env=(PATH="$work/$name/bin")
  [ "$missing" != libsystemd ] || env+=(PKG_CONFIG_LIBDIR="$work/$name/no-pc")
  env "${env[@]}" "$(command -v cmake)" -S "$source/tests/install/suites-project" \
    -B "$work/$name/build" -DPLEXOR_SOURCE_DIR="$source" \
    -DCMAKE_MAKE_PROGRAM="$(command -v make)" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF "$@" \
    >"$work/$name.log" 2>&1
}

if ! configure complete none; then
  echo "suites_test: the configure fails with every dependency there:" >&2
  cat "$work/complete.log" >&2
  exit 1
fi

# missing | the package the message names
cases=(
  "dbus-daemon|dbus-daemon"
  "clang-format|clang-format"
  "git|git"
  "lintian|lintian, dpkg-dev, file"
  "file|lintian, dpkg-dev, file"
  "man|man-db, groff-base"
  "libsystemd|libsystemd-dev"
)
for row in "${cases[@]}"; do
  missing=${row%%|*}
  package=${row#*|}
  if configure "required-$missing" "$missing"; then
    echo "suites_test: without $missing the configure succeeds" >&2
    status=1
  elif ! grep -qF "$package is missing" "$work/required-$missing.log"; then
    echo "suites_test: without $missing the configure fails without naming $package:" >&2
    cat "$work/required-$missing.log" >&2
    status=1
  fi
  if ! configure "optional-$missing" "$missing" -DPLEXOR_REQUIRE_SUITES=OFF; then
    echo "suites_test: without $missing and with PLEXOR_REQUIRE_SUITES=OFF the configure fails:" >&2
    cat "$work/optional-$missing.log" >&2
    status=1
  elif ! grep -qF "are left out" "$work/optional-$missing.log"; then
    echo "suites_test: without $missing nothing says what is left out" >&2
    status=1
  fi
done
exit $status
