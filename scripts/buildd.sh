#!/usr/bin/env bash
# Builds the source package of HEAD the way Debian's builders do, with its
# tests, then runs the package's autopkgtests against it:
#
#   scripts/buildd.sh [OUT_DIR]      (as root; OUT_DIR default build-buildd)
#
# TARNIX_BUILDD_JOBS sets the parallel jobs of each build (default: nproc).
#
#   1. the source package (.dsc and tarball) from a fresh clone of HEAD;
#   2. a minimal bookworm chroot made with mmdebstrap (buildd variant, and
#      the Build-Depends alone, installed by apt-get build-dep);
#   3. the package built in one copy of it as an unprivileged user (uid
#      2000), in a chroot that is a plain directory, as the build daemons
#      build;
#   4. the package built in another copy as root, in a chroot that is a
#      mount point, as pbuilder builds;
#   5. the autopkgtests (debian/tests) against the package of step 4,
#      installed in that chroot (autopkgtest-virt-chroot);
#   6. a check that no log holds a line of the host's account files.
#
# The whole run takes place in a private mount namespace whose /etc is an
# overlay: the host's passwd, shadow, group, gshadow, subuid and subgid
# are replaced there by files of a few lines written here, each with a
# line that names a random token of its own, and their backups are hidden.
# A test that escaped its chroot would find those files and not the
# host's, and its output would carry the token: step 6 counts the tokens
# in each log and prints only the counts. The script never reads the
# host's account files, and nothing of the run can write them.
#
# The logs, packages and autopkgtest results go to OUT_DIR. Needs network
# access to deb.debian.org; installs mmdebstrap and autopkgtest on the
# host when they are missing. About five minutes on two cores. It is not
# part of scripts/test.sh or CI, which must not depend on a mirror.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$here/build-buildd}")
mirror=${TARNIX_BUILDD_MIRROR:-http://deb.debian.org/debian}
suite=bookworm
jobs=${TARNIX_BUILDD_JOBS:-$(nproc)}
builder_uid=2000
account_files=(passwd shadow group gshadow subuid subgid)

fail() {
  echo "buildd.sh: $*" >&2
  exit 1
}

step_start=$SECONDS
step() {
  echo "== $* (at $((SECONDS - step_start))s)"
}

if [ "${TARNIX_BUILDD_NAMESPACE:-}" != "$$-inside" ]; then
  [ "$(id -u)" -eq 0 ] || fail "needs root (chroots, mounts)"
  missing=()
  command -v mmdebstrap >/dev/null || missing+=(mmdebstrap)
  command -v autopkgtest >/dev/null || missing+=(autopkgtest)
  command -v dpkg-source >/dev/null || missing+=(dpkg-dev)
  if [ "${#missing[@]}" -gt 0 ]; then
    env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
      install -y -q --no-install-recommends "${missing[@]}"
  fi
  # The marker names the shell that unshare executes, which keeps this
  # process's id.
  exec unshare --mount --propagation private \
    env TARNIX_BUILDD_NAMESPACE="$$-inside" bash "$0" "$@"
fi

# ---------------------------------------------------------------------------
# Inside the private mount namespace: every mount below goes with it.

rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d /var/tmp/tarnix-buildd.XXXXXX)
cleanup() {
  cd /
  # The mounts vanish with the namespace; the chroots' go first so that
  # the removal stays on the chroots' own file system.
  findmnt -rno TARGET | grep -F "$work/" | sort -r | while read -r mounted; do
    umount -l "$mounted" || true
  done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

step "the host's account files replaced by stand-ins in this namespace"
mkdir "$work/etc-layers"
mount -t tmpfs -o mode=0755 tmpfs "$work/etc-layers"
mkdir "$work/etc-layers/upper" "$work/etc-layers/work"
upper=$work/etc-layers/upper
declare -A token
for file in "${account_files[@]}"; do
  token[$file]="tarnixhost$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
done
canary() { echo "${token[$1]}"; }
{
  echo "root:x:0:0:root:/root:/bin/bash"
  echo "_apt:x:42:65534::/nonexistent:/usr/sbin/nologin"
  echo "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin"
  echo "$(canary passwd):x:4999:4999:host account:/home/$(canary passwd):/bin/sh"
} >"$upper/passwd"
{
  echo "root:x:0:"
  echo "nogroup:x:65534:"
  echo "$(canary group):x:4999:$(canary group)"
} >"$upper/group"
{
  echo "root:*:19000:0:99999:7:::"
  echo "$(canary shadow):\$6\$host\$$(canary shadow):19000:0:99999:7:::"
} >"$upper/shadow"
{
  echo "root:*::"
  echo "$(canary gshadow):!::$(canary gshadow)"
} >"$upper/gshadow"
echo "$(canary subuid):900000:65536" >"$upper/subuid"
echo "$(canary subgid):900000:65536" >"$upper/subgid"
chmod 0640 "$upper/shadow" "$upper/gshadow"
for file in "${account_files[@]}"; do
  mknod "$upper/$file-" c 0 0 # a whiteout: the host's backup is hidden
done
mount -t overlay overlay \
  -o "lowerdir=/etc,upperdir=$upper,workdir=$work/etc-layers/work" /etc
grep -q -F "$(canary passwd)" /etc/passwd || fail "the stand-in /etc/passwd is not in place"

step "source package from a fresh clone of HEAD"
version=$(cd "$here" && dpkg-parsechangelog -S Version)
git clone -q "$here" "$work/src/tarnix-$version"
rm -rf "$work/src/tarnix-$version/.git"
(cd "$work/src" && dpkg-source -b "tarnix-$version" >/dev/null)
dsc=tarnix_$version.dsc
cp "$work/src/$dsc" "$work/src/tarnix_$version.tar.xz" "$out/"

step "minimal $suite chroot: mmdebstrap, buildd variant, the Build-Depends"
mmdebstrap --quiet --variant=buildd \
  --customize-hook="copy-in $out/$dsc /tmp" \
  --customize-hook="chroot \"\$1\" env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q /tmp/$dsc" \
  --customize-hook="rm -f \"\$1\"/tmp/$dsc" \
  "$suite" "$work/base.tar" "$mirror" >"$out/mmdebstrap.log" 2>&1 ||
  { tail -n 30 "$out/mmdebstrap.log"; fail "mmdebstrap failed"; }

# A chroot from the tarball, with the source package in /build, /proc and
# the host's /dev; "mount-point" makes its root a mount point of its own.
make_chroot() {
  local root=$1 kind=$2
  mkdir "$root"
  if [ "$kind" = mount-point ]; then mount --bind "$root" "$root"; fi
  tar --numeric-owner -xpf "$work/base.tar" -C "$root"
  mkdir -p "$root/build"
  cp "$out/$dsc" "$out/tarnix_$version.tar.xz" "$root/build/"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  if [ -f /etc/resolv.conf ]; then cp /etc/resolv.conf "$root/etc/resolv.conf"; fi
}

# The package build in `root` as `userspec`, its output in `log`.
build_in() {
  local root=$1 userspec=$2 log=$3
  chroot --userspec="$userspec" "$root" env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin \
    HOME=/build LANG=C.UTF-8 DEB_BUILD_OPTIONS="parallel=$jobs" \
    sh -c "cd /build && dpkg-source -x $dsc tarnix-$version >/dev/null &&
           cd tarnix-$version && dpkg-buildpackage -us -uc -b" >"$log" 2>&1
}

step "build as an unprivileged user (uid $builder_uid) in a plain chroot"
user_root=$work/user-chroot
make_chroot "$user_root" plain
! mountpoint -q "$user_root" || fail "$user_root is a mount point"
# The build user, written into the chroot's own account files.
echo "builder:x:$builder_uid:$builder_uid:package builder:/build:/bin/sh" >>"$user_root/etc/passwd"
echo "builder:x:$builder_uid:" >>"$user_root/etc/group"
chown -R "$builder_uid:$builder_uid" "$user_root/build"
user_status=0
build_in "$user_root" "$builder_uid:$builder_uid" "$out/build-user.log" || user_status=$?
echo "   status $user_status, log $out/build-user.log"

step "build as root in a chroot that is a mount point"
root_root=$work/root-chroot
make_chroot "$root_root" mount-point
mountpoint -q "$root_root" || fail "$root_root is no mount point"
root_status=0
build_in "$root_root" 0:0 "$out/build-root.log" || root_status=$?
echo "   status $root_status, log $out/build-root.log"
cp "$root_root"/build/*.deb "$out/" 2>/dev/null || true

autopkgtest_status=not-run
deb=$root_root/build/tarnix_${version}_$(dpkg --print-architecture).deb
if [ "$root_status" -eq 0 ] && [ -f "$deb" ]; then
  step "autopkgtests against the package, installed in the root build's chroot"
  # The testbed's own tool for a repository of the package under test,
  # once the builds are done: no build saw it.
  chroot "$root_root" sh -c 'apt-get update -q &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q apt-utils' \
    >"$out/autopkgtest.log" 2>&1 ||
    { tail -n 20 "$out/autopkgtest.log"; fail "cannot prepare the testbed"; }
  autopkgtest_status=0
  autopkgtest --output-dir "$out/autopkgtest" "$deb" "$out/$dsc" \
    -- chroot "$root_root" >>"$out/autopkgtest.log" 2>&1 || autopkgtest_status=$?
  echo "   status $autopkgtest_status, log $out/autopkgtest.log"
  if [ "$autopkgtest_status" = 0 ] && [ ! -x "$root_root/usr/sbin/tarnix" ]; then
    fail "the autopkgtests passed without the package installed in the chroot"
  fi
fi

step "no line of the host's account files in any log"
leaks=0
for log in "$out/build-user.log" "$out/build-root.log" "$out/autopkgtest.log"; do
  [ -f "$log" ] || continue
  counts=""
  for file in "${account_files[@]}"; do
    n=$(grep -c -F "$(canary "$file")" "$log" || true)
    counts+=" $file $n"
    leaks=$((leaks + n))
  done
  echo "   $(basename "$log"): lines holding a host account line:$counts"
done

echo "== took $((SECONDS - step_start))s: user build $user_status, root build $root_status," \
  "autopkgtest $autopkgtest_status, host lines in the logs $leaks"
[ "$leaks" -eq 0 ] || fail "a log holds lines of the host's account files"
[ "$user_status" -eq 0 ] || { tail -n 40 "$out/build-user.log"; fail "the unprivileged build failed"; }
[ "$root_status" -eq 0 ] || { tail -n 40 "$out/build-root.log"; fail "the root build failed"; }
[ "$autopkgtest_status" = 0 ] || { tail -n 40 "$out/autopkgtest.log"; fail "the autopkgtests failed"; }
echo "buildd.sh: both builds and the autopkgtests passed"
