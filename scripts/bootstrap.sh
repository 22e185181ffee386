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
  locales libc-l10n
  groff-base
  python3
)

# sudo resets the environment, so the front end is set on the command
# itself rather than exported.
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
apt=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)

"${apt[@]}" update -q
"${apt[@]}" install -y -q --no-install-recommends "${packages[@]}"
