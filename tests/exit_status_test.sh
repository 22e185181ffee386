#!/usr/bin/env bash
# Checks that the exit statuses of support/report.h are those of the
# README's table of exit statuses, number for number: the header's enum
# is what the code exits with, the table what an administrator reads.
# Usage: exit_status_test.sh REPORT_HEADER README
set -euo pipefail

header=$1
readme=$2

# "  STATUS_NAME = N," inside the enum exit_status.
in_header=$(sed -n '/^enum exit_status/,/^};/p' "$header" |
  sed -n 's/^ *STATUS_[A-Z_]* = \([0-9]*\),.*/\1/p' | sort -n)
in_readme=$(sed -n '/^## Exit status/,/^## /p' "$readme" |
  sed -n 's/^| \([0-9]*\) |.*/\1/p' | sort -n)

if [ -z "$in_header" ] || [ -z "$in_readme" ]; then
  echo "no exit statuses found (header: ${in_header:-none}," \
       "README: ${in_readme:-none})"
  exit 1
fi
if [ "$in_header" != "$in_readme" ]; then
  echo "exit statuses of $header and of the README's table differ:"
  diff <(echo "$in_header") <(echo "$in_readme") | sed -n 's/^[<>]/&/p' |
    sed 's/^</  only in the header:/; s/^>/  only in the README:/'
  exit 1
fi
echo "exit statuses agree: $(echo $in_header)"
