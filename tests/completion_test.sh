#!/usr/bin/env bash
# Sources the bash completion of tarnix in a bare bash and checks COMPREPLY
# for command lines that name a prefix or root tree written here, and for
# the options. Usage: completion_test.sh COMPLETION_FILE
set -euo pipefail

completion=$(realpath "$1")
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

# Names written by whoever controls the tree are data. Nothing they say
# runs, no pattern in them matches a file of the working directory, and
# each is offered as it stands.
mkdir -p "$tree/hostile/etc" "$tree/cwd" "$tree/g*" "$tree/gz"
: >"$tree/cwd/afile"
: >"$tree/cwd/bfile"
cat >"$tree/hostile/etc/passwd" <<'EOF2'
$(touch ran-dollar):x:2001:2001::/:/bin/sh
`touch ran-backtick`:x:2002:2002::/:/bin/sh
*:x:2003:2003::/:/bin/sh
a?:x:2004:2004::/:/bin/sh
a b:x:2005:2005::/:/bin/sh
'q':x:2006:2006::/:/bin/sh
"dq":x:2007:2007::/:/bin/sh
$HOME:x:2008:2008::/:/bin/sh
b\n:x:2009:2009::/:/bin/sh
EOF2
hostile_names=$(cut -d: -f1 "$tree/hostile/etc/passwd")
(
  cd "$tree/cwd"
  expect "$hostile_names" -P "$tree/hostile" ""
  expect "a?${nl}a b" -R "$tree/hostile" a
  expect "*" -P "$tree/hostile" "*"
  expect "\$(touch ran-dollar)${nl}\$HOME" -P "$tree/hostile" '$'
  [ "$failures" -eq 0 ]
) || failures=$((failures + 1))
ran=$(find "$tree" -name 'ran-*')
if [ -n "$ran" ]; then
  echo "FAIL: a name of the tree ran a command: $ran"
  failures=$((failures + 1))
fi
# A directory whose name is a pattern is offered once, as it stands.
expect "$tree/g*${nl}$tree/gz" -P "$tree/g"

# Without -R or -P the accounts of /etc/passwd are offered.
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
