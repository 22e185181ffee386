// The tree builder; see harness_tree.h.
#include "harness_tree.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace harness {

namespace {

// "//etc/passwd" gives "etc/passwd"; an empty string or one of slashes alone gives "", which
// path() takes as the root.
std::string strip_slashes(const std::string& rel) {
  size_t start = rel.find_first_not_of('/');
  return start == std::string::npos ? std::string() : rel.substr(start);
}

}  // namespace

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
  // "wheel" names ann twice here but once in gshadow, and "users" lists bob before ann, so a test
  // can see what happens to duplicates and to the order of the members left.
  files.group =
      "root:x:0:\n"
      "ann:x:41000:\n"
      "bob:x:41001:\n"
      "users:x:100:bob,ann\n"
      "wheel:x:10:ann,root,ann\n"
      "audio:x:29:ann\n";
  files.gshadow =
      "root:*::\n"
      "ann:!::\n"
      "bob:!::\n"
      "users:!:ann:bob,ann\n"
      "wheel:!::ann,root\n"
      "audio:!:ann:\n";
  // The ranges adjoin without gaps: 100000 + 65536 = 165536, then 231072, then 296608. Ann's two
  // named ranges lie on either side of bob's, and the last line names its owner by ann's number
  // instead of her name.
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

bool TempTree::write(const std::string& rel, const std::string& bytes,
                     mode_t mode, uid_t uid, gid_t gid) const {
  return write_file(path(rel), bytes, mode, uid, gid);
}

bool TempTree::mkdir(const std::string& rel, mode_t mode, uid_t uid,
                     gid_t gid) const {
  return make_dirs(path(rel), mode, uid, gid);
}

// `target` goes into the link exactly as given and is not taken below the root; only the link's
// own place is, with its directory made when absent.
bool TempTree::symlink(const std::string& target,
                       const std::string& rel) const {
  std::string link = path(rel);
  size_t slash = link.rfind('/');
  std::string dir = link.substr(0, slash);
  if (!path_exists(dir) && !make_dirs(dir)) return false;
  // The "::" picks the system call; without it the name would find this member function.
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    ADD_FAILURE() << errno_text("symlink " + link, errno);
    return false;
  }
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
  // lstat describes a symbolic link itself, so a dangling link still counts as present.
  if (lstat(path(rel).c_str(), &st) != 0) {
    memset(&st, 0, sizeof st);
  }
  return st;
}

void TempTree::write_accounts(const AccountFiles& files) const {
  mkdir("etc");
  // `bytes` refers into the caller's `files` and copies nothing.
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
    // Tests presence, not content: nullopt writes no file, while an empty string writes an empty
    // one.
    if (item.bytes) write(item.name, *item.bytes, item.mode);
  }
}

// Symbolic links are left out, even those to regular files, and a directory that can't be opened
// gives an empty map.
std::map<std::string, std::string> TempTree::snapshot(
    const std::string& rel_dir) const {
  std::map<std::string, std::string> files;
  std::string dir_path = path(rel_dir);
  DIR* dir = opendir(dir_path.c_str());
  if (dir == nullptr) return files;
  while (struct dirent* entry = readdir(dir)) {
    std::string file = dir_path + "/" + entry->d_name;
    struct stat st;
    if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file that can't be read keeps its name in the map, so it does not look like an absent one.
    files[entry->d_name] = read_file(file).value_or("<unreadable>");
  }
  closedir(dir);
  return files;
}

std::vector<std::string> TempTree::leftovers(const std::string& rel_dir) const {
  std::vector<std::string> found;
  DIR* dir = opendir(path(rel_dir).c_str());
  if (dir == nullptr) return found;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || name == ".pwd.lock") continue;
    // A bare ".lock" is five characters long and does not count; "group.lock" does.
    bool lock = name.size() > 5 && name.ends_with(".lock");
    bool fresh = name.ends_with("+");
    // Needs a name before the last dot and nothing but digits after it: "passwd.1234" matches,
    // while "passwd.", ".123" and "login.defs" do not.
    size_t dot = name.rfind('.');
    bool temporary =
        dot != std::string::npos && dot > 0 && dot + 1 < name.size() &&
        std::all_of(name.begin() + static_cast<long>(dot) + 1, name.end(),
                    [](char c) { return c >= '0' && c <= '9'; });
    if (lock || fresh || temporary) found.push_back(name);
  }
  closedir(dir);
  // readdir promises no order; sorting lets a test compare the list with a fixed one.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace harness
