#!/usr/bin/env bash
# Installs every Debian package that building, testing, fuzzing,
# benchmarking and linting tarnix needs. Safe to run again: apt-get skips
# what is there.
set -euo pipefail

packages=(
  build-essential g++ cmake make pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libaudit-dev
  clang libclang-rt-14-dev clang-format clang-tidy
  btrfs-progs util-linux mount strace
  locales libc-l10n
  groff-base gettext
  dpkg-dev lintian
  python3
)

# sudo resets the environment, so the front end is set on the command
# itself rather than exported.
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
apt=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)

"${apt[@]}" update -q
"${apt[@]}" install -y -q --no-install-recommends "${packages[@]}"

# The translation test runs the command in German: compile de_DE.UTF-8 into
# the system's locale archive (localedef writes below /usr/lib/locale and
# leaves /etc as it is).
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
