#!/usr/bin/env bash
# Builds the Debian source and binary packages of tarnix and checks them:
#   - `dpkg-buildpackage -us -uc` in a fresh clone of the committed HEAD,
#     which builds with the distribution's flags and every hardening
#     feature and runs the test suite as its test step (unless
#     DEB_BUILD_OPTIONS holds nocheck), giving the .dsc, the source tarball,
#     the .changes, tarnix_*.deb and the debug-symbol package;
#   - a second build in a second fresh clone (nocheck, the tests do not
#     change what is built), whose packages and source must be byte for
#     byte those of the first;
#   - the package's file list (dpkg-deb -c) with modes and owners, its
#     control fields, the compressed manual pages (the German one formats
#     cleanly and is the one `man -L de` finds), copyright file and
#     changelog, and that no file in it belongs to an installed package;
#   - `cmake --install` into a DESTDIR from the package's build folder, with
#     prefix /usr and with another prefix, compared with the expected tree;
#   - lintian --pedantic on the .changes: any error or warning fails.
# Run scripts/bootstrap.sh first (scripts/test.sh does). Everything is
# built below a temporary directory; the packages are then copied to
# build-deb/ in the source tree.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
out=$here/build-deb
jobs=$(nproc)

fail() { echo "package check failed: $*" >&2; exit 1; }

rev=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "note: the packages are built from HEAD ($rev);" \
    "uncommitted changes are not in them"
fi
version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -q DEB_HOST_ARCH)

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

# build NAME OPTIONS: clones HEAD to $work/NAME/tarnix and runs
# dpkg-buildpackage there with DEB_BUILD_OPTIONS set to OPTIONS; the
# results land in $work/NAME, the log in $work/NAME/build.log.
build() {
  local name=$1 options=$2 dir=$work/$1
  mkdir "$dir"
  git clone --quiet --no-hardlinks "$here" "$dir/tarnix"
  git -C "$dir/tarnix" checkout --quiet --detach "$rev"
  echo "== dpkg-buildpackage -us -uc in a fresh clone ($name:" \
    "DEB_BUILD_OPTIONS=$options)"
  if ! (cd "$dir/tarnix" && DEB_BUILD_OPTIONS=$options \
          dpkg-buildpackage -us -uc >"$dir/build.log" 2>&1); then
    tail -n 80 "$dir/build.log"
    mkdir -p "$out"
    cp "$dir/build.log" "$out/$name-build.log"
    fail "dpkg-buildpackage failed (the end of its log above, all of it in" \
      "${out#"$here"/}/$name-build.log)"
  fi
  grep -E '^(100% tests passed|[0-9]+% tests passed, [0-9]+ tests failed)' \
    "$dir/build.log" | sed 's/^/   /' || true
}

# Options given in the environment hold for both builds; parallel=N there
# takes the place of one job per processor.
options=${DEB_BUILD_OPTIONS:-}
case " $options " in
  *" parallel="*) ;;
  *) options="${options:+$options }parallel=$jobs" ;;
esac
start=$SECONDS
build first "$options"
build second "$options nocheck"
echo "   both built in $((SECONDS - start)) s"

first=$work/first
deb=$first/tarnix_${version}_${arch}.deb
dbgsym=$first/tarnix-dbgsym_${version}_${arch}.deb
source_files=("tarnix_${version}.dsc" "tarnix_${version}.tar.xz")
binary_files=("tarnix_${version}_${arch}.deb"
              "tarnix-dbgsym_${version}_${arch}.deb")
for file in "${source_files[@]}" "${binary_files[@]}" \
            "tarnix_${version}_${arch}.changes" \
            "tarnix_${version}_${arch}.buildinfo"; do
  [ -f "$first/$file" ] || fail "dpkg-buildpackage made no $file"
done

echo "== reproducible: the two builds' packages and source are the same"
for file in "${source_files[@]}" "${binary_files[@]}"; do
  cmp "$first/$file" "$work/second/$file" ||
    fail "$file differs between the two builds"
  echo "   $file"
done

# Every file the package and the install with prefix /usr hold: mode,
# owner and path.
expected_files=$(cat <<'EOF'
-rwxr-xr-x root/root ./usr/sbin/tarnix
-rw-r--r-- root/root ./usr/share/bash-completion/completions/tarnix
-rw-r--r-- root/root ./usr/share/doc/tarnix/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tarnix/copyright
-rw-r--r-- root/root ./usr/share/locale/de/LC_MESSAGES/quenlo.mo
-rw-r--r-- root/root ./usr/share/man/de/man8/tarnix.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/tarnix.8.gz
EOF
)

echo "== dpkg-deb -c"
contents=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sort -k3)
echo "$contents"
deb_files=$(grep -v '^d' <<<"$contents" || true)
[ "$deb_files" = "$expected_files" ] ||
  fail "package files differ:$(diff <(echo "$expected_files") <(echo "$deb_files"))"
if grep '^d' <<<"$contents" | grep -v '^drwxr-xr-x root/root '; then
  fail "package directories that are not 0755 root/root"
fi
# The debug-symbol package holds the detached symbols of the command and
# nothing else.
dbg_files=$(dpkg-deb -c "$dbgsym" | awk '$1 !~ /^[dl]/ { print $6 }')
grep -qx '\./usr/lib/debug/\.build-id/[0-9a-f][0-9a-f]/[0-9a-f]*\.debug' \
  <<<"$dbg_files" && [ "$(wc -l <<<"$dbg_files")" -eq 1 ] ||
  fail "the debug-symbol package holds: $dbg_files"

echo "== control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tarnix ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version)"
[ "$(field Section)" = admin ] || fail "Section is $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority is $(field Priority)"
[ "$(field Suggests)" = btrfs-progs ] || fail "Suggests is $(field Suggests)"
depends=$(field Depends)
echo "   Depends: $depends"
for lib in libaudit1 libc6; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib"
done
[ -n "$(field Description | sed -n 2p)" ] || fail "no extended description"
[ "$(dpkg-deb -f "$dbgsym" Depends)" = "tarnix (= $version)" ] ||
  fail "the debug-symbol package depends on $(dpkg-deb -f "$dbgsym" Depends)"

# The documents are compared with those of the source that was built.
echo "== documents"
src=$first/tarnix
package_build=$(find "$src" -maxdepth 1 -name 'obj-*' -type d)
[ -n "$package_build" ] || fail "no build folder in the first build"
dpkg-deb -x "$deb" "$work/deb"
doc=$work/deb/usr/share/doc/tarnix
cmp <(gzip -dc "$work/deb/usr/share/man/man8/tarnix.8.gz") "$src/doc/tarnix.8" ||
  fail "the packaged manual page is not doc/tarnix.8"
cmp <(gzip -dc "$doc/changelog.gz") "$src/debian/changelog" ||
  fail "the packaged changelog is not debian/changelog"
cmp "$doc/copyright" "$src/debian/copyright" ||
  fail "the packaged copyright file is not debian/copyright"
# The German manual page is the build's translation, formats without a
# warning, and is the one man shows in German.
man_dir=$work/deb/usr/share/man
cmp <(gzip -dc "$man_dir/de/man8/tarnix.8.gz") "$package_build/doc/de/tarnix.8" ||
  fail "the packaged German manual page is not the build's"
warnings=$(gzip -dc "$man_dir/de/man8/tarnix.8.gz" | groff -k -man -ww -z 2>&1) ||
  true
[ -z "$warnings" ] || fail "the German manual page: $warnings"
[ "$(MANPATH=$man_dir man -L de -w tarnix)" = "$man_dir/de/man8/tarnix.8.gz" ] ||
  fail "man -L de does not find the German manual page"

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

# mode owner/group ./path of every entry under a directory, sorted by path.
list_tree() {
  (cd "$1" && find . -mindepth 1 -printf '%M %u/%g %p\n') | sort -k3
}

# check_install BUILD_DIR SOURCE_DIR NAME: installs a build folder into a
# DESTDIR with prefix /usr and compares the tree with the expected one and
# the documents with those of its source.
check_install() {
  local from=$1 source=$2 dest
  dest=$(mktemp -d "$work/dest.XXXXXX")
  echo "== cmake --install $3 into a DESTDIR (prefix /usr)"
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
  cmp <(gzip -dc "$dest/usr/share/man/man8/tarnix.8.gz") \
    "$source/doc/tarnix.8" || fail "the installed manual page is not doc/tarnix.8"
  cmp "$dest/usr/share/bash-completion/completions/tarnix" \
    "$source/completion/tarnix" ||
    fail "the installed completion is not completion/tarnix"
}
# The package's build folder has the tests and their tools when the test
# step ran, and the test build of scripts/test.sh the benchmarks too: none
# of them may be installed.
check_install "$package_build" "$src" "the package's build folder"
if [ -f build/CMakeCache.txt ] && [ -x build/tarnix ]; then
  check_install build "$here" "the test build"
fi

echo "== cmake --install into a DESTDIR (prefix /opt/tarnix)"
DESTDIR="$work/opt" cmake --install "$package_build" --prefix /opt/tarnix \
  >/dev/null
opt_files=$( (cd "$work/opt" && find . -type f) | sort)
expected_opt=$(sed 's,.* \./usr/,./opt/tarnix/,' <<<"$expected_files" | sort)
[ "$opt_files" = "$expected_opt" ] ||
  fail "install with prefix /opt/tarnix:$(diff <(echo "$expected_opt") <(echo "$opt_files"))"

echo "== lintian --pedantic on the .changes"
changes=$first/tarnix_${version}_${arch}.changes
# Every tag is shown, the overridden ones (O:) too.
tags=$(lintian --fail-on error,warning --display-info --display-experimental \
         --pedantic --show-overrides --tag-display-limit 0 "$changes" 2>&1) ||
  { echo "$tags"; fail "lintian failed or reports errors or warnings"; }
grep -E '^[EWIPXO]: ' <<<"$tags" || echo "   (no tags)"
if grep -qE '^[EW]: ' <<<"$tags"; then
  fail "lintian reports errors or warnings"
fi

mkdir -p "$out"
for file in "${source_files[@]}" "${binary_files[@]}" \
            "tarnix_${version}_${arch}.changes" \
            "tarnix_${version}_${arch}.buildinfo"; do
  cp "$first/$file" "$out/"
done
echo "package checks passed; the packages are in ${out#"$here"/}/"
