#!/usr/bin/env bash
# Builds the Debian packages of a build tree with cpack and checks them: the
# three packages, their contents against tests/install/expected-files.txt,
# computed dependencies, and lintian's errors where lintian is installed.
#
#   package_test.sh BUILD-DIR SOURCE-DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack --config CPackConfig.cmake -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  exit 1
}
mapfile -t debs < <(find "$work/out" -maxdepth 1 -name '*.deb' | sort)
names=$(for d in "${debs[@]}"; do dpkg-deb -f "$d" Package; done | sort | tr '\n' ' ')
if [ "$names" != "plexor plexor-dev plexor-tools " ]; then
  echo "package_test: expected plexor, plexor-dev and plexor-tools, got: $names" >&2
  exit 1
fi

# Every installed file is in exactly one package, under /usr.
for d in "${debs[@]}"; do
  dpkg-deb --fsys-tarfile "$d" | tar -t | grep -v '/$' | sed 's|^\./usr/||'
done | sort >"$work/packaged"
if ! bash "$source/tests/install/check_files.sh" "$source/tests/install/expected-files.txt" "$work/packaged"; then
  echo "package_test: the packages' files differ from tests/install/expected-files.txt" >&2
  exit 1
fi

# The Debian changelog names the packages' version.
changelog_version=$(dpkg-parsechangelog -l "$source/packaging/changelog" -S Version)
for d in "${debs[@]}"; do
  if [ "$(dpkg-deb -f "$d" Version)" != "$changelog_version" ]; then
    echo "package_test: packaging/changelog is at $changelog_version, $d is not" >&2
    exit 1
  fi
done

for d in "${debs[@]}"; do
  package=$(dpkg-deb -f "$d" Package)
  arch=$(dpkg-deb -f "$d" Architecture)
  depends=$(dpkg-deb -f "$d" Depends)
  if [ "$arch" != "all" ] && ! grep -q 'libc6' <<<"$depends"; then
    echo "package_test: $package has no computed dependencies (Depends: $depends)" >&2
    exit 1
  fi
  echo "$package $(dpkg-deb -f "$d" Version) $arch: $depends"
done

if command -v lintian >/dev/null; then
  # Errors that matter; the tags below are about distribution policy, not
  # about a package that installs and works.
  lintian --fail-on error --suppress-tags \
    changelog-file-missing-in-native-package,no-changelog,unknown-section,extended-description-is-empty,debian-changelog-file-missing \
    "${debs[@]}" >"$work/lintian.log" 2>&1 || {
    cat "$work/lintian.log" >&2
    exit 1
  }
fi
