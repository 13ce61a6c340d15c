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
here=$source/tests/install
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/install/installed_checks.sh
. "$here/installed_checks.sh"

# 1. Staged install: exactly the expected files, relative to the prefix, and
#    documentation that names only what is installed.
DESTDIR=$work/stage cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/stage/usr" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$work/files"
if ! bash "$here/check_files.sh" "$here/expected-files.txt" "$work/files"; then
  echo "install_test: the staged install differs from tests/install/expected-files.txt" >&2
  exit 1
fi
bash "$here/doc_check.sh" "$work/stage" /usr "$work/files"

# The installed plug-in carries the version of the installed headers.
version=$(sed -n 's/^#define PLEXOR_VERSION "\(.*\)"$/\1/p' "$work/stage/usr/include/plexor/version.h")
for plugin in "$work"/stage/usr/lib/*/plexor/libplexor.so; do
  if ! grep -aq "Plexor plug-in $version" "$plugin"; then
    echo "install_test: $plugin does not carry the version $version" >&2
    exit 1
  fi
done

# 2. Install into a prefix and use it from outside the source tree: the
#    pages name this prefix's files.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
bash "$here/doc_check.sh" "" "$prefix" "$work/files" --references-only
export HOME=$work/home
mkdir -p "$HOME"

pc_dir=$(dirname "$(find "$prefix" -name plexor.pc)")
export PKG_CONFIG_PATH=$pc_dir
export CMAKE_PREFIX_PATH=$prefix
check_installed_paths "$prefix/include" "$prefix/lib/$(multiarch)/plexor" "$here" "$work/host-cmake"
build_and_run_hosts "$here" "$work"

# The installed programs: plexor-host finds the installed stand-in pair and
# runs an installed example; each program says its version.
NO_COLOR=1 "$prefix/bin/plexor-host" --quiet "$prefix/share/plexor/examples/tour.session" >/dev/null
for program in "$prefix"/bin/*; do
  "$program" --version | grep -q "$version"
done
