#!/usr/bin/env bash
# Bash completion of plexor-host, plexor-log and tarvik-app: the installed
# script sourced into bash, each program's completion function asked for the
# candidates of a table of command lines, as bash asks for them. The
# application ids come from a private bus with two applications on it, and
# from no bus at all.
#
#   completion_test.sh SCRIPT SOURCE-DIR BIN-DIR
set -uo pipefail
script=$1 source_dir=$2 bin=$3
PATH=$bin:$PATH
# shellcheck source=/dev/null
. "$script"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0

# The candidates for the command line WORDS..., whose last word is the one
# being completed, one a line, sorted. Bash hands the function the word
# without an opening quote, and an empty word right after "=".
candidates() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  local function cur=${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  function=$(complete -p "$1" | sed -E 's/.*-F ([^ ]+).*/\1/')
  [[ $cur == = ]] && cur=
  cur=${cur#[\'\"]}
  COMPREPLY=()
  "$function" "$1" "$cur" "$prev"
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort
}

# check EXPECTED WORDS...: EXPECTED is the candidates joined by "|".
check() {
  local expected=$1
  shift
  local got
  got=$(candidates "$@" | paste -sd '|')
  if [[ $got != "$expected" ]]; then
    printf 'completion_test: %s\n  expected: %s\n  got:      %s\n' "$*" "$expected" "$got" >&2
    failures=$((failures + 1))
  fi
}

mkdir -p "$work/logs dir" "$work/s"
touch "$work/plexor 2026-12-25 09-10-00.log" "$work/tour.session" "$work/t.json" "$work/t.svg" \
  "$work/libplexor.so" "$work/notes.txt" "$work/s/a.session"
cd "$work" || exit 1

# plexor-log: options from its --help, fixed values, folders and files.
check '--output' plexor-log --outp
check '--no-color|--no-pager' plexor-log --no-
check 'json|json-pretty' plexor-log -o js
check 'json|json-pretty' plexor-log --output = js
check 'cat|json|json-pretty|raw|short|short-iso|short-precise' plexor-log --output =
check 'warn|warning' plexor-log -p warn
check 'now|today|tomorrow|yesterday' plexor-log --since ''
check 'all' plexor-log -n ''
check 'logs dir' plexor-log -D l
check '' plexor-log --grep ''
check 'plexor 2026-12-25 09-10-00.log' plexor-log -o raw plex

# plexor-host: session files, the plug-in, chart files, the trace form.
check '--format' plexor-host --form
check '--serve' plexor-host --ser
check 'json|text' plexor-host --format ''
check 'logs dir|s|tour.session' plexor-host ''
check 'libplexor.so|logs dir|s' plexor-host --plugin ''
check 'logs dir|s|t.json' plexor-host --chart-from-trace ''
check 'logs dir|s|t.svg' plexor-host --chart-from-trace t.json ''
check 'logs dir|s|t.svg' plexor-host --quiet --chart ''
check '' plexor-host --timeout ''

# tarvik-app: options, command words, files for scripts.
check '--format' tarvik-app --form
check '--script' tarvik-app --scr
check 'register' tarvik-app -c reg
check 'send|subscribe' tarvik-app -c "'s"
check 'json|text' tarvik-app --format ''
check 'notes.txt' tarvik-app --script no

# Application ids: none without a bus (and nothing started for it).
(
  failures=0
  unset XDG_RUNTIME_DIR
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus
  check '' tarvik-app -c 'send '
  exit $failures
) || failures=$((failures + $?))
(
  failures=0
  unset DBUS_SESSION_BUS_ADDRESS
  export XDG_RUNTIME_DIR=$work
  check '' tarvik-app -c 'send '
  exit $failures
) || failures=$((failures + $?))

# ... and those of a private bus: demo.editor and 7zip (escaped _37zip).
dbus-daemon --config-file="$source_dir/tests/wrapper/dbus/session.conf" \
  --address="unix:path=$work/bus" --nofork >/dev/null 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus
for _ in $(seq 100); do [[ -S $work/bus ]] && break; sleep 0.1; done
tarvik-app --serve demo.editor >/dev/null 2>&1 </dev/null &
pids+=($!)
tarvik-app --serve 7zip >/dev/null 2>&1 </dev/null &
pids+=($!)
for _ in $(seq 100); do
  [[ $(_tarvik_app_ids | paste -sd '|') == '7zip|demo.editor' ]] && break
  sleep 0.1
done
check "send 7zip|send demo.editor" tarvik-app -c 'send '
check "send demo.editor" tarvik-app -c "'send de"
check "wait demo.editor 7zip" tarvik-app -c 'wait demo.editor 7'
check "register 7zip" tarvik-app -c 'register 7'
check '' tarvik-app -c 'send demo.editor '
check '' tarvik-app -c 'broadcast d'

if ((failures)); then
  echo "completion_test: $failures failed" >&2
  exit 1
fi
echo "completion_test: every completion as expected"
