// Where an account file lives: the directory that holds it, opened once
// and kept in the database, and the names formed in it (the file's own,
// its lock and temporary files, its backup and its new file). Every call
// on those names goes relative to that directory, so that whatever
// happens to the path meanwhile (a directory of a tree that someone else
// controls swapped for a link), the lock, the read, the write-back and
// the rename all happen in the one directory that was resolved. Under a
// tree's top (db_set_name_beneath) it is resolved beneath the top with
// open_path_beneath; else as the system resolves the path. The operations
// that point a database at its file, and the presence test, are here too.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "accountdb/commonio_internal.h"
#include "support/beneath.h"
#include "support/report.h"

using engine::base_name;
using engine::open_directory;

namespace {

// Where the file's own name begins in file_name: after its last '/'.
size_t base_offset(const account_db* db) {
  const char* slash = strrchr(db->file_name, '/');
  return slash == nullptr ? 0 : static_cast<size_t>(slash + 1 - db->file_name);
}

// Forgets the directory of a database that is pointed elsewhere.
void close_directory(account_db* db) {
  if (db->directory_fd >= 0) close(db->directory_fd);
  db->directory_fd = -1;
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

// Under a tree's top the directory is resolved beneath the top, else as
// the system resolves the path (after a change of root, inside the new
// root).
int open_directory(account_db* db) {
  if (db->directory_fd >= 0) return 1;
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
  int fd = open_path_beneath(directory, db->top_length,
                             O_RDONLY | O_DIRECTORY | O_NOCTTY);
  if (fd < 0) return 0;
  db->directory_fd = fd;
  return 1;
}

int open_plain_file(int dir_fd, const char* name, mode_t mode) {
  constexpr int kFlags =
      O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = openat(dir_fd, name, kFlags | O_CREAT | O_EXCL, mode);
  if (fd >= 0 || errno != EEXIST) return fd;

  fd = openat(dir_fd, name, kFlags);
  if (fd < 0) return -1;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  close(fd);
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) {
    errno = EEXIST;
    return -1;
  }
  if (unlinkat(dir_fd, name, 0) != 0) return -1;
  return openat(dir_fd, name, kFlags | O_CREAT | O_EXCL, mode);
}

}  // namespace engine

int db_set_name(account_db* db, const char* path) {
  size_t length = strnlen(path, sizeof db->file_name - 1);
  close_directory(db);
  memcpy(db->file_name, path, length);
  db->file_name[length] = '\0';
  db->top_length = 0;
  db->path_overridden = 1;
  return 1;
}

int db_set_name_beneath(account_db* db, const char* path, size_t top_length) {
  size_t length = strlen(path);
  if (length >= sizeof db->file_name) {
    errno = ENAMETOOLONG;
    return 0;
  }
  TARNIX_ASSERT(top_length > 0 && top_length < length &&
                path[top_length] == '/');
  db_set_name(db, path);
  db->top_length = top_length;
  return 1;
}

const char* db_name(account_db* db) { return db->file_name; }

bool db_present(account_db* db) {
  struct stat status;
  if (open_directory(db) && fstatat(db->directory_fd, base_name(db), &status,
                                    AT_SYMLINK_NOFOLLOW) == 0) {
    return true;
  }
  return errno != ENOENT && errno != ENOTDIR;
}
