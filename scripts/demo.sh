#!/usr/bin/env bash
# Sets up a fresh machine, builds tarnix, writes a small sample system tree
# under the build folder and deletes one account from it with
#   tarnix -r -P <tree> ann
# then shows what changed in each account file (the backup "FILE-" that the
# command keeps against the new FILE) and that the home directory and the
# mail spool are gone. Only the sample tree is changed: with --prefix every
# account file and login.defs are read from the tree, and no system lock is
# taken.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${TARNIX_BUILD_DIR:-build}

bash scripts/bootstrap.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target tarnix

tree=$here/$build/demo-tree
rm -rf "$tree"
mkdir -p "$tree/etc" "$tree/home/ann/projects" "$tree/home/bob" \
         "$tree/var/mail"

# As root, ann gets ids of her own and her files are given to her; anyone
# else lends ann their own ids, so that her files belong to her unchanged.
if [ "$(id -u)" -eq 0 ]; then uid=61000; gid=61000; else
  uid=$(id -u); gid=$(id -g); fi

cat >"$tree/etc/passwd" <<EOF
root:x:0:0:root:/root:/bin/bash
ann:x:$uid:$gid:Ann Example:/home/ann:/bin/bash
bob:x:61001:61001:Bob Example:/home/bob:/bin/bash
EOF
cat >"$tree/etc/shadow" <<'EOF'
root:*:19700:0:99999:7:::
ann:$6$sample$4nnHashThatLogsNobodyIn:19700:0:99999:7:::
bob:!:19700:0:99999:7:::
EOF
cat >"$tree/etc/group" <<EOF
root:x:0:
ann:x:$gid:
bob:x:61001:ann
wheel:x:10:bob,ann
users:x:100:ann,bob
EOF
cat >"$tree/etc/gshadow" <<'EOF'
root:*::
ann:!::
bob:!:ann:
wheel:!:ann:bob,ann
users:!::ann,bob
EOF
cat >"$tree/etc/subuid" <<'EOF'
ann:100000:65536
bob:165536:65536
EOF
cat >"$tree/etc/subgid" <<'EOF'
ann:100000:65536
bob:165536:65536
EOF
cat >"$tree/etc/login.defs" <<'EOF'
# Sample site settings for the demo tree.
MAIL_DIR        /var/mail
USERGROUPS_ENAB yes
EOF
echo "notes" >"$tree/home/ann/notes.txt"
echo "int main() {}" >"$tree/home/ann/projects/main.c"
printf 'From bob\nSubject: hello\n\nhi ann\n' >"$tree/var/mail/ann"
if [ "$(id -u)" -eq 0 ]; then
  chown -R "$uid:$gid" "$tree/home/ann" "$tree/var/mail/ann"
fi

echo
echo "== sample tree: $tree"
echo "   home directories: $(ls "$tree/home" | tr '\n' ' ')"
echo "   mail spools:      $(ls "$tree/var/mail" | tr '\n' ' ')"
echo
echo "== $build/tarnix -r -P $tree ann"
set +e
"$build/tarnix" -r -P "$tree" ann
status=$?
set -e
echo "   exit status: $status"

for file in passwd shadow group gshadow subuid subgid; do
  echo
  echo "== /etc/$file (backup $file- against the new $file)"
  if [ -e "$tree/etc/$file-" ]; then
    diff -u --label "$file-" --label "$file" "$tree/etc/$file-" \
      "$tree/etc/$file" || true
  else
    echo "   unchanged (not rewritten)"
  fi
done

echo
echo "== home and mail spool after the run"
if [ -e "$tree/home/ann" ]; then echo "   /home/ann still there"; else
  echo "   /home/ann removed"; fi
if [ -e "$tree/var/mail/ann" ]; then echo "   /var/mail/ann still there"; else
  echo "   /var/mail/ann removed"; fi
echo "   home directories left: $(ls "$tree/home" | tr '\n' ' ')"
exit "$status"
