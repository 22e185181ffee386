// The checks that keep the removal of a home directory from taking what is
// not the user's: the system's own directories, by device and inode so
// that a link or a bind mount is seen through, and the other accounts'
// homes, by their paths in passwd.
#include "cmd/home_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "accountdb/account_files.h"
#include "accountdb/passwdio.h"
#include "support/logindefs.h"
#include "support/report.h"

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The directories that hold the account files themselves and the login
// definitions, opened as the run resolves them (in a prefix tree as the
// tree sees itself, links at the account files followed), into `out`; -1
// for one that cannot be opened, which holds nothing the removal could
// reach. The caller closes them.
void open_system_directories(int (&out)[kSystemDirectories]) {
  size_t count = 0;
  for (const account_file_binding& file : account_file_bindings) {
    int fd = db_file_directory(file.db);
    out[count++] = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
  }
  out[count] = defs_open_directory();
}

void close_system_directories(int (&fds)[kSystemDirectories]) {
  for (int fd : fds) {
    if (fd != -1) close(fd);
  }
}

// Whether the directory open on `dir_fd` is the directory `home` or lies
// below it. The walk goes up through ".." as the system resolves it, so a
// second name for the same directory (a link, a bind mount) is seen
// through.
bool directory_lies_under(int dir_fd, const struct stat& home) {
  int fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  bool under = false;
  struct stat here;
  // The depth of any real tree is far below the bound; it only keeps a
  // misbehaving file system from looping the walk.
  for (int depth = 0; fd != -1 && depth < 4096; ++depth) {
    if (fstat(fd, &here) != 0) break;
    if (same_file(here, home)) {
      under = true;
      break;
    }
    int parent = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat above;
    if (parent == -1 || fstat(parent, &above) != 0 ||
        same_file(above, here)) {  // the root: its ".." is itself
      if (parent != -1) close(parent);
      break;
    }
    close(fd);
    fd = parent;
  }
  if (fd != -1) close(fd);
  return under;
}

// The path the kernel gives for the open descriptor, in a buffer of
// alloc_or_die, or null. A directory removed meanwhile, or one outside the
// process's root, has no such path.
char* fd_path(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buffer[PATH_MAX];
  ssize_t length = readlink(link, buffer, sizeof buffer);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer ||
      buffer[0] != '/') {
    return nullptr;
  }
  buffer[length] = '\0';
  // A directory that was removed while open is named with this mark.
  constexpr char kDeleted[] = " (deleted)";
  size_t mark = sizeof kDeleted - 1;
  if (static_cast<size_t>(length) >= mark &&
      strcmp(buffer + length - mark, kDeleted) == 0) {
    return nullptr;
  }
  return strdup_or_die(buffer);
}

}  // namespace

// The account files are written back after the removal; without their
// directory every account would be lost. "/" is the root inside the new
// root after a change of root.
bool holds_system_files(const struct stat& home, const struct stat& top) {
  struct stat root;
  if (same_file(home, top) ||
      (stat("/", &root) == 0 && same_file(home, root))) {
    return true;
  }
  int dirs[kSystemDirectories];
  open_system_directories(dirs);
  bool holds = false;
  for (int fd : dirs) {
    if (fd != -1 && directory_lies_under(fd, home)) holds = true;
  }
  close_system_directories(dirs);
  return holds;
}

char* path_from_top(int top_fd, int fd) {
  char* top = fd_path(top_fd);
  char* path = top != nullptr ? fd_path(fd) : nullptr;
  char* result = nullptr;
  if (path != nullptr) {
    size_t length = strcmp(top, "/") == 0 ? 0 : strlen(top);
    if (strncmp(path, top, length) == 0 &&
        (path[length] == '/' || path[length] == '\0')) {
      result = strdup_or_die(path[length] == '\0' ? "/" : path + length);
    }
  }
  free(path);
  free(top);
  return result;
}

size_t system_directories(dir_identity (&out)[kSystemDirectories]) {
  int dirs[kSystemDirectories];
  open_system_directories(dirs);
  size_t count = 0;
  for (int fd : dirs) {
    struct stat status;
    if (fd != -1 && fstat(fd, &status) == 0) {
      out[count++] = {status.st_dev, status.st_ino};
    }
  }
  close_system_directories(dirs);
  return count;
}

bool is_system_file(const struct stat& status) {
  // Each account file as its open found it, links at its name followed.
  for (const account_file_binding& file : account_file_bindings) {
    const struct stat* read = db_read_status(file.db);
    if (read != nullptr && same_file(*read, status)) return true;
  }
  struct stat defs;
  return defs_file_status(&defs) == 0 && same_file(defs, status);
}

bool is_system_directory(const struct stat& status) {
  dir_identity dirs[kSystemDirectories];
  size_t count = system_directories(dirs);
  for (size_t i = 0; i < count; ++i) {
    if (dirs[i].device == status.st_dev && dirs[i].inode == status.st_ino) {
      return true;
    }
  }
  return false;
}

size_t normalise_path(const char* path, char* out) {
  size_t length = 0;
  for (const char* at = path; *at != '\0';) {
    at += strspn(at, "/");
    size_t part = strcspn(at, "/");
    if (part == 2 && at[0] == '.' && at[1] == '.') {
      while (length > 0 && out[length - 1] != '/') --length;
      if (length > 0) --length;
    } else if (part > 0 && !(part == 1 && at[0] == '.')) {
      out[length++] = '/';
      memcpy(out + length, at, part);
      length += part;
    }
    at += part;
  }
  if (length == 0) out[length++] = '/';
  out[length] = '\0';
  return length;
}

home_sharing find_home_sharer(const char* home, const struct passwd** other) {
  char* mine = static_cast<char*>(alloc_or_die(strlen(home) + 2));
  size_t mine_length = normalise_path(home, mine);
  char* theirs = nullptr;
  size_t room = 0;
  home_sharing sharing = kHomeOwnAlone;
  (void)pwdb_rewind();
  while (sharing == kHomeOwnAlone) {
    errno = 0;
    const struct passwd* account = pwdb_next();
    if (account == nullptr) {
      if (errno == ENOMEM) sharing = kHomeUnchecked;
      break;
    }
    // An empty home field names no directory at all.
    const char* dir = account->pw_dir;
    if (dir == nullptr || dir[0] == '\0') continue;
    size_t need = strlen(dir) + 2;
    if (need > room) {
      free(theirs);
      room = need > 2 * room ? need : 2 * room;
      theirs = static_cast<char*>(alloc_or_die(room));
    }
    size_t length = normalise_path(dir, theirs);
    if (length == mine_length && memcmp(theirs, mine, length) == 0) {
      sharing = kHomeSame;
    } else if (length > mine_length && memcmp(theirs, mine, mine_length) == 0 &&
               (mine_length == 1 || theirs[mine_length] == '/')) {
      sharing = kHomeHolds;
    }
    if (sharing != kHomeOwnAlone) *other = account;
  }
  free(theirs);
  free(mine);
  return sharing;
}
