#!/usr/bin/env bash
# Sets up a fresh machine, builds tarnix and runs every test: the whole
# suite in a plain build (with the checks of the sources labelled "lint":
# format, clang-tidy, message catalogue, man page), the Debian packages
# built and checked (scripts/package.sh), the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer (without the checks of the
# sources, which do not depend on the build), then each fuzz target: its
# checked-in corpus replayed, then a short exploration from a fixed seed
# (scripts/fuzz.sh explores longer, from random seeds). Exits non-zero on
# the first failure.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc)
fuzz_seconds=${TARNIX_FUZZ_SECONDS:-20}
fuzz_seed=${TARNIX_FUZZ_SEED:-1}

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

echo "== fuzz targets: the checked-in corpus, then ${fuzz_seconds}s each from seed ${fuzz_seed}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNIX_FUZZ=ON -DTARNIX_TESTS=OFF -DTARNIX_BENCH=OFF
cmake --build build-fuzz -j "$jobs"
shopt -s nullglob
fuzz_failed() {
  tail -n 50 "$2"
  echo "fuzz target $1 failed: see CONTRIBUTING.md, \"When the full script fails\""
  exit 1
}
for target in build-fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  echo "-- $name"
  # Every checked-in input once: a finding that was mended stays mended.
  seeds=(fuzz/corpus/"$name"/*)
  if [ "${#seeds[@]}" -gt 0 ]; then
    "$target" -timeout=10 -rss_limit_mb=2048 "${seeds[@]}" \
      >"build-fuzz/$name.replay.log" 2>&1 ||
      fuzz_failed "$name" "build-fuzz/$name.replay.log"
  fi
  # Then the exploration, from a fixed seed, so that a run draws the same
  # inputs in the same order wherever it runs. New inputs go to the local
  # corpus in the build folder, which persists between runs; the
  # checked-in seeds are only read.
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  dirs=("$corpus")
  [ -d "fuzz/corpus/$name" ] && dirs+=("fuzz/corpus/$name")
  "$target" -seed="$fuzz_seed" -max_total_time="$fuzz_seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="build-fuzz/$name-" "${dirs[@]}" \
    >"build-fuzz/$name.log" 2>&1 || fuzz_failed "$name" "build-fuzz/$name.log"
done
echo "all tests passed"
