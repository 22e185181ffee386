#!/usr/bin/env bash
# Installs every Debian package that building, testing, fuzzing and
# benchmarking tarnix needs. Safe to run again: apt-get skips what is there.
set -euo pipefail

packages=(
  build-essential g++ cmake make pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libaudit-dev
  clang libclang-rt-14-dev
  btrfs-progs util-linux mount strace
  python3
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"
