#!/usr/bin/env bash
# Builds the Debian package of tarnix and checks it:
#   - a release build in build-deb with the distribution's hardening flags
#     (dpkg-buildflags), without tests or benchmarks;
#   - `cmake --install` into a DESTDIR, with prefix /usr and with another
#     prefix, and the installed tree compared with the expected one;
#   - `cpack -G DEB`, then the package's file list (dpkg-deb -c) with modes
#     and owners, its control fields, the compressed manual page and
#     changelog, and that no file in it belongs to an installed package;
#   - lintian, whose tags are printed; any error fails the run.
# Run scripts/bootstrap.sh first (scripts/test.sh does). Writes only below
# the build folder and a temporary directory.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${TARNIX_DEB_BUILD_DIR:-build-deb}
jobs=$(nproc)

fail() { echo "package check failed: $*" >&2; exit 1; }

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None \
  -DTARNIX_TESTS=OFF -DTARNIX_BENCH=OFF -DTARNIX_SANITIZE=OFF \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
cmake --build "$build" -j "$jobs"

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Every file the package and the install with prefix /usr hold: mode,
# owner and path.
expected_files=$(cat <<'EOF'
-rwxr-xr-x root/root ./usr/sbin/tarnix
-rw-r--r-- root/root ./usr/share/bash-completion/completions/tarnix
-rw-r--r-- root/root ./usr/share/doc/tarnix/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tarnix/copyright
-rw-r--r-- root/root ./usr/share/locale/de/LC_MESSAGES/quenlo.mo
-rw-r--r-- root/root ./usr/share/man/man8/tarnix.8.gz
EOF
)

# mode owner/group ./path of every entry under a directory, sorted by path.
list_tree() {
  (cd "$1" && find . -mindepth 1 -printf '%M %u/%g %p\n') | sort -k3
}

# Installs a build folder into a DESTDIR with prefix /usr and compares the
# tree with the expected one.
check_install() {
  local from=$1 dest=$work/dest-$2
  echo "== cmake --install $from into a DESTDIR (prefix /usr)"
  DESTDIR="$dest" cmake --install "$from" --prefix /usr >/dev/null
  local installed got_files
  installed=$(list_tree "$dest")
  got_files=$(grep -v '^d' <<<"$installed" || true)
  if [ "$(id -u)" -ne 0 ]; then
    # Without root the files keep the caller's owner; compare the rest.
    got_files=$(awk '{ $2 = "root/root"; print }' <<<"$got_files")
  fi
  [ "$got_files" = "$expected_files" ] ||
    fail "installed files differ:$(diff <(echo "$expected_files") <(echo "$got_files"))"
  if grep '^d' <<<"$installed" | grep -v '^drwxr-xr-x '; then
    fail "installed directories with other modes than 0755"
  fi
  cmp <(gzip -dc "$dest/usr/share/man/man8/tarnix.8.gz") doc/tarnix.8 ||
    fail "the installed manual page is not doc/tarnix.8"
  cmp "$dest/usr/share/bash-completion/completions/tarnix" \
    completion/tarnix || fail "the installed completion is not completion/tarnix"
}
check_install "$build" package
# The test build (when scripts/test.sh made it) has the tests, tools and
# benchmarks too: none of them may be installed.
if [ -f build/CMakeCache.txt ] && [ -x build/tarnix ] && [ "$build" != build ]; then
  check_install build tests
fi

echo "== cmake --install into a DESTDIR (prefix /opt/tarnix)"
DESTDIR="$work/opt" cmake --install "$build" --prefix /opt/tarnix >/dev/null
opt_files=$( (cd "$work/opt" && find . -type f) | sort)
expected_opt=$(sed 's,.* \./usr/,./opt/tarnix/,' <<<"$expected_files" | sort)
[ "$opt_files" = "$expected_opt" ] ||
  fail "install with prefix /opt/tarnix:$(diff <(echo "$expected_opt") <(echo "$opt_files"))"

echo "== cpack -G DEB"
rm -f "$build"/tarnix_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
shopt -s nullglob
debs=("$build"/tarnix_*.deb)
[ "${#debs[@]}" -eq 1 ] || fail "expected one tarnix_*.deb in $build"
deb=${debs[0]}
echo "   $deb"

echo "== dpkg-deb -c"
contents=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sort -k3)
echo "$contents"
deb_files=$(grep -v '^d' <<<"$contents" || true)
[ "$deb_files" = "$expected_files" ] ||
  fail "package files differ:$(diff <(echo "$expected_files") <(echo "$deb_files"))"
if grep '^d' <<<"$contents" | grep -v '^drwxr-xr-x root/root '; then
  fail "package directories that are not 0755 root/root"
fi

echo "== control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tarnix ] || fail "Package is $(field Package)"
[ "$(field Section)" = admin ] || fail "Section is $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority is $(field Priority)"
depends=$(field Depends)
echo "   Depends: $depends"
for lib in libaudit1 libc6; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib"
done
[ -n "$(field Description | sed -n 2p)" ] || fail "no extended description"

dpkg-deb -x "$deb" "$work/deb"
cmp <(gzip -dc "$work/deb/usr/share/man/man8/tarnix.8.gz") doc/tarnix.8 ||
  fail "the packaged manual page is not doc/tarnix.8"
gzip -dc "$work/deb/usr/share/doc/tarnix/changelog.gz" >"$work/changelog"
dpkg-parsechangelog -l "$work/changelog" -S Version |
  grep -qx "$(field Version)" ||
  fail "the changelog's version is not the package's"

echo "== files owned by other packages"
while read -r _ _ path; do
  path=${path#.}
  if owner=$(dpkg-query -S "$path" 2>/dev/null); then
    case $owner in
      tarnix:*) ;;
      *) fail "$path belongs to ${owner%%:*}" ;;
    esac
  fi
done <<<"$deb_files"

echo "== lintian"
tags=$(lintian --info --display-info --display-experimental --pedantic \
         --tag-display-limit 0 "$deb" \
         2>/dev/null || true)
grep -E '^[EWIPX]: ' <<<"$tags" || echo "   (no tags)"
if grep -q '^E: ' <<<"$tags"; then
  fail "lintian reports errors"
fi
# lintian itself must have run: its exit status 2 means it could not.
lintian --fail-on error "$deb" >/dev/null 2>&1 || fail "lintian failed"
echo "package checks passed"
