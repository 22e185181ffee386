#!/usr/bin/env bash
# Sources the bash completion of tarnix in a bare bash and checks COMPREPLY
# for command lines that name a prefix or root tree written here, and for
# the options. Usage: completion_test.sh COMPLETION_FILE
set -euo pipefail

completion=$1
tree=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-completion.XXXXXX")
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree/etc" "$tree/home/ann" "$tree/hold" "$tree/srv/etc" \
  "$tree/dir with blank"
: >"$tree/holder-file"
cat >"$tree/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/sh
ann:x:1000:1000:Ann:/home/ann:/bin/sh
# a comment line
anna:x:1001:1001:Anna:/home/anna:/bin/sh
+nisuser::::::
bob:x:1002:1002::/home/bob:/bin/sh
last:x:1003:1003::/home/last:/bin/sh
EOF
printf 'carl:x:1004:1004::/home/carl:/bin/sh\ncora:x:1005:1005::/:/bin/sh' \
  >"$tree/srv/etc/passwd"

failures=0

# complete WORD... : the words of the line, the last one being completed.
# Prints COMPREPLY one entry a line.
complete_line() {
  env -i HOME="$tree" PATH="$PATH" bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    _tarnix
    [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}"
  ' complete_line "$completion" tarnix "$@"
}

# expect "EXPECTED LINES" WORD... : COMPREPLY must hold exactly these
# lines, in any order.
expect() {
  local expected got
  expected=$(printf '%s' "$1" | LC_ALL=C sort); shift
  got=$(complete_line "$@" | LC_ALL=C sort)
  if [ "$got" != "$expected" ]; then
    printf 'FAIL: tarnix %s\n  expected: %s\n  got:      %s\n' "$*" \
      "$(echo "$expected" | tr '\n' ' ')" "$(echo "$got" | tr '\n' ' ')"
    failures=$((failures + 1))
  fi
}

nl=$'\n'
expect "-f${nl}--force${nl}-h${nl}--help${nl}-r${nl}--remove${nl}-R${nl}--root${nl}-P${nl}--prefix" -
expect "--remove${nl}--root" --r
expect "" -f -P -
expect "--prefix" -f --p

# Directories, and only directories, after -R and -P.
expect "$tree/hold${nl}$tree/home" -P "$tree/ho"
expect "$tree/hold${nl}$tree/home" --root "$tree/ho"
expect "$tree/dir with blank" -R "$tree/di"
expect "" --prefix "$tree/holder-f"

# LOGIN from the tree in effect.
expect "ann${nl}anna" -P "$tree" an
expect "root${nl}ann${nl}anna${nl}bob${nl}last" --prefix "$tree" ""
expect "bob" -r -R "$tree" -f b
expect "last" -R "$tree/" l
expect "ann${nl}anna" -P "~" an
expect "carl${nl}cora" -R "$tree" -P /srv c
expect "" -P "$tree" nis
expect "" -P "$tree" +
# One LOGIN only; after "--" a word is LOGIN even when it starts with "-".
expect "" -P "$tree" ann a
expect "" -P "$tree" -- -
expect "ann${nl}anna" -P "$tree" -- an
# A prefix tree without a passwd file has no accounts to offer.
expect "" -P "$tree/home" a

# Without -R or -P the system's accounts are offered.
got=$(complete_line roo)
case "$nl$got$nl" in
  *"${nl}root${nl}"*) ;;
  *) echo "FAIL: tarnix roo: 'root' not offered (got: $got)"; failures=$((failures + 1)) ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "$failures completion case(s) failed"
  exit 1
fi
echo "all completion cases passed"
