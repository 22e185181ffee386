#!/usr/bin/env bash
# Checks the message catalogue: the checked-in po/quenlo.pot is what
# xgettext makes of the sources now (apart from its creation date), and
# every po/LANG.po translates every message of it, none fuzzy, with format
# strings that agree. Exits 77 (a skip) without the gettext tools.
# Usage: catalogue_test.sh SOURCE_DIR XGETTEXT_ARGUMENTS... -- SOURCES...
# (the arguments and sources of the "pot" build target).
set -euo pipefail

source "$(dirname "$0")/po_checks.sh"
source_dir=$1; shift
args=()
while [ "$1" != "--" ]; do args+=("$1"); shift; done
shift
for tool in xgettext msgcmp msgfmt msgattrib; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed (gettext)"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-catalogue.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$source_dir"
xgettext "${args[@]}" -o "$work/fresh.pot" "$@"

failures=0
if ! diff -u <(grep -v '^"POT-Creation-Date:' po/quenlo.pot) \
             <(grep -v '^"POT-Creation-Date:' "$work/fresh.pot"); then
  echo "po/quenlo.pot is out of date: run the build target 'pot'"
  failures=$((failures + 1))
fi
shopt -s nullglob
for po in po/*.po; do
  check_translation "$po" "$work/fresh.pot"
done
[ "$failures" -eq 0 ] || exit 1
echo "catalogue checks passed"
