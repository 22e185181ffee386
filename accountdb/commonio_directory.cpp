// Where an account file lives: the directory that holds it, opened once
// and kept in the database, and the names formed in it (the file's own,
// its lock and temporary files, its backup and its new file). Every call
// on those names goes relative to that directory, so that whatever
// happens to the path meanwhile (a directory of a tree that someone else
// controls swapped for a link), the lock, the read, the write-back and
// the rename all happen in the one directory that was resolved. Under a
// tree's top (db_set_name_in_tree) it is resolved in the tree with the top
// as its root (open_in_root); else as the system resolves the path.
//
// A symbolic link at the file's name is followed here, one link at a time
// and as the directory was resolved, to the file it leads to; that file's
// directory is held open in its turn, and the file, its backup and its new
// file are reached relative to it, while the lock stays at the name. The
// operations that point a database at its file, and the presence test,
// are here too.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "accountdb/commonio_internal.h"
#include "support/inroot.h"
#include "support/report.h"

using engine::base_name;
using engine::open_directory;

namespace {

// Where the file's own name begins in file_name: after its last '/'.
size_t base_offset(const account_db* db) {
  const char* slash = strrchr(db->file_name, '/');
  return slash == nullptr ? 0 : static_cast<size_t>(slash + 1 - db->file_name);
}

// Forgets where the links at the name led.
void forget_file_directory(account_db* db) {
  if (db->state->file_directory_fd >= 0) close(db->state->file_directory_fd);
  db->state->file_directory_fd = -1;
  db->state->file_path[0] = '\0';
}

// Forgets the directory of a database that is pointed elsewhere.
void close_directory(account_db* db) {
  forget_file_directory(db);
  if (db->state->directory_fd >= 0) close(db->state->directory_fd);
  db->state->directory_fd = -1;
}

// Opens a directory of the database's tree, `path` spelled as in the tree
// (without the top's text), as the database resolves its paths.
int open_tree_directory(const account_db* db, const char* path) {
  if (db->state->top_length > 0) {
    return open_in_root(db->state->top_fd, path,
                        O_RDONLY | O_DIRECTORY | O_NOCTTY, 0);
  }
  if (*path == '\0') path = ".";
  return open(path, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
}

// Where the file's own name begins in `path`: after its last '/'.
size_t last_offset(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? 0 : static_cast<size_t>(slash + 1 - path);
}

// Follows the symbolic link `name` in the directory `dir_fd`, whose path in
// the tree `path` spells up to its last component: `path` becomes the
// path of what the link names (from the top for an absolute link, else
// joined onto the link's directory, which resolves as the kernel resolves
// it), and *dir_fd that file's directory, opened. 0 with errno; a link
// that names a directory fails with EISDIR.
int follow_link(const account_db* db, int* dir_fd, const char* name,
                char (&path)[PATH_MAX], bool owned) {
  char target[PATH_MAX];
  ssize_t length = readlinkat(*dir_fd, name, target, sizeof target);
  if (length < 0) return 0;
  if (length == 0) {
    errno = ENOENT;
    return 0;
  }
  if (static_cast<size_t>(length) >= sizeof target) {
    errno = ENAMETOOLONG;
    return 0;
  }
  target[length] = '\0';
  char joined[PATH_MAX];
  int written = target[0] == '/' ? snprintf(joined, sizeof joined, "%s", target)
                                 : snprintf(joined, sizeof joined, "%.*s%s",
                                            static_cast<int>(last_offset(path)),
                                            path, target);
  if (written < 0 || static_cast<size_t>(written) >= sizeof joined) {
    errno = ENAMETOOLONG;
    return 0;
  }
  size_t last = last_offset(joined);
  const char* file = joined + last;
  if (*file == '\0' || strcmp(file, ".") == 0 || strcmp(file, "..") == 0) {
    errno = EISDIR;
    return 0;
  }
  char parent[PATH_MAX];
  memcpy(parent, joined, last);
  parent[last] = '\0';
  int fd = open_tree_directory(db, parent);
  if (fd < 0) return 0;
  if (owned) close(*dir_fd);
  *dir_fd = fd;
  memcpy(path, joined, static_cast<size_t>(written) + 1);
  return 1;
}

}  // namespace

namespace engine {

const char* base_name(const account_db* db) {
  return db->file_name + base_offset(db);
}

const char* derived_name(const account_db* db, const char* suffix, char* buffer,
                         size_t size) {
  int length = snprintf(buffer, size, "%s%s", db->file_name, suffix);
  if (length < 0 || static_cast<size_t>(length) >= size) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  return buffer + base_offset(db);
}

// Under a tree's top the directory is resolved in the tree, else as
// the system resolves the path (after a change of root, inside the new
// root).
int open_directory(account_db* db) {
  if (db->state->directory_fd >= 0) return 1;
  // The directory's path is file_name up to the file's own name, its
  // slash included: "/etc/" for "/etc/passwd", "/" for "/passwd".
  char directory[sizeof db->file_name];
  size_t length = base_offset(db);
  if (length == 0) {
    strcpy(directory, ".");
  } else {
    memcpy(directory, db->file_name, length);
    directory[length] = '\0';
  }
  int fd = open_tree_directory(db, directory + db->state->top_length);
  if (fd < 0) return 0;
  db->state->directory_fd = fd;
  return 1;
}

int locate_file(account_db* db) {
  forget_file_directory(db);
  if (!open_directory(db)) return 0;
  char path[PATH_MAX];
  int written =
      snprintf(path, sizeof path, "%s", db->file_name + db->state->top_length);
  if (written < 0 || static_cast<size_t>(written) >= sizeof path) {
    errno = ENAMETOOLONG;
    return 0;
  }
  int dir_fd = db->state->directory_fd;
  bool owned = false;
  int failure = 0;
  for (int links = 0;;) {
    struct stat status;
    const char* name = path + last_offset(path);
    if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      // Nothing at the name: the file is missing there.
      if (errno != ENOENT) failure = errno;
      break;
    }
    if (!S_ISLNK(status.st_mode)) break;
    if (++links > kMaxLinksFollowed) {
      failure = ELOOP;
      break;
    }
    if (!follow_link(db, &dir_fd, name, path, owned)) {
      failure = errno;
      break;
    }
    owned = true;
  }
  if (failure != 0) {
    if (owned) close(dir_fd);
    errno = failure;
    return 0;
  }
  if (owned) {
    int shown =
        snprintf(db->state->file_path, sizeof db->state->file_path, "%.*s%s",
                 static_cast<int>(db->state->top_length), db->file_name, path);
    if (shown < 0 ||
        static_cast<size_t>(shown) >= sizeof db->state->file_path) {
      close(dir_fd);
      db->state->file_path[0] = '\0';
      errno = ENAMETOOLONG;
      return 0;
    }
    db->state->file_directory_fd = dir_fd;
  }
  return 1;
}

int file_directory(const account_db* db) {
  return db->state->file_directory_fd >= 0 ? db->state->file_directory_fd
                                           : db->state->directory_fd;
}

const char* file_base_name(const account_db* db) {
  if (db->state->file_path[0] == '\0') return base_name(db);
  return db->state->file_path + last_offset(db->state->file_path);
}

const char* file_derived_name(const account_db* db, const char* suffix,
                              char* buffer, size_t size) {
  const char* file =
      db->state->file_path[0] != '\0' ? db->state->file_path : db->file_name;
  int length = snprintf(buffer, size, "%s%s", file, suffix);
  if (length < 0 || static_cast<size_t>(length) >= size) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  return buffer + last_offset(file);
}

int not_regular_file(account_db* db, const char* shown, mode_t mode) {
  // Behind a link the path is the link's target, text of the tree.
  fprintf(stderr, _("%s: %s is not a regular file\n"), prog_name,
          shown_text(shown));
  db->state->not_regular = true;
  errno = S_ISDIR(mode) ? EISDIR : EINVAL;
  return 0;
}

int open_plain_file(int dir_fd, const char* name, mode_t mode, mode_t* found) {
  constexpr int kFlags =
      O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  *found = S_IFREG;
  int fd = openat(dir_fd, name, kFlags | O_CREAT | O_EXCL, mode);
  if (fd >= 0 || errno != EEXIST) return fd;

  // What stands at the name is looked at without being opened: opening a
  // device can be an action of its own.
  struct stat status;
  if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISLNK(status.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  if (!S_ISREG(status.st_mode)) {
    *found = status.st_mode;
    errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  if (status.st_nlink != 1) {
    errno = EEXIST;
    return -1;
  }
  if (unlinkat(dir_fd, name, 0) != 0) return -1;
  return openat(dir_fd, name, kFlags | O_CREAT | O_EXCL, mode);
}

}  // namespace engine

int db_set_name(account_db* db, const char* path) {
  size_t length = strnlen(path, sizeof db->file_name - 1);
  // Without a state there is no directory open, nor a tree's top.
  if (db->state != nullptr) {
    close_directory(db);
    db->state->top_length = 0;
    db->state->top_fd = -1;
  }
  memcpy(db->file_name, path, length);
  db->file_name[length] = '\0';
  db->path_overridden = 1;
  return 1;
}

int db_set_name_in_tree(account_db* db, const char* path, size_t top_length,
                        int top_fd) {
  size_t length = strlen(path);
  if (length >= sizeof db->file_name) {
    errno = ENAMETOOLONG;
    return 0;
  }
  TARNIX_ASSERT(top_length > 0 && top_length < length &&
                path[top_length] == '/');
  if (!engine::need_state(db)) return 0;
  db_set_name(db, path);
  db->state->top_length = top_length;
  db->state->top_fd = top_fd;
  return 1;
}

const char* db_name(account_db* db) { return db->file_name; }

int db_file_directory(account_db* db) {
  // An open or prepared database keeps the directory it was read from:
  // the links at its name are not followed anew.
  if (!engine::need_state(db)) return -1;
  if (!db->opened && !db->state->prepared && !engine::locate_file(db)) {
    return -1;
  }
  return engine::file_directory(db);
}

bool db_present(account_db* db) {
  // Out of memory counts as present, as any failure but a certain absence
  // does: the open then fails and says so.
  struct stat status;
  if (engine::need_state(db) && engine::locate_file(db) &&
      fstatat(engine::file_directory(db), engine::file_base_name(db), &status,
              AT_SYMLINK_NOFOLLOW) == 0) {
    return true;
  }
  return errno != ENOENT && errno != ENOTDIR && errno != ELOOP;
}
