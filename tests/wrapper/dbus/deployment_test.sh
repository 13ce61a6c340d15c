#!/usr/bin/env bash
# Two hosts written in C from <plexor/plexor.h> alone, on a private session
# bus, as a suite deploys the plug-in: one starts it with
# IsServiceInstance="1", the other with "0", each with a version of its own,
# and neither process has any environment variable but the bus address.
# Checks that the first owns the service name and the second does not, that
# each version name carries its command line's version, and that an
# application registered with the normal instance receives an untargeted
# host message of the service instance (its registration was relayed).
#
#   deployment_test.sh PLUGIN-DIR INCLUDE-DIR TARVIK-APP
#
# PLUGIN-DIR holds libplexor.so beside the D-Bus TarvikWrapper.so (the build's
# bin/dbus, or the installed lib/<triplet>/plexor); INCLUDE-DIR holds
# plexor/plexor.h (the source tree's include/, or the installed include/);
# TARVIK-APP is the tarvik-app program. The C compiler is $CC, else cc.
# Exit status 0 when every check passed.
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 PLUGIN-DIR INCLUDE-DIR TARVIK-APP" >&2
  exit 2
fi
plugin_dir=$1
include_dir=$2
tarvik_app=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "deployment_test: $*" >&2
  for log in "$work"/*.out "$work"/*.err; do
    [ -s "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }
  done
  exit 1
}

# The host, from the public header alone.
"${CC:-cc}" -std=c99 -Wall -Wextra -Werror -I"$include_dir" "$here/deployed_host.c" \
  -o "$work/deployed_host" -ldl

# A private bus with the system's session configuration.
dbus-daemon --session --nofork --print-address=3 --address="unix:path=$work/bus" \
  3>"$work/bus.address" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/bus.address" ] && break; sleep 0.05; done
address=$(head -n1 "$work/bus.address")
[ -n "$address" ] || fail "the bus daemon did not start"
export DBUS_SESSION_BUS_ADDRESS=$address
only_bus=(env -i "DBUS_SESSION_BUS_ADDRESS=$address")

# Each host reads its commands from a FIFO held open here.
start_host() { # NAME APP-ID SERVICE VERSION
  mkfifo "$work/$1.in"
  "${only_bus[@]}" "$work/deployed_host" "$plugin_dir" "$2" "$3" "$4" \
    <"$work/$1.in" >"$work/$1.out" 2>"$work/$1.err" &
  pids+=($!)
}
start_host service plexor.deploy.service 1 3.1.4
exec 5>"$work/service.in"
start_host normal plexor.deploy.normal 0 2.7
exec 6>"$work/normal.in"
for host in service normal; do
  for _ in $(seq 200); do grep -q '^ready' "$work/$host.out" && break; sleep 0.05; done
  grep -qx 'ready 0' "$work/$host.out" || fail "the $host host did not initialize"
done

bus_call() { # METHOD ARGS...: a call to the bus daemon, its answer as gdbus prints it
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method "org.freedesktop.DBus.$1" "${@:2}"
}
# The unique name of a name's owner (":1.4"), or "none".
owner() {
  local answer
  answer=$(bus_call GetNameOwner "$1" 2>/dev/null) || { echo none; return; }
  sed -n "s/^('\(.*\)',)\$/\1/p" <<<"$answer"
}

service_app=$(owner org.plexor.tarvik.app.plexor.deploy.service)
normal_app=$(owner org.plexor.tarvik.app.plexor.deploy.normal)
[ "$service_app" != none ] && [ "$normal_app" != none ] || fail "a host's address name has no owner"
[ "$(owner org.plexor.tarvik.Service)" = "$service_app" ] ||
  fail "the service name is not owned by the IsServiceInstance=\"1\" host"
queued=$(bus_call ListQueuedOwners org.plexor.tarvik.Service)
case $queued in *"'$normal_app'"*) fail "the normal instance queues for the service name: $queued" ;; esac
[ "$(owner org.plexor.tarvik.version.v3_2e1_2e4.plexor.deploy.service)" = "$service_app" ] ||
  fail "the service instance did not register its command line's version 3.1.4"
[ "$(owner org.plexor.tarvik.version.v2_2e7.plexor.deploy.normal)" = "$normal_app" ] ||
  fail "the normal instance did not register its command line's version 2.7"
names=$(bus_call ListNames)
case $names in *"org.plexor.tarvik.version.v.plexor"*) fail "an instance registered an empty version: $names" ;; esac

# An application registers with the normal instance; the service instance's
# host keeps sending an untargeted message until the application has it.
"${only_bus[@]}" "$tarvik_app" --timeout 20000 \
  -c 'wait plexor.deploy.normal' -c 'register plexor.deploy.normal deploy.note' \
  -c 'expect deploy.note <n/>' ext.deploy >"$work/app.out" 2>"$work/app.err" &
app=$!
pids+=($app)
for _ in $(seq 200); do
  kill -0 "$app" 2>/dev/null || break
  echo 'send deploy.note <n/>' >&5
  sleep 0.1
done
wait "$app" || fail "the application registered with the normal instance did not receive the service instance's message"

echo quit >&5
echo quit >&6
exec 5>&- 6>&-
for host in service normal; do
  for _ in $(seq 200); do grep -q '^finalized' "$work/$host.out" && break; sleep 0.05; done
  grep -qx finalized "$work/$host.out" || fail "the $host host did not finalize"
done
grep -q '^answer Success' "$work/service.out" || fail "the service host's message was not routed"
echo "deployment_test: passed"
