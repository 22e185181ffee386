// Files and directories of the tests; see harness_files.h.
#include "harness_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <vector>

namespace harness {

// Wraps POSIX calls so that tests can build, read and take down file trees. The descriptor loops
// retry on EINTR, and write_file relies on them and on make_dirs for a missing parent. Functions
// that build something record a gtest failure themselves; those that read, look up, change
// attributes or remove only return a result, or stay silent. TempDir ties the two ends together:
// its constructor makes a directory and its destructor hands it to remove_tree.
const SpecialNode kSpecialNodes[3] = {{"fifo", S_IFIFO, 0},
                                      {"null device", S_IFCHR, makedev(1, 3)},
                                      {"zero device", S_IFCHR, makedev(1, 5)}};

namespace {

// Whether a file made for the caller must be given to uid:gid. Without
// root the default owner root:root means the caller itself: an ordinary
// user cannot give files away, and the tests that need other owners skip.
bool wants_owner(uid_t uid, gid_t gid) {
  // For an ordinary caller 0:0 gives false and the chown is left out, while 1000:0 gives true and
  // the kernel decides.
  return geteuid() == 0 || uid != 0 || gid != 0;
}

}  // namespace

std::string errno_text(const std::string& what, int err) {
  return what + ": " + strerror(err);
}

bool write_all_fd(int fd, const char* data, size_t size) {
  // One write may take only part of the data: if 4 of 10 bytes go out, the next round starts 4
  // bytes further on with 6 left. A size of 0 succeeds without a call.
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // An error ends the text just as end of file does, keeping what was read so far. On a pipe the
    // loop waits until every write end is closed, the caller's own included.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

void close_if_open(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::optional<std::string> read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Unlike read_to_end, an error drops the partial text, so an empty file ("") stays distinct
    // from a failed read. A directory opens but fails here.
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

bool make_dirs(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash: "/a/b" yields "/a", then the whole path
    // once no slash is left.
    size_t next = path.find('/', pos + 1);
    partial = path.substr(0, next);
    pos = next;
    if (partial.empty() || partial == "/") continue;
    bool last = next == std::string::npos;
    if (::mkdir(partial.c_str(), last ? mode : 0755) != 0 && errno != EEXIST) {
      ADD_FAILURE() << errno_text("mkdir " + partial, errno);
      return false;
    }
  }
  // mkdir's mode is cut by the umask, and a directory that already existed keeps its old one, so
  // the mode is set again here.
  if (chmod(path.c_str(), mode) != 0 ||
      (wants_owner(uid, gid) && lchown(path.c_str(), uid, gid) != 0)) {
    ADD_FAILURE() << errno_text("chmod/chown " + path, errno);
    return false;
  }
  return true;
}

bool write_file(const std::string& path, const std::string& bytes, mode_t mode,
                uid_t uid, gid_t gid) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    if (!path_exists(dir) && !make_dirs(dir)) return false;
  }
  int fd = open(path.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << errno_text("create " + path, errno);
    return false;
  }
  // The mode comes last because a change of owner can clear the set-user-ID and set-group-ID bits,
  // which a mode such as 04755 needs.
  bool ok = write_all_fd(fd, bytes.data(), bytes.size()) &&
            (!wants_owner(uid, gid) || fchown(fd, uid, gid) == 0) &&
            fchmod(fd, mode) == 0;
  int err = errno;
  close(fd);
  if (!ok) ADD_FAILURE() << errno_text("write " + path, err);
  return ok;
}

bool path_exists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling symbolic link exists too.
  return lstat(path.c_str(), &st) == 0;
}

bool set_immutable(const std::string& path, bool on) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  // FS_IOC_SETFLAGS replaces the whole set, so the present flags are read first and only the
  // immutable bit is changed.
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\n\nb" gives "a", "" and "b"; "a\n" gives only "a", because start then equals the size.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> entries_of(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  // This comes before the chmod and the unlink, which the kernel refuses on an immutable inode.
  // Other kinds of node are not opened, since opening a device would reach its driver.
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) set_immutable(path, false);
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  chmod(path.c_str(), 0700);
  // entries_of has closed the directory before the first removal, so deleting cannot disturb the
  // listing and deep trees hold no descriptors open.
  for (const std::string& name : entries_of(path)) {
    remove_tree(path + "/" + name);
  }
  rmdir(path.c_str());
}

TempDir::TempDir(const std::string& stem) {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" +
      stem + ".XXXXXX";
  // mkdtemp writes the chosen name over the six X's, so it needs a writable buffer ending in a
  // null byte.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << errno_text("mkdtemp " + pattern, errno);
    return;
  }
  path_ = buffer.data();
}

TempDir::~TempDir() {
  if (!path_.empty()) remove_tree(path_);
}

}  // namespace harness
