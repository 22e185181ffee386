#!/usr/bin/env bash
# Style and lint checks: clang-format (the style of .clang-format) over
# every tracked C and C++ source and header, and clang-tidy (the checks of
# .clang-tidy) over the library sources, with the compile commands of the
# build directory given as the first argument (default: build; it is
# configured when it has none yet). Prints every finding and exits non-zero
# when there is one.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${1:-build}
jobs=$(nproc)
failed=0

mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
mapfile -t library < <(git ls-files 'accountdb/*.cpp' 'support/*.cpp' 'cmd/*.cpp')

echo "== clang-format (${#sources[@]} files)"
differ=()
for file in "${sources[@]}"; do
  clang-format --dry-run -Werror "$file" >/dev/null 2>&1 || differ+=("$file")
done
if [ "${#differ[@]}" -ne 0 ]; then
  printf '  %s\n' "${differ[@]}"
  echo "clang-format: ${#differ[@]} files differ from .clang-format" \
    "(clang-format --dry-run FILE shows where)"
  failed=1
fi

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

if [ "$failed" -ne 0 ]; then
  echo "lint failed"
  exit 1
fi
echo "lint passed"
