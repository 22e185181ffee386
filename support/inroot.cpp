// Resolution with a tree's top as the root: openat2 where the kernel has
// it, else a walk of one openat per component that resolves every link
// itself.
#include "support/inroot.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Whether the kernel lacked openat2 once: it will not gain it later.
bool no_openat2 = false;

// How often a lookup that the kernel asks to retry (a rename elsewhere
// raced it) is tried before the walk takes over.
constexpr int kRetries = 64;

// The deepest the walk goes: directories held open at once.
constexpr int kMaxDepth = 256;

int open_by_openat2(int top_fd, const char* path, int flags, mode_t mode) {
  open_how how = {};
  how.flags = static_cast<__u64>(flags | O_CLOEXEC);
  // openat2 refuses a mode that no creation uses.
  if ((flags & (O_CREAT | __O_TMPFILE)) != 0) how.mode = mode;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    long fd = syscall(SYS_openat2, top_fd, path, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
  return open_in_root_by_walk(top_fd, path, flags, mode);
}

// The directories the walk stands in: the top (not ours to close) and
// below it those it opened, the last being where it stands.
struct walk_stack {
  int top;
  int held[kMaxDepth];
  int depth = 0;

  explicit walk_stack(int top_fd) : top(top_fd) {}
  walk_stack(const walk_stack&) = delete;
  walk_stack& operator=(const walk_stack&) = delete;
  ~walk_stack() { drop_to_top(); }

  int here() const { return depth > 0 ? held[depth - 1] : top; }
  // ".." drops back to the directory held before; at the top it stays.
  void up() {
    if (depth > 0) close(held[--depth]);
  }
  void drop_to_top() {
    while (depth > 0) up();
  }
  // Takes `fd` as the directory the walk now stands in. 0 with errno.
  int down(int fd) {
    if (depth == kMaxDepth) {
      close(fd);
      errno = ENAMETOOLONG;
      return 0;
    }
    held[depth++] = fd;
    return 1;
  }
};

// Puts `target` (a link's text) before `rest` in `pending`, a slash
// between them. 0 with ENAMETOOLONG when the result does not fit.
int splice(char (&pending)[PATH_MAX], const char* target, size_t target_length,
           const char* rest) {
  char joined[PATH_MAX];
  size_t rest_length = strlen(rest);
  size_t length = target_length + (rest_length > 0 ? 1 + rest_length : 0);
  if (length >= sizeof joined) {
    errno = ENAMETOOLONG;
    return 0;
  }
  memcpy(joined, target, target_length);
  if (rest_length > 0) {
    joined[target_length] = '/';
    memcpy(joined + target_length + 1, rest, rest_length);
  }
  joined[length] = '\0';
  memcpy(pending, joined, length + 1);
  return 1;
}

// The last open of the walk: `name` in the directory it stands in, never
// through a link (the walk has followed those already).
int open_last(const walk_stack& stack, const char* name, int flags, mode_t mode,
              bool must_be_directory) {
  if (must_be_directory) {
    if ((flags & O_CREAT) != 0) {
      errno = EISDIR;
      return -1;
    }
    flags |= O_DIRECTORY;
  }
  return openat(stack.here(), name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

}  // namespace

int open_in_root_by_walk(int top_fd, const char* path, int flags, mode_t mode) {
  if (top_fd < 0) {
    errno = -top_fd;
    return -1;
  }
  char pending[PATH_MAX];
  size_t path_length = strlen(path);
  if (path_length >= sizeof pending) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(pending, path, path_length + 1);
  // A trailing slash, and a link's text that ends in one when it stands
  // for the last component, make the last component a directory.
  bool must_be_directory = path_length > 0 && path[path_length - 1] == '/';
  walk_stack stack(top_fd);
  int links = 0;
  size_t at = 0;
  for (;;) {
    while (pending[at] == '/') ++at;
    if (pending[at] == '\0') {
      // Nothing after the directory the walk stands in: it is the file.
      return open_last(stack, ".", flags & ~O_NOFOLLOW, mode, true);
    }
    size_t end = at;
    while (pending[end] != '/' && pending[end] != '\0') ++end;
    size_t next = end;
    while (pending[next] == '/') ++next;
    bool is_last = pending[next] == '\0';
    size_t name_length = end - at;
    char name[NAME_MAX + 1];
    if (name_length > NAME_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(name, pending + at, name_length);
    name[name_length] = '\0';
    at = next;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
      if (name[1] == '.') stack.up();
      if (is_last)
        return open_last(stack, ".", flags & ~O_NOFOLLOW, mode, true);
      continue;
    }
    // A link at the last component is not followed where the caller asks
    // for that, or where the file must be created anew.
    bool exclusive = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    if (is_last && !must_be_directory &&
        ((flags & O_NOFOLLOW) != 0 || exclusive)) {
      return open_last(stack, name, flags, mode, false);
    }
    int fd = openat(stack.here(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT && is_last && (flags & O_CREAT) != 0) {
        return open_last(stack, name, flags, mode, must_be_directory);
      }
      return -1;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    if (S_ISLNK(status.st_mode)) {
      char target[PATH_MAX];
      ssize_t length = readlinkat(fd, "", target, sizeof target);
      int saved = errno;
      close(fd);
      if (length < 0) {
        errno = saved;
        return -1;
      }
      if (static_cast<size_t>(length) >= sizeof target) {
        errno = ENAMETOOLONG;
        return -1;
      }
      if (length == 0) {
        errno = ENOENT;
        return -1;
      }
      if (++links > kMaxLinksFollowed) {
        errno = ELOOP;
        return -1;
      }
      if (is_last && target[length - 1] == '/') must_be_directory = true;
      if (!splice(pending, target, static_cast<size_t>(length), pending + at)) {
        return -1;
      }
      // An absolute link resolves from the top, a relative one from the
      // directory that holds it, where the walk stands.
      if (pending[0] == '/') stack.drop_to_top();
      at = 0;
      continue;
    }
    if (!is_last) {
      if (!S_ISDIR(status.st_mode)) {
        close(fd);
        errno = ENOTDIR;
        return -1;
      }
      if (!stack.down(fd)) return -1;
      continue;
    }
    close(fd);
    return open_last(stack, name, flags, mode, must_be_directory);
  }
}

int open_in_root(int top_fd, const char* path, int flags, mode_t mode) {
  if (top_fd < 0) {
    errno = -top_fd;
    return -1;
  }
  while (*path == '/') ++path;
  if (*path == '\0') path = ".";
  if (!no_openat2) {
    int fd = open_by_openat2(top_fd, path, flags, mode);
    if (fd >= 0 || errno != ENOSYS) return fd;
    no_openat2 = true;
  }
  return open_in_root_by_walk(top_fd, path, flags, mode);
}
