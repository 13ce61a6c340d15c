#!/usr/bin/env bash
# The journalctl commands docs/logging.md prints (each line of a ```text
# block that starts with "journalctl ", up to the two blanks before what it
# does), run as printed: this machine's journalctl takes every option,
# priority range and field match of them. Skipped (77) without journalctl.
#
#   journal_commands_test.sh SOURCE-DIR
set -uo pipefail
command -v journalctl >/dev/null || { echo "journal_commands_test: no journalctl"; exit 77; }
commands=$(awk '
  /^```text$/ { inside = 1; next }
  /^```$/ { inside = 0; next }
  inside && /^journalctl / { sub(/  .*/, ""); print }
' "$1/docs/logging.md")
[[ -n $commands ]] || { echo "journal_commands_test: no journalctl command in docs/logging.md" >&2; exit 1; }
status=0
while IFS= read -r line; do
  if ! errors=$(bash -c "$line" 2>&1 >/dev/null); then
    echo "journal_commands_test: $line: failed: $errors" >&2
    status=1
  elif grep -qiE 'invalid|failed|unknown|bad' <<<"$errors"; then
    echo "journal_commands_test: $line: $errors" >&2
    status=1
  else
    echo "ran: $line"
  fi
done <<<"$commands"
exit $status
