// The tree builder; see harness_tree.h.
#include "harness_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace harness {

namespace {

// Only leading slashes go: "//etc/passwd" gives "etc/passwd", while inner and trailing ones stay.
// An empty string, or one of slashes alone, gives "", which path() maps to the root itself.
std::string strip_slashes(const std::string& rel) {
  size_t start = rel.find_first_not_of('/');
  return start == std::string::npos ? std::string() : rel.substr(start);
}

}  // namespace

std::string new_fixture_marker() {
  // Shared by the whole process and atomic, so two markers made in one process differ even across
  // threads, whatever the random bytes are.
  static std::atomic<unsigned long> serial{0};
  unsigned char random[16] = {};
  // An error (-1) and a short count both differ from 16 here. The failure is recorded without
  // stopping, and a marker is still returned.
  if (getrandom(random, sizeof random, 0) != sizeof random) {
    ADD_FAILURE() << errno_text("getrandom", errno);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text = "tarnix test tree " + std::to_string(getpid()) + "." +
                     std::to_string(++serial) + " ";
  // High half first: the byte 0xa7 becomes "a7", so the 16 bytes add 32 characters.
  for (unsigned char byte : random) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  text.push_back('\n');
  return text;
}

AccountFiles standard_accounts() {
  AccountFiles files;
  files.passwd =
      "root:x:0:0:root:/root:/bin/sh\n"
      "ann:x:41000:41000:Ann:/home/ann:/bin/sh\n"
      "bob:x:41001:41001:Bob:/home/bob:/bin/sh\n";
  files.shadow =
      "root:*:19000:0:99999:7:::\n"
      "ann:$6$a$annhash:19000:0:99999:7:::\n"
      "bob:$6$b$bobhash:19000:0:99999:7:::\n";
  files.group =
      "root:x:0:\n"
      "ann:x:41000:\n"
      "bob:x:41001:\n"
      "users:x:100:bob,ann\n"
      "wheel:x:10:ann,root,ann\n"
      "audio:x:29:ann\n";
  // The third field lists administrators, the fourth members: ann administers users and audio, and
  // is a member of users and wheel.
  files.gshadow =
      "root:*::\n"
      "ann:!::\n"
      "bob:!::\n"
      "users:!:ann:bob,ann\n"
      "wheel:!::ann,root\n"
      "audio:!:ann:\n";
  // Each range starts where the one before it ends (100000 + 65536 = 165536), with bob's between
  // ann's two. The last line names its owner by number, the uid that passwd gives ann.
  files.subuid =
      "ann:100000:65536\n"
      "bob:165536:65536\n"
      "ann:231072:65536\n"
      "41000:296608:65536\n";
  files.subgid =
      "ann:100000:65536\n"
      "bob:165536:65536\n";
  files.login_defs = "USERGROUPS_ENAB yes\n";
  return files;
}

TempTree::TempTree() {
  // Other users (runs with dropped ids, processes of test accounts) must be
  // able to walk into the tree.
  if (!root().empty()) chmod(root().c_str(), 0755);
}

std::string TempTree::path(const std::string& rel) const {
  std::string tail = strip_slashes(rel);
  return tail.empty() ? root() : root() + "/" + tail;
}

// Runs after each change made through write, mkdir or symlink, since that change may be what
// created etc/.
void TempTree::mark_etc(const std::string& rel) const {
  std::string tail = strip_slashes(rel);
  // The slash in the prefix matters: "etc/passwd" passes, "etcetera" does not.
  if (tail != "etc" && !tail.starts_with("etc/")) return;
  struct stat st;
  std::string etc = path("etc");
  // lstat does not follow a link, so an etc that is a symbolic link gets no marker written through
  // it.
  if (lstat(etc.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Quietly: a test may have made etc/ unwritable on purpose; its runs
  // without a prefix are then refused, which says why.
  std::string marker = etc + "/" + kFixtureMarker;
  // O_EXCL makes this fail when the marker is already there, so later changes keep the first one.
  int fd = open(marker.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool written = write_all_fd(fd, marker_.data(), marker_.size());
  close(fd);
  // A partial marker has to go: O_EXCL would stop any later call from completing it.
  if (!written) unlink(marker.c_str());
}

bool TempTree::write(const std::string& rel, const std::string& bytes,
                     mode_t mode, uid_t uid, gid_t gid) const {
  // The result tells only about the file; marking is tried even after a failed write and does not
  // change it.
  bool ok = write_file(path(rel), bytes, mode, uid, gid);
  mark_etc(rel);
  return ok;
}

bool TempTree::mkdir(const std::string& rel, mode_t mode, uid_t uid,
                     gid_t gid) const {
  bool ok = make_dirs(path(rel), mode, uid, gid);
  mark_etc(rel);
  return ok;
}

bool TempTree::symlink(const std::string& target,
                       const std::string& rel) const {
  std::string link = path(rel);
  size_t slash = link.rfind('/');
  // The root is joined with "/", so the last slash ends the parent directory, which is made if
  // missing.
  std::string dir = link.substr(0, slash);
  if (!path_exists(dir) && !make_dirs(dir)) return false;
  // The "::" is needed because the member function hides the system call. An existing name is not
  // replaced but reported as a failure.
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    ADD_FAILURE() << errno_text("symlink " + link, errno);
    return false;
  }
  mark_etc(rel);
  return true;
}

std::optional<std::string> TempTree::read(const std::string& rel) const {
  return read_file(path(rel));
}

bool TempTree::exists(const std::string& rel) const {
  return path_exists(path(rel));
}

struct stat TempTree::stat(const std::string& rel) const {
  struct stat st;
  if (lstat(path(rel).c_str(), &st) != 0) {
    memset(&st, 0, sizeof st);
  }
  return st;
}

void TempTree::write_accounts(const AccountFiles& files) const {
  // Made first, so that etc/ exists even when every file is absent.
  mkdir("etc");
  struct Item {
    const std::optional<std::string>& bytes;
    const char* name;
    mode_t mode;
  };
  const Item items[] = {{files.passwd, "etc/passwd", 0644},
                        {files.shadow, "etc/shadow", 0640},
                        {files.group, "etc/group", 0644},
                        {files.gshadow, "etc/gshadow", 0640},
                        {files.subuid, "etc/subuid", 0644},
                        {files.subgid, "etc/subgid", 0644},
                        {files.login_defs, "etc/login.defs", 0644}};
  for (const Item& item : items) {
    // An empty string still writes an empty file; nullopt writes nothing and leaves a file already
    // there as it is.
    if (item.bytes) write(item.name, *item.bytes, item.mode);
  }
}

std::map<std::string, std::string> TempTree::snapshot(
    const std::string& rel_dir) const {
  std::map<std::string, std::string> files;
  const std::string dir_path = path(rel_dir);
  for (const std::string& name : entries_of(dir_path)) {
    if (name == kFixtureMarker) continue;
    std::string file = dir_path + "/" + name;
    struct stat st;
    // Links are left out even when they lead to regular files, and subdirectories are not entered.
    if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // An unreadable file keeps its name in the map, so a comparison still notices it.
    files[name] = read_file(file).value_or("<unreadable>");
  }
  return files;
}

std::vector<std::string> TempTree::leftovers(const std::string& rel_dir) const {
  std::vector<std::string> found;
  for (const std::string& name : entries_of(path(rel_dir))) {
    if (name == ".pwd.lock") continue;
    // The size test leaves out a file named just ".lock".
    bool lock = name.size() > 5 && name.ends_with(".lock");
    bool fresh = name.ends_with("+");
    size_t dot = name.rfind('.');
    // "passwd.1234" counts; "login.defs", ".123" and "passwd." do not. The check for a character
    // after the dot is needed because all_of is true for an empty range.
    bool temporary =
        dot != std::string::npos && dot > 0 && dot + 1 < name.size() &&
        std::all_of(name.begin() + static_cast<long>(dot) + 1, name.end(),
                    [](char c) { return c >= '0' && c <= '9'; });
    if (lock || fresh || temporary) found.push_back(name);
  }
  // Sorted so that the result does not depend on the order of the directory entries.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace harness
