# Sourced by the catalogue tests. check_translation PO POT: PO translates
# every entry of POT, none fuzzy, and compiles cleanly with format strings
# that agree. Prints what is wrong and adds one to `failures` for each.
check_translation() {
  local po=$1 pot=$2 left
  if ! msgcmp "$po" "$pot"; then
    echo "$po lacks entries of $(basename "$pot")"
    failures=$((failures + 1))
  fi
  if ! msgfmt --check -o /dev/null "$po"; then
    echo "$po does not compile cleanly"
    failures=$((failures + 1))
  fi
  left=$(msgattrib --only-fuzzy --no-obsolete "$po"; \
         msgattrib --untranslated --no-obsolete "$po")
  if [ -n "$left" ]; then
    printf '%s has fuzzy or untranslated entries:\n%s\n' "$po" "$left"
    failures=$((failures + 1))
  fi
}
