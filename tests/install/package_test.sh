#!/usr/bin/env bash
# Builds the Debian packages of a build tree with cpack and checks them.
#
#   package_test.sh BUILD-DIR SOURCE-DIR            the packages as files
#   package_test.sh BUILD-DIR SOURCE-DIR --install  and installed, used,
#                                                   removed and purged
#
# As files: the three packages and their two -dbgsym packages, their
# contents against tests/install/expected-files.txt, control fields and
# computed dependencies, no maintainer scripts, md5sums that list exactly the
# files, stripped binaries whose debugging information is in a -dbgsym
# package, and lintian --pedantic with no error or warning (the tags a package
# accepts, with their reasons, are in packaging/lintian/).
#
# --install (as root, on a system without the plexor packages; otherwise it
# exits 77, which ctest reports as skipped): dpkg installs the five packages;
# pkg-config and CMake name the installed folders; hosts built from the
# installed headers run against the installed plug-in; the documentation
# holds together and the commands the manual pages print run as printed;
# then dpkg -r and, after a second install, dpkg -P each leave no file, no
# folder of their own and no package state behind.
set -euo pipefail
build=$1
source=$2
mode=${3:-}
here=$source/tests/install
work=$(mktemp -d)
installed=0
cleanup() {
  if [ $installed -eq 1 ]; then
    dpkg_run --purge "${packages[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=tests/install/installed_checks.sh
. "$here/installed_checks.sh"
fail() {
  echo "package_test: $*" >&2
  exit 1
}

(cd "$build" && cpack --config CPackConfig.cmake -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  fail "cpack failed"
}
mapfile -t debs < <(find "$work/out" -maxdepth 1 -name '*.deb' | sort)
mapfile -t dbgsyms < <(find "$work/out" -maxdepth 1 -name '*.ddeb' | sort)
all=("${debs[@]}" "${dbgsyms[@]}")
names=$(for d in "${all[@]}"; do dpkg-deb -f "$d" Package; done | sort | tr '\n' ' ')
[ "$names" = "plexor plexor-dbgsym plexor-dev plexor-tools plexor-tools-dbgsym " ] ||
  fail "expected plexor, plexor-dev, plexor-tools and their -dbgsym packages, got: $names"
packages=(plexor plexor-dev plexor-tools plexor-dbgsym plexor-tools-dbgsym)
version=$(dpkg-parsechangelog -l "$source/packaging/changelog" -S Version)
arch=$(dpkg --print-architecture)

# Every installed file is in exactly one package, under /usr.
for d in "${debs[@]}"; do
  dpkg-deb --fsys-tarfile "$d" | tar -t | grep -v '/$' | sed 's|^\./usr/||'
done | sort >"$work/packaged"
bash "$here/check_files.sh" "$here/expected-files.txt" "$work/packaged" ||
  fail "the packages' files differ from tests/install/expected-files.txt"
[ -z "$(uniq -d "$work/packaged")" ] || fail "files in two packages: $(uniq -d "$work/packaged")"

# Control fields, the same version everywhere, no maintainer scripts, and
# md5sums naming each regular file as installed.
for d in "${all[@]}"; do
  package=$(dpkg-deb -f "$d" Package)
  [ "$(dpkg-deb -f "$d" Version)" = "$version" ] ||
    fail "packaging/changelog is at $version, $package is not"
  [ "$(dpkg-deb -f "$d" Architecture)" = "$arch" ] || fail "$package is not for $arch"
  control=$(dpkg-deb --ctrl-tarfile "$d" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
  [ "$control" = "control md5sums " ] || fail "$package has control files $control"
  listed=$(dpkg-deb -I "$d" md5sums | awk '{print $2}' | sort)
  files=$(dpkg-deb -c "$d" | awk '$1 ~ /^-/ {print $6}' | sed 's|^\./||' | sort)
  [ "$listed" = "$files" ] || fail "the md5sums of $package do not list its files"
  echo "$package $version $arch: $(dpkg-deb -f "$d" Depends)"
done
field() { dpkg-deb -f "$work/out/$1_${version}_$arch.$2" "$3"; }
grep -q 'libc6' <<<"$(field plexor deb Depends)" || fail "plexor has no computed dependencies"
grep -q 'libc6' <<<"$(field plexor-tools deb Depends)" || fail "plexor-tools has no computed dependencies"
[ "$(field plexor deb Recommends)" = "default-dbus-session-bus | dbus-session-bus" ] ||
  fail "plexor does not recommend the session bus"
for package in plexor-dev plexor-tools; do
  grep -qF "plexor (= $version)" <<<"$(field $package deb Depends)" ||
    fail "$package does not depend on plexor (= $version)"
done
for package in plexor plexor-tools; do
  [ "$(field $package-dbgsym ddeb Depends)" = "$package (= $version)" ] ||
    fail "$package-dbgsym does not depend on $package (= $version)"
done

# Stripped binaries; the debugging information of each build id in exactly
# one -dbgsym package, which carries nothing else.
mkdir -p "$work/x"
for d in "${all[@]}"; do dpkg-deb -x "$d" "$work/x"; done
for d in "${dbgsyms[@]}"; do
  dpkg-deb -c "$d" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||'
done | sort >"$work/debug-files"
[ -z "$(uniq -d "$work/debug-files")" ] || fail "debug files in two packages"
grep -vE '^usr/lib/debug/\.build-id/[0-9a-f]{2}/[0-9a-f]+\.debug$|^usr/share/doc/plexor(-tools)?-dbgsym$' \
  "$work/debug-files" && fail "unexpected files in the -dbgsym packages"
needed=""
while IFS= read -r -d '' f; do
  file -b "$f" | grep -q '^ELF' || continue
  file -b "$f" | grep -q ', stripped' || fail "${f#"$work"/x/} is not stripped"
  id=$(readelf -n "$f" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
  [ -n "$id" ] || fail "${f#"$work"/x/} has no build id"
  debug=usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  grep -qxF "$debug" "$work/debug-files" || fail "no -dbgsym package has $debug for ${f#"$work"/x/}"
  needed+="$debug"$'\n'
done < <(find "$work/x/usr" -path "$work/x/usr/lib/debug" -prune -o -type f -print0)
for debug in $(grep '\.debug$' "$work/debug-files"); do
  grep -qxF "$debug" <<<"$needed" || fail "$debug belongs to no packaged binary"
done

# lintian, pedantic: each tag left is an accepted one, overridden with its
# reason in the package (packaging/lintian/).
lintian --pedantic --display-info --show-overrides --tag-display-limit 0 \
  --fail-on error,warning "${all[@]}" >"$work/lintian.log" 2>&1 || {
  cat "$work/lintian.log" >&2
  fail "lintian found errors or warnings"
}
echo "lintian --pedantic: $(grep -cE '^E: ' "$work/lintian.log" || true) errors," \
  "$(grep -cE '^W: ' "$work/lintian.log" || true) warnings," \
  "$(grep -cE '^I: ' "$work/lintian.log" || true) notes," \
  "$(grep -cE '^P: ' "$work/lintian.log" || true) pedantic," \
  "$(grep -cE '^O: ' "$work/lintian.log" || true) overridden with a reason"

[ "$mode" = --install ] || exit 0

# Installed on this system, as a user's would be.
if [ "$(id -u)" -ne 0 ]; then
  echo "package_test: installing the packages needs root (CI runs as root); skipped" >&2
  exit 77
fi
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qv '^not-installed$'; then
    echo "package_test: $package is installed on this system already; left alone, skipped" >&2
    exit 77
  fi
done

# dpkg, waiting while another package manager holds its lock.
dpkg_run() {
  local out
  for _ in $(seq 60); do
    if out=$(dpkg "$@" 2>&1); then
      return 0
    fi
    grep -q 'lock' <<<"$out" || break
    sleep 2
  done
  echo "$out" >&2
  return 1
}

for d in "${all[@]}"; do
  dpkg-deb -c "$d" | awk '{print $6}' | sed 's|^\.||; s|/$||' | grep -v '^$'
done | sort -u >"$work/paths"

install_all() {
  dpkg_run --install "${all[@]}" || fail "dpkg --install failed"
  installed=1
}

# gone ACTION: after dpkg ACTION, no package is known to dpkg but as not
# installed, no file is left, and every folder left belongs to another
# package.
gone() {
  local package state path
  for package in "${packages[@]}"; do
    state=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [ -z "$state" ] || [ "$state" = not-installed ] || fail "after $1, $package is in state $state"
  done
  while IFS= read -r path; do
    if [ -d "$path" ] && [ ! -L "$path" ]; then
      dpkg-query -S "$path" >/dev/null 2>&1 || fail "after $1, the folder $path is left"
    elif [ -e "$path" ] || [ -L "$path" ]; then
      fail "after $1, $path is left"
    fi
  done <"$work/paths"
}

install_all
triplet=$(multiarch)
plugindir=/usr/lib/$triplet/plexor
unset PKG_CONFIG_PATH CMAKE_PREFIX_PATH
export HOME=$work/home NO_COLOR=1
mkdir -p "$HOME"
check_installed_paths /usr/include "$plugindir" "$here" "$work/host-cmake"
build_and_run_hosts "$here" "$work"
for package in plexor plexor-dev plexor-tools; do
  dpkg-query -L "$package" | sed -n 's|^/usr/||p' | while IFS= read -r path; do
    [ -d "/usr/$path" ] || echo "$path"
  done
done | sort >"$work/installed-files"
bash "$here/doc_check.sh" "" /usr "$work/installed-files"
man -w plexor plexor-bus plexor-host tarvik-app plexor-log >/dev/null

# The commands the manual pages print, as printed: plexor(3)'s host, built
# from the page's own text, and plexor-host(1)'s tour.
mkdir -p "$work/example"
man -l "$(man -w 3 plexor)" 2>/dev/null | col -bx |
  sed -n '/^EXAMPLES/,/^SEE ALSO/p' >"$work/example/page.txt"
sed -n '/^ *#include <dlfcn.h>/,/Built and run/p' "$work/example/page.txt" | sed '$d' |
  sed 's/^              //' >"$work/example/host.c"
grep -q 'int main' "$work/example/host.c" || fail "plexor(3) shows no host"
mapfile -t commands < <(sed -n '/Built and run/,$p' "$work/example/page.txt" |
  grep -E '^ +(cc|\./host) ' | sed 's/^ *//')
[ ${#commands[@]} -eq 2 ] || fail "plexor(3) shows ${#commands[@]} commands, not 2"
(cd "$work/example" && dbus-run-session -- bash -euc "${commands[0]}; ${commands[1]}") \
  >"$work/example/out.txt" || fail "plexor(3)'s example failed"
grep -q '^answer: ' "$work/example/out.txt" || fail "plexor(3)'s example printed no answer"
command=$(man plexor-host 2>/dev/null | col -bx | grep -E '^ +plexor-host --tables ' | sed 's/^ *//')
[ -n "$command" ] || fail "plexor-host(1) shows no tour"
bash -euc "$command" >/dev/null || fail "plexor-host(1)'s example failed: $command"

# Hook for the deployment test of several hosts on one bus: it runs here
# against the installed folders (the plug-in's and the headers').
# Two C hosts from the installed plexor.h, each loading the installed plug-in
# and its D-Bus wrapper on a private bus, as a suite deploys them.
run_deployment_test() {
  local plugin_dir=$1 include_dir=$2
  bash "$source/tests/wrapper/dbus/deployment_test.sh" "$plugin_dir" "$include_dir" /usr/bin/tarvik-app ||
    fail "the deployment test failed against the installed packages"
}
run_deployment_test "$plugindir" /usr/include

dpkg_run --remove "${packages[@]}" || fail "dpkg --remove failed"
installed=0
gone "dpkg --remove"
install_all
dpkg_run --purge "${packages[@]}" || fail "dpkg --purge failed"
installed=0
gone "dpkg --purge"
echo "package_test: installed, used, removed and purged"
