#!/usr/bin/env bash
# Sets up a fresh machine, builds tarnix and runs every test: the whole
# suite in a plain build (with the checks of the sources labelled "lint":
# format, clang-tidy, message catalogue, man page), the Debian packages
# built and checked (scripts/package.sh), the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer (without the checks of the
# sources, which do not depend on the build), then each fuzz target for a
# short fixed time. Exits non-zero on the first failure.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc)
fuzz_seconds=${TARNIX_FUZZ_SECONDS:-20}

bash scripts/bootstrap.sh

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

echo "== plain build, with the format, lint, catalogue and man page checks"
run_suite build

echo "== Debian package: source and binary packages built twice, their files, lintian"
bash scripts/package.sh

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  run_suite build-asan -DTARNIX_SANITIZE=ON -DTARNIX_BENCH=OFF

echo "== fuzz targets (${fuzz_seconds}s each)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNIX_FUZZ=ON -DTARNIX_TESTS=OFF -DTARNIX_BENCH=OFF
cmake --build build-fuzz -j "$jobs"
shopt -s nullglob
for target in build-fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  # New inputs go to the build tree; the checked-in seeds are only read.
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "-- $name"
  "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=0 -artifact_prefix="build-fuzz/$name-" \
    "$corpus" "${seeds[@]}" 2>"build-fuzz/$name.log" || {
      tail -n 50 "build-fuzz/$name.log"; echo "fuzz target $name failed"; exit 1; }
done
echo "all tests passed"
