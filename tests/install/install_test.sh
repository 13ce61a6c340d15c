#!/usr/bin/env bash
# Installs the build tree twice, staged (DESTDIR) and into a temporary
# prefix, then builds two host programs out of tree against the installed
# files, one with pkg-config and cc -std=c99, one with find_package, and runs
# both against the installed plug-in.
#
#   install_test.sh BUILD-DIR SOURCE-DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 1. Staged install: exactly the expected files, relative to the prefix.
DESTDIR=$work/stage cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/stage/usr" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$work/files"
if ! bash "$source/tests/install/check_files.sh" "$source/tests/install/expected-files.txt" "$work/files"; then
  echo "install_test: the staged install differs from tests/install/expected-files.txt" >&2
  exit 1
fi

# The installed plug-in carries the version of the installed headers.
version=$(sed -n 's/^#define PLEXOR_VERSION "\(.*\)"$/\1/p' "$work/stage/usr/include/plexor/version.h")
if ! grep -aq "Plexor plug-in $version" "$work/stage/usr/lib/plexor/libplexor.so"; then
  echo "install_test: libplexor.so does not carry the version $version" >&2
  exit 1
fi

# 2. Install into a prefix and use it from outside the source tree.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
export HOME=$work/home
mkdir -p "$HOME"

pc_dir=$(dirname "$(find "$prefix" -name plexor.pc)")
export PKG_CONFIG_PATH=$pc_dir
plugindir=$(pkg-config --variable=plugindir plexor)
cc -std=c99 -Wall -Werror $(pkg-config --cflags plexor) "$source/tests/install/host.c" \
  -o "$work/host-pc" $(pkg-config --libs plexor)
# The installed plug-in loads the D-Bus wrapper beside it: each host runs on
# a private session bus of its own.
dbus-run-session -- "$work/host-pc" "$plugindir"

cmake -S "$source/tests/install/host-cmake" -B "$work/host-cmake" \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/host-cmake" >/dev/null
dbus-run-session -- "$work/host-cmake/host-cmake"

# The installed programs: plexor-host finds the installed stand-in pair and
# runs an installed example; each program says its version.
NO_COLOR=1 "$prefix/bin/plexor-host" --quiet "$prefix/share/plexor/examples/tour.session" >/dev/null
for program in "$prefix"/bin/*; do
  "$program" --version | grep -q "$version"
done
