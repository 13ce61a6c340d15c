#!/usr/bin/env bash
# Fails when a C or C++ file tracked by git differs from what the
# repository's .clang-format makes of it; lists the files that do.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=${CLANG_FORMAT:-clang-format}
if ! command -v "$formatter" >/dev/null 2>&1; then
  echo "check-format: $formatter not found" >&2
  exit 1
fi
status=0
while IFS= read -r -d '' file; do
  if ! "$formatter" --dry-run --Werror "$file" >/dev/null 2>&1; then
    echo "not formatted: $file"
    status=1
  fi
done < <(git ls-files -z -- '*.c' '*.cpp' '*.h')
exit $status
