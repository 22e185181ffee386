#!/usr/bin/env bash
# A longer fuzzing session for developers, from a random seed each time:
#
#   scripts/fuzz.sh [SECONDS [TARGET...]]
#
# Builds the libFuzzer targets in build-fuzz (as scripts/test.sh does) and
# runs each TARGET (default: every *_fuzz target) for SECONDS (default
# 600, or TARNIX_FUZZ_SECONDS), starting from the checked-in corpus and
# the local corpus build-fuzz/corpus/TARGET, which keeps what each session
# finds for the next. The seed of each run is printed, so that a run can
# be repeated with TARNIX_FUZZ_SEED=N. A crash, leak or time-out leaves
# its input in build-fuzz/findings/TARGET/ and ends the script with the
# steps that add it to the corpus.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
seconds=${1:-${TARNIX_FUZZ_SECONDS:-600}}
shift || true
jobs=$(nproc)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNIX_FUZZ=ON -DTARNIX_TESTS=OFF -DTARNIX_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" >/dev/null

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for target in build-fuzz/fuzz/*_fuzz; do
    [ -x "$target" ] && targets+=("$(basename "$target")")
  done
fi

for name in "${targets[@]}"; do
  target="build-fuzz/fuzz/$name"
  if [ ! -x "$target" ]; then
    echo "no fuzz target $name (the targets are fuzz/*_fuzz.cpp)" >&2
    exit 2
  fi
  seed=${TARNIX_FUZZ_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
  # libFuzzer reads 0 as "draw a seed yourself".
  [ "$seed" -eq 0 ] && seed=1
  corpus="build-fuzz/corpus/$name"
  findings="build-fuzz/findings/$name"
  mkdir -p "$corpus" "$findings"
  dirs=("$corpus")
  [ -d "fuzz/corpus/$name" ] && dirs+=("fuzz/corpus/$name")
  log="build-fuzz/$name.session.log"
  echo "-- $name: ${seconds}s from seed $seed (log: $log)"
  if ! "$target" -seed="$seed" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$findings/" "${dirs[@]}" >"$log" 2>&1; then
    tail -n 40 "$log"
    shopt -s nullglob
    found=("$findings"/*)
    cat <<EOF

$name found a fault (seed $seed); its input: ${found[*]:-see $log}
Repeat it with: $target ${found[0]:-FILE}
To add it to the corpus, once the fault is mended:
  1. copy the input to fuzz/corpus/$name/ under a name that says what it
     holds (for example fuzz/corpus/$name/merge-backslash);
  2. check that $target fuzz/corpus/$name/NAME passes;
  3. commit it with the mend: scripts/test.sh replays every input of
     fuzz/corpus on each run, so the fault stays mended.
EOF
    exit 1
  fi
  tail -n 3 "$log"
done
echo "no findings"
