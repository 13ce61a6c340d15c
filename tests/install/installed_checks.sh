# shellcheck shell=bash
# Checks of an installed plug-in shared by install_test.sh (a tree installed
# with cmake --install) and package_test.sh (the installed Debian packages).
# Sourced; each function exits the script on a failure (set -e).

# The multiarch folder name of this machine's libraries (x86_64-linux-gnu).
multiarch() {
  dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || cc -print-multiarch
}

# check_installed_paths INCLUDEDIR PLUGINDIR HERE WORK-DIR: pkg-config (on
# its PKG_CONFIG_PATH) and CMake (find_package, on its CMAKE_PREFIX_PATH)
# name the same plain folders, the expected ones.
check_installed_paths() {
  local includedir=$1 plugindir=$2 here=$3 dir=$4
  local pc_include pc_plugin cflags cm_include cm_plugin
  pc_include=$(pkg-config --variable=includedir plexor)
  pc_plugin=$(pkg-config --variable=plugindir plexor)
  cflags=$(pkg-config --cflags plexor | sed "s/ *$//")
  cmake -S "$here/host-cmake" -B "$dir" >/dev/null
  cm_include=$(sed -n 's/^include=//p' "$dir/plexor-paths.txt")
  cm_plugin=$(sed -n 's/^plugin=//p' "$dir/plexor-paths.txt")
  local problem=""
  [ "$pc_include" = "$includedir" ] || problem+=" pkg-config includedir $pc_include;"
  [ "$pc_plugin" = "$plugindir" ] || problem+=" pkg-config plugindir $pc_plugin;"
  [ "$cm_include" = "$includedir" ] || problem+=" CMake Plexor_INCLUDE_DIR $cm_include;"
  [ "$cm_plugin" = "$plugindir" ] || problem+=" CMake Plexor_PLUGIN_DIR $cm_plugin;"
  # pkgconf leaves out -I of the system's own include folder.
  case $cflags in
    "" | "-I$includedir") ;;
    *) problem+=" pkg-config --cflags: $cflags;" ;;
  esac
  if [ -n "$problem" ]; then
    echo "installed paths: expected $includedir and $plugindir, got:$problem" >&2
    return 1
  fi
  echo "installed paths: include $includedir, plug-in $plugindir (pkg-config and CMake)"
}

# build_and_run_hosts HERE WORK-DIR: host.c built with pkg-config and with
# find_package (configured by check_installed_paths in WORK-DIR/host-cmake),
# each run against the installed plug-in on a private session bus of its own,
# since the installed plug-in loads the D-Bus wrapper beside it.
build_and_run_hosts() {
  local here=$1 work=$2 plugindir
  plugindir=$(pkg-config --variable=plugindir plexor)
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Werror $(pkg-config --cflags plexor) "$here/host.c" \
    -o "$work/host-pc" $(pkg-config --libs plexor)
  dbus-run-session -- "$work/host-pc" "$plugindir"
  cmake --build "$work/host-cmake" >/dev/null
  dbus-run-session -- "$work/host-cmake/host-cmake"
}
