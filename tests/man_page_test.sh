#!/usr/bin/env bash
# Checks the man page: groff formats it without a single warning, it
# documents every option and every exit status that the README's tables
# list, its sections stand in the order of man-pages(7) and SEE ALSO is
# sorted. Usage: man_page_test.sh MAN_PAGE README
# Exits 77 (a skip) when groff is not installed.
set -euo pipefail

page=$1
readme=$2
if ! command -v groff >/dev/null; then
  echo "groff is not installed (groff-base)"
  exit 77
fi

failures=0
warnings=$(groff -man -ww -z "$page" 2>&1) || true
if [ -n "$warnings" ]; then
  printf 'groff -man -ww -z reports:\n%s\n' "$warnings"
  failures=$((failures + 1))
fi

# The text of one section of the page, as groff formats it.
section() {
  LC_ALL=C MANWIDTH=200 groff -man -Tascii -P -cbou "$page" 2>/dev/null |
    awk -v name="$1" '/^[A-Z]/ { on = ($0 == name) } on'
}

options=$(section OPTIONS)
for option in $(grep -o '^| `-[a-zA-Z]`, `--[a-z]*' "$readme" | tr -d '|`,'); do
  if ! grep -q -- "^ *$option\b\|, $option\b" <<<"$options"; then
    echo "option $option of the README is not in OPTIONS"
    failures=$((failures + 1))
  fi
done

statuses=$(section "EXIT STATUS")
for status in $(sed -n '/^## Exit status/,/^## /p' "$readme" |
                grep -o '^| [0-9]* |' | tr -d '| '); do
  if ! grep -q "^       $status\b" <<<"$statuses"; then
    echo "exit status $status of the README is not in EXIT STATUS"
    failures=$((failures + 1))
  fi
done
count=$(grep -c '^       [0-9]' <<<"$statuses" || true)
expected=$(sed -n '/^## Exit status/,/^## /p' "$readme" | grep -c '^| [0-9]* |')
if [ "$count" != "$expected" ]; then
  echo "EXIT STATUS lists $count statuses, the README $expected"
  failures=$((failures + 1))
fi

# The sections in the order of man-pages(7); those that the page needs
# must be there.
order="NAME|SYNOPSIS|CONFIGURATION|DESCRIPTION|OPTIONS|EXIT STATUS|\
ENVIRONMENT|FILES|NOTES|CAVEATS|BUGS|EXAMPLES|SEE ALSO"
for name in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES \
            CONFIGURATION NOTES EXAMPLES "SEE ALSO"; do
  if [ -z "$(section "$name")" ]; then
    echo "section $name is missing"
    failures=$((failures + 1))
  fi
done
headings=$(sed -n 's/^\.SH *//p' "$page" | tr -d '"')
in_order=$(tr '|' '\n' <<<"$order" | grep -Fx -f <(echo "$headings") || true)
if [ "$headings" != "$in_order" ]; then
  printf 'sections not in the order of man-pages(7):\n%s\n' "$headings"
  failures=$((failures + 1))
fi

# SEE ALSO sorted by section, then by name.
see_also=$(sed -n '/^\.SH "SEE ALSO"/,/^\.SH/p' "$page" |
  sed -n 's/^\.BR \([^ ]*\) (\([^)]*\)).*/\2 \1/p')
if [ -z "$see_also" ] ||
   [ "$see_also" != "$(LC_ALL=C sort -k1,1 -k2,2 <<<"$see_also")" ]; then
  printf 'SEE ALSO is not sorted by section, then name:\n%s\n' "$see_also"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || exit 1
echo "man page checks passed"
