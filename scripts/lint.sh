#!/usr/bin/env bash
# Style and lint checks: clang-format (the style of .clang-format) over
# every tracked C and C++ source and header, and clang-tidy (the checks of
# .clang-tidy) over the library sources, with the compile commands of the
# build directory (default: build; it is configured when it has none yet).
# Prints every finding and exits non-zero when there is one; exits 77 (a
# skip, as ctest counts it) when a tool is missing or the sources are not a
# git checkout, whose tracked files are the ones checked.
# Usage: lint.sh [--format | --tidy] [--jobs N] [BUILD_DIR]
# (--format or --tidy runs that check alone; ctest runs them as two tests).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
run_format=1
run_tidy=1
jobs=$(nproc)
while [ $# -gt 0 ]; do
  case $1 in
    --format) run_tidy=0 ;;
    --tidy) run_format=0 ;;
    --jobs) jobs=$2; shift ;;
    -*) echo "usage: lint.sh [--format | --tidy] [--jobs N] [BUILD_DIR]" >&2
        exit 2 ;;
    *) break ;;
  esac
  shift
done
build=${1:-build}
failed=0

needed=()
[ "$run_format" -eq 1 ] && needed+=(clang-format)
[ "$run_tidy" -eq 1 ] && needed+=(clang-tidy)
for tool in git "${needed[@]}"; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed (scripts/bootstrap.sh installs it)"
    exit 77
  fi
done
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "$here is not a git checkout: the checks cover its tracked files"
  exit 77
fi

mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
mapfile -t library < <(git ls-files 'accountdb/*.cpp' 'support/*.cpp' 'cmd/*.cpp')

if [ "$run_format" -eq 1 ]; then
  echo "== clang-format (${#sources[@]} files)"
  differ=()
  for file in "${sources[@]}"; do
    clang-format --dry-run -Werror "$file" >/dev/null 2>&1 || differ+=("$file")
  done
  if [ "${#differ[@]}" -ne 0 ]; then
    printf '  %s\n' "${differ[@]}"
    echo "clang-format: ${#differ[@]} files differ from .clang-format" \
      "(clang-format --dry-run FILE shows where, clang-format -i FILE mends)"
    failed=1
  fi
fi

if [ "$run_tidy" -eq 1 ]; then
  echo "== clang-tidy (${#library[@]} files)"
  if [ ! -f "$build/compile_commands.json" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  # The compile commands are g++'s: a warning option that clang does not
  # know (as in the sanitizer build) must not stop the parse.
  # Its count of the warnings it suppressed in system headers is left out.
  tidy_status=0
  tidy_output=$(printf '%s\n' "${library[@]}" |
    xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet \
      --extra-arg=-Wno-unknown-warning-option 2>&1) || tidy_status=$?
  grep -v '^[0-9]* warnings\? generated\.$' <<<"$tidy_output" || true
  if [ "$tidy_status" -ne 0 ]; then
    echo "clang-tidy: findings above"
    failed=1
  fi
fi

if [ "$failed" -ne 0 ]; then
  echo "lint failed"
  exit 1
fi
echo "lint passed"
