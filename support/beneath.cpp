// Resolution beneath a directory: openat2 where the kernel has it, else a
// walk of one openat per component that follows no link at all.
#include "support/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const char* skip_slashes(const char* path) {
  while (*path == '/') ++path;
  return path;
}

// Whether the kernel lacked openat2 once: it will not gain it later.
bool no_openat2 = false;

int open_by_openat2(int top_fd, const char* path, int flags, mode_t mode) {
  open_how how = {};
  how.flags = static_cast<__u64>(flags | O_CLOEXEC);
  // openat2 refuses a mode that no creation uses.
  if ((flags & (O_CREAT | __O_TMPFILE)) != 0) how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, top_fd, path, &how, sizeof how);
    // The kernel asks for a retry when a rename elsewhere raced the lookup.
  } while (fd < 0 && errno == EAGAIN);
  return static_cast<int>(fd);
}

// Opens one intermediate component of the walk: a directory, not a link.
int open_walk_directory(int dir_fd, const char* name) {
  int fd = openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status;
  int failure = 0;
  if (fstat(fd, &status) != 0) {
    failure = errno;
  } else if (S_ISLNK(status.st_mode)) {
    failure = ELOOP;
  } else if (!S_ISDIR(status.st_mode)) {
    failure = ENOTDIR;
  }
  if (failure != 0) {
    close(fd);
    errno = failure;
    return -1;
  }
  return fd;
}

}  // namespace

int open_beneath_by_walk(int top_fd, const char* path, int flags, mode_t mode) {
  path = skip_slashes(path);
  char* copy = strdup(path);
  if (copy == nullptr) return -1;
  size_t length = strlen(copy);
  bool wants_directory = length > 0 && copy[length - 1] == '/';
  while (length > 0 && copy[length - 1] == '/') copy[--length] = '\0';

  int dir_fd = top_fd;  // not ours to close until the first step is made
  const char* last = ".";
  char* rest = copy;
  int result = -1;
  int failure = 0;
  while (failure == 0) {
    char* slash = strchr(rest, '/');
    if (slash != nullptr) *slash = '\0';
    const char* name = rest;
    if (strcmp(name, "..") == 0) {
      failure = EXDEV;
      break;
    }
    bool is_last = slash == nullptr;
    if (is_last) {
      if (*name != '\0') last = name;
      break;
    }
    rest = slash + 1;
    while (*rest == '/') ++rest;
    if (*name == '\0' || strcmp(name, ".") == 0) continue;
    int next = open_walk_directory(dir_fd, name);
    if (next < 0) {
      failure = errno;
      break;
    }
    if (dir_fd != top_fd) close(dir_fd);
    dir_fd = next;
  }
  if (failure == 0) {
    int last_flags = flags | O_NOFOLLOW | O_CLOEXEC;
    if (wants_directory) {
      if ((flags & O_CREAT) != 0) {
        failure = EISDIR;
      } else {
        last_flags |= O_DIRECTORY;
      }
    }
    if (failure == 0) {
      result = openat(dir_fd, last, last_flags, mode);
      if (result < 0) failure = errno;
    }
  }
  if (dir_fd != top_fd) close(dir_fd);
  free(copy);
  if (result < 0) errno = failure;
  return result;
}

int open_beneath(int top_fd, const char* path, int flags, mode_t mode) {
  path = skip_slashes(path);
  if (*path == '\0') path = ".";
  if (!no_openat2) {
    int fd = open_by_openat2(top_fd, path, flags, mode);
    if (fd >= 0 || errno != ENOSYS) return fd;
    no_openat2 = true;
  }
  return open_beneath_by_walk(top_fd, path, flags, mode);
}

int open_parent_beneath(int top_fd, const char* path, const char** last,
                        size_t* last_length) {
  size_t end = strlen(path);
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  size_t length = end - start;
  if (length == 0 || (length == 1 && path[start] == '.') ||
      (length == 2 && path[start] == '.' && path[start + 1] == '.')) {
    errno = EINVAL;
    return -1;
  }
  char* parent = strndup(path, start);
  if (parent == nullptr) return -1;
  int fd = open_beneath(top_fd, parent, O_RDONLY | O_DIRECTORY, 0);
  int saved = errno;
  free(parent);
  if (fd < 0) {
    errno = saved;
    return -1;
  }
  *last = path + start;
  *last_length = length;
  return fd;
}

int open_path_beneath(const char* path, size_t top_length, int flags) {
  if (top_length == 0) return open(path, flags | O_CLOEXEC);
  // No allocation: a caller may take a failure here for a missing file.
  char top[PATH_MAX];
  if (top_length >= sizeof top) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(top, path, top_length);
  top[top_length] = '\0';
  int top_fd = open(top, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top_fd < 0) return -1;
  int fd = open_beneath(top_fd, path + top_length, flags, 0);
  int saved = errno;
  close(top_fd);
  errno = saved;
  return fd;
}
