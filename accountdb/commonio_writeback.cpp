// The write-back of a changed database, in two phases. The prepare makes
// sure the open file is as it was read (no program that takes no lock
// wrote it meanwhile), copies the bytes read into a new backup "FILE-+"
// that is renamed onto "FILE-", and writes every entry into the new file
// "FILE+" (changed records through the binding's writer, runs of unchanged
// lines as their bytes were read); both get the old file's owner, mode
// (less execute, set-id and sticky bits) and extended attributes, and are
// synced and closed. The commit checks that the file still is the file
// read, renames the new file onto it and syncs its directory, so that the
// rename is durable before the caller goes on to the next. All of it
// happens in the directory that holds the file itself (where the links at
// its name led when it was opened), never through a link.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "accountdb/commonio_internal.h"
#include "support/report.h"
#include "support/xattrcopy.h"

using engine::close_open_database;
using engine::file_base_name;
using engine::file_derived_name;
using engine::file_directory;
using engine::open_plain_file;

namespace {

constexpr size_t kNameSize = engine::kDerivedNameSize;

// Writes all of `data` to `fd`. 0 with errno.
int write_bytes(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t wrote = write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return 0;
    if (wrote == 0) {
      errno = ENOSPC;
      return 0;
    }
    data += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return 1;
}

// Notes where the write-back failed: the whole name of the file or
// directory of the failing call, and errno, which is kept.
void note_failure(account_db* db, const char* whole_name) {
  db->state->failed_error = errno;
  snprintf(db->state->failed_name, sizeof db->state->failed_name, "%s",
           whole_name);
}

// The backup's names: "FILE-", and "FILE-+", under which it is made (one
// byte longer, so that every backup name that fits has a temporary).
struct backup_names {
  char backup[kNameSize];
  char temporary[kNameSize + 1];
  const char* backup_in_dir;
  const char* temporary_in_dir;
};

// Writes the bytes read from the account file into a new file `name` in
// the file's directory, synced and with the old file's times.
int write_backup(account_db* db, const char* name, const char* shown,
                 const struct stat* status) {
  FILE* backup = open_output_file(db, name, shown, status, fileno(db->stream));
  if (backup == nullptr) return 0;
  int fd = fileno(backup);
  // The backup keeps the old file's times, in whole seconds, set through
  // the descriptor (a name swapped in the meantime is not touched) and
  // before the sync, which then makes them durable with the bytes.
  struct timespec times[2] = {{status->st_atime, 0}, {status->st_mtime, 0}};
  int ok = 1;
  int saved = 0;
  if (!write_bytes(fd, db->state->buffer, db->state->buffer_length) ||
      futimens(fd, times) != 0 || fsync(fd) != 0) {
    ok = 0;
    saved = errno;
  }
  if (fclose(backup) != 0 && ok) {
    ok = 0;
    saved = errno;
  }
  if (!ok) errno = saved;
  return ok;
}

// Writes the bytes read from the account file into the new backup, made
// under its temporary name in the file's directory and synced, then
// renamed onto the backup's name. An existing backup is thus replaced and
// never written through: another link to it (a hard-linked snapshot of
// the directory, say) keeps its content. A temporary that a run cut short
// left is removed first, whatever it is linked to: the name is used only
// under the file's lock. What is no regular file at the backup's name (a
// directory, a fifo, a device) is named as such and stays. On failure the
// temporary is removed and the failing name noted; 0 with errno.
int make_backup(account_db* db, const backup_names& names,
                const struct stat* status) {
  if (unlinkat(file_directory(db), names.temporary_in_dir, 0) != 0 &&
      errno != ENOENT) {
    note_failure(db, names.temporary);
    return 0;
  }
  struct stat found;
  if (fstatat(file_directory(db), names.backup_in_dir, &found,
              AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(found.st_mode) && !S_ISLNK(found.st_mode)) {
    engine::not_regular_file(db, names.backup, found.st_mode);
    note_failure(db, names.backup);
    return 0;
  }
  if (!write_backup(db, names.temporary_in_dir, names.temporary, status)) {
    note_failure(db, names.temporary);
    int saved = errno;
    unlinkat(file_directory(db), names.temporary_in_dir, 0);
    errno = saved;
    return 0;
  }
  if (renameat(file_directory(db), names.temporary_in_dir, file_directory(db),
               names.backup_in_dir) != 0) {
    note_failure(db, names.backup);
    int saved = errno;
    unlinkat(file_directory(db), names.temporary_in_dir, 0);
    errno = saved;
    return 0;
  }
  return 1;
}

// Whether a file's status shows it as it was read: the same file, neither
// written (size, modification time) nor changed otherwise (change time)
// since.
bool same_as_read(const account_db* db, const struct stat* now) {
  const struct stat& then = db->state->read_status;
  return db->state->file_read && now->st_dev == then.st_dev &&
         now->st_ino == then.st_ino && now->st_size == then.st_size &&
         now->st_mtim.tv_sec == then.st_mtim.tv_sec &&
         now->st_mtim.tv_nsec == then.st_mtim.tv_nsec &&
         now->st_ctim.tv_sec == then.st_ctim.tv_sec &&
         now->st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

// The file was changed by a program that took no lock. Returns 0 with
// ESTALE.
int changed_since_read(account_db* db) {
  db->state->changed_elsewhere = true;
  errno = ESTALE;
  return 0;
}

// Backs up the account file, leaving in *status the owner and mode for the
// new file: the old file's, or the creation ones when the file did not
// exist. The open file must be as it was read. The account file stays open
// as db->stream, for the new file to take its attributes from. 0 with
// errno.
int back_up_old_file(account_db* db, const backup_names& names,
                     struct stat* status) {
  if (db->stream == nullptr) {
    memset(status, 0, sizeof *status);
    status->st_uid = db->create_owner;
    status->st_gid = db->create_group;
    status->st_mode = db->create_mode;
    return 1;
  }
  if (fstat(fileno(db->stream), status) != 0) {
    note_failure(db, db->file_name);
    return 0;
  }
  if (!same_as_read(db, status)) return changed_since_read(db);
  return make_backup(db, names, status);
}

// Writes every entry into a new file `new_name` in the file's directory,
// owned as `status` says and with the attributes of the account file
// (db->stream, null when the file did not exist), which is closed once the
// new file has them. Then flushes, syncs and closes the new file;
// db->stream is null afterwards. On a failure after it was made, the new
// file is removed; 0 with errno.
int write_new_file(account_db* db, const char* new_name, const char* new_shown,
                   const struct stat* status) {
  FILE* account = db->stream;
  FILE* created = open_output_file(db, new_name, new_shown, status,
                                   account == nullptr ? -1 : fileno(account));
  if (created == nullptr) return 0;
  db->stream = created;
  if (account != nullptr && fclose(account) != 0) {
    note_failure(db, db->file_name);
    int saved = errno;
    fclose(created);
    db->stream = nullptr;
    unlinkat(file_directory(db), new_name, 0);
    errno = saved;
    return 0;
  }
  // Changed records go through the buffer; runs of unchanged lines larger
  // than it are written straight from the file's buffer.
  setvbuf(db->stream, nullptr, _IOFBF, size_t{64} * 1024);

  int ok = write_all(db);
  int saved = ok ? 0 : errno;
  if (fflush(db->stream) != 0 && ok) {
    ok = 0;
    saved = errno;
  }
  FILE* written = db->stream;
  db->stream = nullptr;
  if (fsync(fileno(written)) != 0 && ok) {
    ok = 0;
    saved = errno;
  }
  if (fclose(written) != 0 && ok) {
    ok = 0;
    saved = errno;
  }
  if (!ok) {
    unlinkat(file_directory(db), new_name, 0);
    errno = saved;
    return 0;
  }
  return 1;
}

// The first phase of the write-back of an open, writable, modified
// database (already marked closed): the backup and the new file, written
// and synced. May leave db->stream open on failure; db_prepare closes it.
int write_back(account_db* db) {
  const record_ops* ops = db->operations;
  if (ops->close_hook != nullptr && ops->close_hook() == 0) return 0;

  backup_names names;
  names.backup_in_dir = file_derived_name(db, "-", names.backup, kNameSize);
  names.temporary_in_dir =
      file_derived_name(db, "-+", names.temporary, sizeof names.temporary);
  char new_buffer[kNameSize];
  const char* new_name =
      file_derived_name(db, "+", new_buffer, sizeof new_buffer);
  if (names.backup_in_dir == nullptr || names.temporary_in_dir == nullptr ||
      new_name == nullptr) {
    note_failure(db, db->file_name);
    return 0;
  }

  struct stat status;
  if (!back_up_old_file(db, names, &status)) return 0;
  if (!write_new_file(db, new_name, new_buffer, &status)) {
    // The failures of the account file's own close are noted already.
    if (db->state->failed_name[0] == '\0') note_failure(db, new_buffer);
    return 0;
  }
  db->state->prepared = true;
  return 1;
}

// The status of the account file's own name; a symbolic link there is not
// followed. 0, or -1 with errno.
int stat_file_name(const account_db* db, struct stat* status) {
  return fstatat(file_directory(db), file_base_name(db), status,
                 AT_SYMLINK_NOFOLLOW);
}

// Renames the new file, `new_name` in the file's directory, onto the
// account file's own name there.
int rename_onto_file_name(const account_db* db, const char* new_name) {
  return renameat(file_directory(db), new_name, file_directory(db),
                  file_base_name(db));
}

// Notes a failed sync of the file's directory, naming the directory: the
// text of the file's own path (where the links at its name led) before its
// last '/' ("/" for a file in the root, "." without a '/').
void note_directory_failure(account_db* db) {
  const char* path =
      db->state->file_path[0] != '\0' ? db->state->file_path : db->file_name;
  const char* slash = strrchr(path, '/');
  int length = 1;  // "." or "/"
  if (slash == nullptr) {
    path = ".";
  } else if (slash != path) {
    length = static_cast<int>(slash - path);
  }
  db->state->failed_error = errno;
  snprintf(db->state->failed_name, sizeof db->state->failed_name, "%.*s",
           length, path);
}

// Runs of unchanged lines that lie one after the other in the file's
// buffer, newlines included, are written in one piece.
struct byte_run {
  const char* start = nullptr;
  size_t length = 0;
};

int flush_run(byte_run* run, FILE* stream) {
  if (run->length > 0 &&
      fwrite(run->start, 1, run->length, stream) != run->length) {
    return 0;
  }
  run->length = 0;
  return 1;
}

// Writes the run so far, then the entry's record through the binding's
// writer. 0 with errno.
int write_changed_entry(const account_db* db, const db_entry* entry,
                        byte_run* run) {
  const void* eptr = entry->eptr;
  // The write-back must never silently skip an entry it was told to write.
  TARNIX_ASSERT(NULL != eptr);
  if (!flush_run(run, db->stream)) return 0;
  errno = 0;
  if (db->operations->write_record(eptr, db->stream) != 0) {
    // Keep what the writer left; a refusal that says nothing is EINVAL.
    if (errno == 0) errno = EINVAL;
    return 0;
  }
  return 1;
}

// Adds an unchanged line, with its newline, to the run, writing the run
// first when the line does not follow it in the buffer. The file's last
// line gets a newline it lacked. 0 with errno.
int write_unchanged_line(const account_db* db, const db_entry* entry,
                         byte_run* run) {
  const char* line = entry->line;
  size_t length = entry->line_length;
  // In a file with continuations, a line that ends in a backslash can only
  // be the last: the file's last line without a newline (the backslash is
  // text), or a continuation that the file's end cut off. Any line written
  // after it would be read as its continuation, so that cannot be written.
  bool ends_in_backslash =
      db->operations->continued_lines && length > 0 && line[length - 1] == '\\';
  if (ends_in_backslash && entry->next_number != 0) {
    errno = EINVAL;
    return 0;
  }
  if (run->length > 0 && run->start + run->length != line &&
      !flush_run(run, db->stream)) {
    return 0;
  }
  if (run->length == 0) run->start = line;
  run->length += length;
  if (line[length] == '\n') {
    ++run->length;
    return 1;
  }
  // The file's last line had no newline: it gets one, unless it ends in a
  // backslash, which would then lose its meaning as text.
  if (!flush_run(run, db->stream)) return 0;
  if (!ends_in_backslash && putc('\n', db->stream) == EOF) return 0;
  return 1;
}

}  // namespace

int db_prepare(account_db* db) {
  if (!db->opened) {
    errno = EINVAL;
    return 0;
  }
  // Read-only: opened so, or prepared already.
  if (db->read_only) return 1;
  db->state->changed_elsewhere = false;
  db->state->failed_name[0] = '\0';
  int ok = 1;
  if (db->state->parse_failed) {
    // A look-up may have missed its record: what was done cannot be
    // trusted to be all that was asked.
    ok = 0;
    errno = ENOMEM;
    note_failure(db, db->file_name);
  } else if (db->modified) {
    ok = write_back(db);
  }
  int saved = errno;
  if (ok) {
    // What is committed is what was prepared: no more edits.
    db->read_only = 1;
    if (db->stream != nullptr) {
      fclose(db->stream);
      db->stream = nullptr;
    }
  } else {
    close_open_database(db);
  }
  errno = saved;
  return ok;
}

int db_verify(account_db* db) {
  if (db->state == nullptr || !db->state->prepared) return 1;
  db->state->changed_elsewhere = false;
  db->state->failed_name[0] = '\0';
  struct stat now;
  if (stat_file_name(db, &now) != 0) {
    if (errno != ENOENT) {
      note_failure(db, db->file_name);
      return 0;
    }
    // Gone: another program removed or renamed it. A file that did not
    // exist at the open may still be missing.
    return db->state->file_read ? changed_since_read(db) : 1;
  }
  if (!same_as_read(db, &now)) return changed_since_read(db);
  return 1;
}

int db_commit(account_db* db) {
  if (db->state == nullptr || !db->state->prepared) return 1;
  db->state->failed_name[0] = '\0';
  char new_buffer[kNameSize];
  const char* new_name =
      file_derived_name(db, "+", new_buffer, sizeof new_buffer);
  if (new_name == nullptr || rename_onto_file_name(db, new_name) != 0) {
    note_failure(db, db->file_name);
    return 0;
  }
  db->state->prepared = false;
  caches_need_flush = true;
  // The rename stays whatever the sync gives; a failed one means that it
  // may not survive a power cut.
  if (fsync(file_directory(db)) != 0) {
    note_directory_failure(db);
    return 0;
  }
  return 1;
}

const char* db_failure(const account_db* db, int* error) {
  if (db->state == nullptr || db->state->failed_name[0] == '\0') {
    return nullptr;
  }
  *error = db->state->failed_error;
  return db->state->failed_name;
}

bool db_changed_elsewhere(const account_db* db) {
  return db->state != nullptr && db->state->changed_elsewhere;
}

FILE* open_output_file(account_db* db, const char* name, const char* shown,
                       const struct stat* status, int attributes_from) {
  int dir_fd = file_directory(db);
  // Created with no permission bits; they are set once the owner is right,
  // and the attributes once the mode is, so that it cannot clear an ACL.
  mode_t found;
  int fd = open_plain_file(dir_fd, name, 0, &found);
  if (fd < 0) {
    if (!S_ISREG(found)) engine::not_regular_file(db, shown, found);
    return nullptr;
  }
  mode_t mode = status->st_mode & 0664;
  if (fchown(fd, status->st_uid, status->st_gid) != 0 ||
      fchmod(fd, mode) != 0 ||
      (attributes_from >= 0 && copy_xattrs(attributes_from, fd, mode) != 0)) {
    int saved = errno;
    close(fd);
    unlinkat(dir_fd, name, 0);
    errno = saved;
    return nullptr;
  }
  FILE* stream = fdopen(fd, "w");
  if (stream == nullptr) {
    int saved = errno;
    close(fd);
    unlinkat(dir_fd, name, 0);
    errno = saved;
    return nullptr;
  }
  return stream;
}

int write_all(const account_db* db) {
  byte_run run;
  for (const db_entry* entry = db->first; entry != nullptr;
       entry = engine::next_entry(db, entry)) {
    if (entry->changed) {
      if (!write_changed_entry(db, entry, &run)) return 0;
    } else if (entry->line != nullptr) {
      if (!write_unchanged_line(db, entry, &run)) return 0;
    }
  }
  return flush_run(&run, db->stream);
}
