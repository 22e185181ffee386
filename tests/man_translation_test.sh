#!/usr/bin/env bash
# Checks the translations of the manual page: the checked-in
# doc/po/tarnix.8.pot is what po4a makes of doc/tarnix.8 now (apart from its
# creation date), every doc/po/LANG.po translates every text of it, none
# fuzzy, and each translated page formats with groff without a single
# warning. Exits 77 (a skip) without po4a, the gettext tools or groff.
# Usage: man_translation_test.sh DOC_DIR PO4A_ARGUMENTS...
# (the directory of po4a.cfg and the arguments of the "man-pot" target).
set -euo pipefail

source "$(dirname "$0")/po_checks.sh"
doc_dir=$1; shift
for tool in po4a msgcmp msgfmt msgattrib groff preconv; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed (po4a, gettext, groff-base)"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-man-translation.XXXXXX")
trap 'rm -rf "$work"' EXIT
# po4a writes the template, merges it into the translations and writes the
# translated pages where it runs: it runs on a copy.
cp -R "$doc_dir/." "$work/doc"
(cd "$work/doc" && po4a "$@" --keep 0 po4a.cfg) >"$work/po4a.log" 2>&1 ||
  { cat "$work/po4a.log"; exit 1; }

failures=0
if ! diff -u <(grep -v '^"POT-Creation-Date:' "$doc_dir/po/tarnix.8.pot") \
             <(grep -v '^"POT-Creation-Date:' "$work/doc/po/tarnix.8.pot"); then
  echo "doc/po/tarnix.8.pot is out of date: run the build target 'pot'" \
    "and translate what it marks in doc/po/*.po"
  failures=$((failures + 1))
fi
shopt -s nullglob
pos=("$doc_dir"/po/*.po)
[ "${#pos[@]}" -gt 0 ] || { echo "no translation in $doc_dir/po"; exit 1; }
for po in "${pos[@]}"; do
  lang=$(basename "$po" .po)
  check_translation "$po" "$work/doc/po/tarnix.8.pot"
  # The page is UTF-8, as it says in its first line; preconv (-k) passes
  # that on to groff, as man does.
  page=$work/doc/$lang/tarnix.8
  if [ ! -s "$page" ]; then
    echo "po4a wrote no $lang/tarnix.8"
    failures=$((failures + 1))
    continue
  fi
  warnings=$(groff -k -man -ww -z "$page" 2>&1) || true
  if [ -n "$warnings" ]; then
    printf 'groff -k -man -ww -z on the %s page reports:\n%s\n' "$lang" \
      "$warnings"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || exit 1
echo "manual page translation checks passed"
