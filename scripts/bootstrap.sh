#!/usr/bin/env bash
# Installs every Debian package that building, testing, fuzzing,
# benchmarking and linting tarnix needs. Safe to run again: apt-get skips
# what is there.
set -euo pipefail

packages=(
  build-essential g++ cmake make pkg-config
  googletest libgtest-dev libgmock-dev
  libaudit-dev
  clang libclang-rt-14-dev clang-format clang-tidy
  btrfs-progs util-linux mount strace
  locales libc-l10n
  groff-base gettext man-db
  dpkg-dev debhelper lintian po4a
  python3
)

# The real peers that the peer tests start in private mount namespaces: an
# audit daemon and its search tool, a syslog daemon, the name-service cache
# daemon. Their packages would start the services on the host; the tests
# start their own copies instead.
daemon_packages=(auditd rsyslog nscd)
daemon_programs=(auditd rsyslogd nscd)

# sudo resets the environment, so the front end is set on the command
# itself rather than exported.
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
# Another install on the machine (an unattended upgrade) may hold the
# package lock for a while: wait for it rather than fail.
apt=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get
     -o DPkg::Lock::Timeout=600)

"${apt[@]}" update -q
"${apt[@]}" install -y -q --no-install-recommends "${packages[@]}"

# The translation test runs the command in German: compile de_DE.UTF-8 into
# the system's locale archive (localedef writes below /usr/lib/locale and
# leaves /etc as it is).
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

# Installing a daemon's package must not start the daemon: while the
# packages go in, a policy-rc.d that denies every start stands in place (an
# existing one, which decides for itself, is left alone). Any copy that a
# package still started is ended by its process id afterwards; copies that
# ran before the install are not touched.
running_before=" $(pidof "${daemon_programs[@]}" 2>/dev/null || true) "
policy=/usr/sbin/policy-rc.d
own_policy=
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 0755 "$policy"
  own_policy=yes
fi
remove_policy() {
  if [ "$own_policy" = yes ]; then "${sudo_cmd[@]}" rm -f "$policy"; fi
}
trap remove_policy EXIT
"${apt[@]}" install -y -q --no-install-recommends "${daemon_packages[@]}"
remove_policy
trap - EXIT
for pid in $(pidof "${daemon_programs[@]}" 2>/dev/null || true); do
  case "$running_before" in
    *" $pid "*) ;;
    *) "${sudo_cmd[@]}" kill "$pid" 2>/dev/null || true ;;
  esac
done
