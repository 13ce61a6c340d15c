#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: apt-get runs only when a package is missing. Prints one line
# per step on standard error; the package manager's own output only when it
# fails.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libxml2-dev zlib1g-dev libboost-regex-dev uuid-dev libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  libsystemd-dev dbus-daemon python3 python3-gi systemd libglib2.0-bin
  nlohmann-json3-dev libpcap-dev libdbus-1-dev librsvg2-bin
  clang libclang-rt-14-dev g++-multilib
  clang-format clang-tidy
  man-db groff-base bsdextrautils manpages-dev lintian dpkg-dev fakeroot file
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages are installed" >&2
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { "${sudo_cmd[@]}" apt-get update -q && \
       "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "setup: apt-get failed (its output is above)" >&2
  exit 1
fi
echo "setup: done" >&2
