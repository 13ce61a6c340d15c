#!/usr/bin/env bash
# The installed documentation holds together: every installed manual page
# renders without a warning, and every manual page and every path under the
# prefix that a page or a program's --help names is installed.
#
#   doc_check.sh ROOT PREFIX LISTING [--references-only]
#
# ROOT is the folder the install lies in ("" for the running system, the
# DESTDIR of a staged install), PREFIX its prefix as the pages name it, and
# LISTING the installed files relative to PREFIX, one a line: its manual
# pages are the ones checked, its bin/ programs the ones asked for --help.
# A page it lacks is looked up with man -w, where the page of another
# package must be installed (scripts/setup.sh installs those named).
# --references-only leaves out the check for warnings, for a prefix whose
# long name no line of 80 columns holds.
set -euo pipefail
root=$1
prefix=$2
listing=$3
render_check=1
[ "${4:-}" != --references-only ] || render_check=0
status=0
fail() {
  echo "doc_check: $*" >&2
  status=1
}

mapfile -t pages < <(grep -E '^share/man/man[1-9]/[^/]+\.[1-9]\.gz$' "$listing")
mapfile -t programs < <(grep -E '^bin/[^/]+$' "$listing")
[ ${#pages[@]} -gt 0 ] || fail "no manual page in $listing"

# Each page as text without its header and footer lines (which carry its
# own title): no hyphenation or justification, no overstriking, so that
# names and paths come out whole.
render() {
  LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=100 man --nh --nj -E UTF-8 -l "$1" 2>/dev/null |
    col -bx | sed '/^ *$/d' | sed '1d;$d'
}

texts=()
for page in "${pages[@]}"; do
  file=$root$prefix/$page
  [ $render_check -eq 1 ] || warnings=""
  [ $render_check -eq 0 ] || warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null) || fail "$page does not render"
  [ -z "$warnings" ] || fail "$page renders with warnings:"$'\n'"$warnings"
  texts+=("$page"$'\t'"$(render "$file" | tr '\n' ' ')")
done
for program in "${programs[@]}"; do
  help=$("$root$prefix/$program" --help 2>&1) || fail "$program --help failed"
  texts+=("$program --help"$'\t'"$(tr '\n' ' ' <<<"$help")")
done

for entry in "${texts[@]}"; do
  where=${entry%%$'\t'*}
  text=${entry#*$'\t'}
  # Manual pages: NAME(SECTION).
  for ref in $(grep -oE '[A-Za-z0-9_.:+-]+\([1-9][a-z]*\)' <<<"$text" | sort -u); do
    name=${ref%(*}
    section=${ref#*(}
    section=${section%)}
    if grep -qxF "share/man/man${section:0:1}/$name.$section.gz" "$listing"; then
      continue
    fi
    case $name in
      plexor* | tarvik*) fail "$where names $ref, which is not installed" ;;
      *) man -w "$section" "$name" >/dev/null 2>&1 || fail "$where names $ref, not installed here" ;;
    esac
  done
  # Paths under the prefix, without the punctuation that ends a sentence.
  for path in $(grep -oE "$prefix/[A-Za-z0-9_./+-]+" <<<"$text" | sed -E 's/[.,;:]+$//' | sort -u); do
    [ -e "$root$path" ] || fail "$where names $path, which is not installed"
  done
done
exit $status
