#include "accountdb/commonio.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <shadow.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "support/getlong.h"
#include "support/report.h"
#include "support/spawn.h"

int held_lock_count = 0;
bool caches_need_flush = false;

namespace {

constexpr size_t kLineStep = 4096;
// The engine's own limit on the names it derives from file_name for the
// backup and the new file.
constexpr size_t kNameSize = 1024;
// Lock and temporary names: file_name, a dot or ".lock", up to 20 digits.
constexpr size_t kLockNameSize = sizeof(account_db::file_name) + 32;
// Bytes of an existing lock file that are judged.
constexpr size_t kLockTextSize = 31;
// How often db_lock tries the lock file of a rebased tree.
constexpr int kLockAttempts = 15;
// How often one attempt re-judges a lock whose name changed under it.
constexpr int kTakeoverRounds = 8;
// How long one attempt waits for another of our lockers that is judging the
// same lock file (milliseconds).
constexpr int kJudgeWaitMs = 2000;

// Formats a derived file name; 0 with ENAMETOOLONG when it does not fit,
// because a truncated "%s-" or "%s+" could name the account file itself.
int format_name(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int format_name(char* buffer, size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(buffer, size, format, arguments);
  va_end(arguments);
  if (length < 0 || static_cast<size_t>(length) >= size) {
    errno = ENAMETOOLONG;
    return 0;
  }
  return 1;
}

void print_duplicate(const char* name, const char* file_name) {
  int saved = errno;
  fprintf(stderr,
          _("Multiple entries named '%s' in %s. Please fix this with lantor "
            "or mirvel.\n"),
          name, file_name);
  errno = saved;
}

// Opens `path` for writing without following a symbolic link planted at
// that name, and refuses anything that is not a plain file of one link (a
// device, a fifo, a hard link to some other file). An existing plain file is
// replaced by a new, empty one: whoever made it may still hold it open, and
// what is written here (a backup of the shadow file, say) must not reach
// them. The descriptor, or -1 with errno.
int open_plain_file(const char* path, mode_t mode) {
  constexpr int kFlags =
      O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open(path, kFlags | O_CREAT | O_EXCL, mode);
  if (fd >= 0 || errno != EEXIST) return fd;

  fd = open(path, kFlags);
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
  if (unlink(path) != 0) return -1;
  return open(path, kFlags | O_CREAT | O_EXCL, mode);
}

// Makes the directory entry of a rename durable. The file is already in
// place, so a failure here is not reported.
void sync_parent_directory(const char* path) {
  int saved = errno;
  char directory[PATH_MAX];
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    strcpy(directory, ".");
  } else if (slash == path) {
    strcpy(directory, "/");
  } else {
    size_t length = static_cast<size_t>(slash - path);
    if (length >= sizeof directory) {
      errno = saved;
      return;
    }
    memcpy(directory, path, length);
    directory[length] = '\0';
  }
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  errno = saved;
}

void append_entry(account_db* db, db_entry* entry) {
  entry->next = nullptr;
  entry->prev = db->last;
  if (db->last != nullptr) {
    db->last->next = entry;
  } else {
    db->first = entry;
  }
  db->last = entry;
}

void insert_before(account_db* db, db_entry* before, db_entry* entry) {
  entry->next = before;
  entry->prev = before->prev;
  if (before->prev != nullptr) {
    before->prev->next = entry;
  } else {
    db->first = entry;
  }
  before->prev = entry;
}

db_entry* new_entry(void* record) {
  db_entry* entry = static_cast<db_entry*>(calloc(1, sizeof(db_entry)));
  if (entry == nullptr) return nullptr;
  entry->eptr = record;
  return entry;
}

// The first entry with a record of that name, starting at `from`.
db_entry* find_named(const account_db* db, db_entry* from, const char* name) {
  for (db_entry* entry = from; entry != nullptr; entry = entry->next) {
    if (entry->eptr != nullptr &&
        strcmp(db->operations->record_name(entry->eptr), name) == 0) {
      return entry;
    }
  }
  return nullptr;
}

// The text by which db_update places new records before '+' and '-' lines.
const char* entry_key(const account_db* db, const db_entry* entry) {
  if (entry->eptr != nullptr) return db->operations->record_name(entry->eptr);
  return entry->line;
}

// Reads one physical line (through the binding's read_line) into *buffer,
// growing it as needed. 1 with the line, without its newline, in *buffer;
// 0 at end of file; -1 on failure with errno.
//
// A region of the buffer is known to be full when read_line put its
// terminating NUL in the region's last byte; the line then goes on in the
// next read. Judging by that byte rather than by the text's length keeps a
// line holding a NUL byte from swallowing the line after it.
int read_one_line(account_db* db, char** buffer, size_t* size) {
  const record_ops* ops = db->operations;
  char* text = *buffer;
  text[*size - 1] = 1;
  if (ops->read_line(text, static_cast<int>(*size), db->stream) != text) {
    return 0;
  }
  while (text[*size - 1] == '\0' && text[*size - 2] != '\n' &&
         !feof(db->stream)) {
    size_t filled = *size - 1;
    size_t grown = *size + kLineStep;
    if (grown > INT_MAX) {
      errno = ENOMEM;
      return -1;
    }
    char* larger = static_cast<char*>(realloc(text, grown));
    if (larger == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    text = larger;
    *buffer = larger;
    *size = grown;
    text[grown - 1] = 1;
    char* rest = text + filled;
    if (ops->read_line(rest, static_cast<int>(grown - filled), db->stream) !=
        rest) {
      // The file ended exactly where the previous read filled the buffer:
      // that was a final line without a newline, and it is complete.
      if (ferror(db->stream)) return -1;
      if (feof(db->stream)) {
        text[filled] = '\0';
        break;
      }
      errno = ENOMEM;
      return -1;
    }
  }
  // Only the newline that ends the line goes: a reader that keeps the
  // newlines of continued lines hands over a final line without a newline
  // whose last newline lies inside it.
  size_t length = strlen(text);
  if (length > 0 && text[length - 1] == '\n') text[length - 1] = '\0';
  return 1;
}

// Turns one line into an entry at the end of the list. 0 with ENOMEM, also
// when the parser ran out of memory.
int add_line(account_db* db, const char* text) {
  const record_ops* ops = db->operations;
  char* line = strdup(text);
  if (line == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  void* record = nullptr;
  if (line[0] != '+' && line[0] != '-') {
    // A parser that runs out of memory says so with ENOMEM. The line is
    // then not known to be no record: kept as raw text it would hide an
    // account from every look-up, so the whole read fails instead.
    errno = 0;
    void* parsed = ops->parse_record(line);
    if (parsed == nullptr && errno == ENOMEM) {
      free(line);
      errno = ENOMEM;
      return 0;
    }
    if (parsed != nullptr) {
      record = ops->clone_record(parsed);
      if (record == nullptr) {
        free(line);
        errno = ENOMEM;
        return 0;
      }
    }
  }
  db_entry* entry = new_entry(record);
  if (entry == nullptr) {
    if (record != nullptr) ops->free_record(record);
    free(line);
    errno = ENOMEM;
    return 0;
  }
  entry->line = line;
  append_entry(db, entry);
  return 1;
}

// Reads every line of the open stream into the list. 0 with errno.
int read_entries(account_db* db) {
  size_t size = kLineStep;
  char* buffer = static_cast<char*>(malloc(size));
  if (buffer == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  int result;
  while ((result = read_one_line(db, &buffer, &size)) == 1) {
    if (!add_line(db, buffer)) {
      result = -1;
      break;
    }
  }
  int saved = errno;
  free(buffer);
  errno = saved;
  if (result < 0) return 0;
  if (ferror(db->stream)) return 0;
  return 1;
}

// Copies the account file, read through its open stream, into the backup.
int make_backup(FILE* account, const char* backup_name,
                const struct stat* status) {
  FILE* backup = open_output_file(backup_name, status);
  if (backup == nullptr) return 0;
  int ok = 1;
  int saved = 0;
  if (fseek(account, 0, SEEK_SET) != 0) {
    ok = 0;
    saved = errno;
  }
  char block[8192];
  while (ok) {
    size_t got = fread(block, 1, sizeof block, account);
    if (got > 0 && fwrite(block, 1, got, backup) != got) {
      ok = 0;
      saved = errno;
    }
    if (got < sizeof block) break;
  }
  if (ok && ferror(account)) {
    ok = 0;
    saved = errno;
  }
  if (ok && fflush(backup) != 0) {
    ok = 0;
    saved = errno;
  }
  if (ok && fsync(fileno(backup)) != 0) {
    ok = 0;
    saved = errno;
  }
  if (ok) {
    // The backup keeps the old file's times, in whole seconds. Set through
    // the descriptor, so that a name swapped in the meantime is not touched.
    struct timespec times[2] = {{status->st_atime, 0}, {status->st_mtime, 0}};
    futimens(fileno(backup), times);
  }
  if (fclose(backup) != 0 && ok) {
    ok = 0;
    saved = errno;
  }
  if (!ok) errno = saved;
  return ok;
}

// The write-back of an open, writable, modified database (already marked
// closed). May leave db->stream open on failure; db_close closes it.
int write_back(account_db* db) {
  const record_ops* ops = db->operations;
  if (ops->close_hook != nullptr && ops->close_hook() == 0) return 0;

  char backup_name[kNameSize];
  char new_name[kNameSize];
  if (!format_name(backup_name, sizeof backup_name, "%s-", db->file_name) ||
      !format_name(new_name, sizeof new_name, "%s+", db->file_name)) {
    return 0;
  }

  struct stat status;
  if (db->stream == nullptr) {
    memset(&status, 0, sizeof status);
    status.st_uid = db->create_owner;
    status.st_gid = db->create_group;
    status.st_mode = db->create_mode;
  } else {
    if (fstat(fileno(db->stream), &status) != 0) return 0;
    if (!make_backup(db->stream, backup_name, &status)) return 0;
    FILE* account = db->stream;
    db->stream = nullptr;
    if (fclose(account) != 0) return 0;
  }

  db->stream = open_output_file(new_name, &status);
  if (db->stream == nullptr) return 0;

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
    unlink(new_name);
    errno = saved;
    return 0;
  }

  if (!lrename(new_name, db->file_name)) return 0;
  caches_need_flush = true;
  return 1;
}

void remove_quietly(const char* path) {
  int saved = errno;
  unlink(path);
  errno = saved;
}

// Waits, bounded, for the advisory lock that our own lockers hold while
// they judge and replace a stale lock file.
int lock_for_judging(int fd) {
  for (int waited = 0;; ++waited) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
    if (errno != EWOULDBLOCK && errno != EINTR) return 0;
    if (waited >= kJudgeWaitMs) {
      errno = EWOULDBLOCK;
      return 0;
    }
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

enum class Judgement { taken, retry, failed };

// Ends a judgement that failed: closes the judged file (fd -1: none is
// open), prints the message when `report` is set, and leaves `error` in
// errno.
Judgement judgement_failed(int fd, int error, bool report, const char* format,
                           ...) __attribute__((format(printf, 4, 5)));
Judgement judgement_failed(int fd, int error, bool report, const char* format,
                           ...) {
  if (fd >= 0) close(fd);
  if (report) {
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
  }
  errno = error;
  return Judgement::failed;
}

// The lock name exists: judge the file it names and, when its owner is gone,
// replace it by our temporary file. The judging and the replacement happen
// under an advisory lock on the judged file, and the name is removed only
// while it still refers to that very file, so two lockers that judged the
// same stale file cannot both end up believing they hold the lock.
Judgement judge_existing_lock(const char* temp_name, const char* lock_name,
                              bool name_existed, bool report) {
  // A lock file is only ever made by link(), so a symbolic link or a fifo
  // at its name was planted: neither is followed nor waited on.
  int fd =
      open(lock_name, O_RDWR | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // The lock name existed when our link failed; gone now, it was released
  // in between and the link is worth another try.
  if (fd < 0 && errno == ENOENT && name_existed) return Judgement::retry;
  if (fd < 0) {
    return judgement_failed(-1, EINVAL, report, "%s: %s: %s\n", prog_name,
                            lock_name, strerror(errno));
  }
  struct stat judged;
  if (!lock_for_judging(fd) || fstat(fd, &judged) != 0) {
    int saved = errno;
    return judgement_failed(fd, saved, report, "%s: cannot get lock %s: %s\n",
                            prog_name, lock_name, strerror(saved));
  }

  char text[kLockTextSize + 1];
  ssize_t got = read(fd, text, kLockTextSize);
  if (got <= 0) {
    return judgement_failed(fd, EINVAL, report,
                            "%s: existing lock file %s without a PID\n",
                            prog_name, lock_name);
  }
  text[got] = '\0';
  // Zero and negative numbers name no single process: probed, they would
  // reach whole process groups and make the file look held for ever.
  pid_t owner;
  if (!text_to_pid(text, &owner) || owner <= 0) {
    return judgement_failed(
        fd, EINVAL, report,
        "%s: existing lock file %s with an invalid PID '%s'\n", prog_name,
        lock_name, text);
  }
  // Only "no such process" makes a lock stale: a probe refused for lack of
  // permission means that its owner runs. A file naming this very process
  // is stale too: the descriptor does not hold it, so an earlier process
  // with the same id left it (a crash before a reboot, or in a container
  // whose ids start afresh each time), and no one else can be its owner.
  if (owner != getpid() && (kill(owner, 0) == 0 || errno != ESRCH)) {
    return judgement_failed(fd, EEXIST, report,
                            "%s: lock %s already used by PID %lu\n", prog_name,
                            lock_name, static_cast<unsigned long>(owner));
  }

  struct stat current;
  if (lstat(lock_name, &current) != 0) {
    int saved = errno;
    close(fd);
    if (saved == ENOENT) return Judgement::retry;
    errno = saved;
    return Judgement::failed;
  }
  if (current.st_dev != judged.st_dev || current.st_ino != judged.st_ino) {
    // Another locker replaced the stale file after we opened it.
    close(fd);
    return Judgement::retry;
  }
  if (unlink(lock_name) != 0 || link(temp_name, lock_name) != 0) {
    int saved = errno;
    return judgement_failed(fd, saved, report, "%s: cannot get lock %s: %s\n",
                            prog_name, lock_name, strerror(saved));
  }
  close(fd);
  return Judgement::taken;
}

// Creates the temporary lock file holding our process id and its NUL.
int write_temp_file(const char* temp_name, bool report) {
  int fd = open_plain_file(temp_name, 0600);
  if (fd < 0) {
    int saved = errno;
    if (report) {
      fprintf(stderr, "%s: %s: %s\n", prog_name, temp_name, strerror(saved));
    }
    errno = saved;
    return 0;
  }
  char text[32];
  int length =
      snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(getpid()));
  ssize_t size = length + 1;
  errno = 0;
  ssize_t wrote = write(fd, text, static_cast<size_t>(size));
  int closed = close(fd);
  if (wrote != size || closed != 0) {
    int saved = errno != 0 ? errno : ENOSPC;
    if (report) {
      fprintf(stderr, "%s: %s: %s\n", prog_name, temp_name, strerror(saved));
    }
    unlink(temp_name);
    errno = saved;
    return 0;
  }
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading and in-memory edits.

int db_open(account_db* db, int open_flags) {
  if (db->opened) {
    errno = EINVAL;
    return 0;
  }
  if ((open_flags & ~(O_RDWR | O_CREAT)) != 0) {
    errno = EINVAL;
    return 0;
  }
  db->read_only = (open_flags & ~O_CREAT) == O_RDONLY;
  if (!db->read_only && !db->lock_held) {
    errno = EACCES;
    return 0;
  }
  db->first = nullptr;
  db->last = nullptr;
  db->position = nullptr;
  db->modified = 0;

  int fd = open(db->file_name, (db->read_only ? O_RDONLY : O_RDWR) | O_NOCTTY |
                                   O_NONBLOCK | O_NOFOLLOW);
  db->stream = nullptr;
  if (fd < 0) {
    if ((open_flags & O_CREAT) != 0 && errno == ENOENT) {
      db->opened = 1;
      return 1;
    }
    return 0;
  }
  db->stream = fdopen(fd, db->read_only ? "r" : "r+");
  if (db->stream == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
    return 0;
  }

  int ok = fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && read_entries(db);
  if (ok && db->operations->open_hook != nullptr &&
      db->operations->open_hook() == 0) {
    ok = 0;
  }
  if (!ok) {
    int saved = errno;
    db_free_entries(db);
    fclose(db->stream);
    db->stream = nullptr;
    errno = saved;
    return 0;
  }
  db->opened = 1;
  return 1;
}

int db_close(account_db* db) {
  if (!db->opened) {
    errno = EINVAL;
    return 0;
  }
  db->opened = 0;
  int ok = 1;
  if (!db->read_only && db->modified) ok = write_back(db);
  int saved = errno;
  if (db->stream != nullptr) {
    fclose(db->stream);
    db->stream = nullptr;
  }
  db_free_entries(db);
  errno = saved;
  return ok;
}

const void* db_locate(account_db* db, const char* name) {
  if (!db->opened) {
    errno = EINVAL;
    return nullptr;
  }
  db_entry* entry = find_named(db, db->first, name);
  if (entry == nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  db->position = entry;
  return entry->eptr;
}

int db_update(account_db* db, const void* record) {
  if (!db->opened || db->read_only) {
    errno = EINVAL;
    return 0;
  }
  const record_ops* ops = db->operations;
  void* copy = ops->clone_record(record);
  if (copy == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  const char* name = ops->record_name(record);
  db_entry* entry = find_named(db, db->first, name);
  if (entry != nullptr) {
    if (find_named(db, entry->next, name) != nullptr) {
      print_duplicate(name, db->file_name);
      int saved = errno;
      ops->free_record(copy);
      errno = saved;
      return 0;
    }
    ops->free_record(entry->eptr);
    entry->eptr = copy;
    entry->changed = 1;
    db->modified = 1;
    db->position = entry;
    return 1;
  }

  entry = new_entry(copy);
  if (entry == nullptr) {
    ops->free_record(copy);
    errno = ENOMEM;
    return 0;
  }
  entry->changed = 1;
  db_entry* before = db->first;
  for (; before != nullptr; before = before->next) {
    const char* key = entry_key(db, before);
    if (key != nullptr && (key[0] == '+' || key[0] == '-')) break;
  }
  if (before != nullptr) {
    insert_before(db, before, entry);
  } else {
    append_entry(db, entry);
  }
  db->modified = 1;
  return 1;
}

int db_append(account_db* db, const void* record) {
  if (!db->opened || db->read_only) {
    errno = EINVAL;
    return 0;
  }
  void* copy = db->operations->clone_record(record);
  if (copy == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  db_entry* entry = new_entry(copy);
  if (entry == nullptr) {
    db->operations->free_record(copy);
    errno = ENOMEM;
    return 0;
  }
  entry->changed = 1;
  append_entry(db, entry);
  db->modified = 1;
  return 1;
}

int db_remove(account_db* db, const char* name) {
  if (!db->opened || db->read_only) {
    errno = EINVAL;
    return 0;
  }
  db_entry* entry = find_named(db, db->first, name);
  if (entry == nullptr) {
    errno = ENOENT;
    return 0;
  }
  if (find_named(db, entry->next, name) != nullptr) {
    print_duplicate(name, db->file_name);
    return 0;
  }
  db_unlink_entry(db, entry);
  db_free_entry(db, entry);
  return 1;
}

void db_unlink_entry(account_db* db, db_entry* entry) {
  if (db->position == entry) db->position = entry->next;
  if (entry->prev != nullptr) {
    entry->prev->next = entry->next;
  } else {
    db->first = entry->next;
  }
  if (entry->next != nullptr) {
    entry->next->prev = entry->prev;
  } else {
    db->last = entry->prev;
  }
  db->modified = 1;
}

void db_free_entry(account_db* db, db_entry* entry) {
  free(entry->line);
  if (entry->eptr != nullptr) db->operations->free_record(entry->eptr);
  free(entry);
}

int db_rewind(account_db* db) {
  if (!db->opened) {
    errno = EINVAL;
    return 0;
  }
  db->position = nullptr;
  return 1;
}

const void* db_next(account_db* db) {
  if (!db->opened) {
    errno = EINVAL;
    return nullptr;
  }
  db_entry* entry = db->position != nullptr ? db->position->next : db->first;
  for (; entry != nullptr; entry = entry->next) {
    db->position = entry;
    if (entry->eptr != nullptr) return entry->eptr;
  }
  db->position = nullptr;
  return nullptr;
}

int db_set_name(account_db* db, const char* path) {
  size_t length = strnlen(path, sizeof db->file_name - 1);
  memcpy(db->file_name, path, length);
  db->file_name[length] = '\0';
  db->path_overridden = 1;
  return 1;
}

const char* db_name(account_db* db) { return db->file_name; }

bool db_present(const char* path) {
  if (access(path, F_OK) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

void db_free_entries(account_db* db) {
  while (db->first != nullptr) {
    db_entry* entry = db->first;
    db->first = entry->next;
    db_free_entry(db, entry);
  }
  db->last = nullptr;
  db->position = nullptr;
}

// ---------------------------------------------------------------------------
// Locking.

int db_lock_nowait(account_db* db, bool report) {
  if (db->lock_held) return 1;
  char temp_name[kLockNameSize];
  char lock_name[kLockNameSize];
  snprintf(temp_name, sizeof temp_name, "%s.%lu", db->file_name,
           static_cast<unsigned long>(getpid()));
  snprintf(lock_name, sizeof lock_name, "%s.lock", db->file_name);

  if (!write_temp_file(temp_name, report)) return 0;

  bool linked = false;
  for (int round = 0; !linked; ++round) {
    if (link(temp_name, lock_name) == 0) break;
    if (round == kTakeoverRounds) {
      int saved = errno;
      if (report) {
        fprintf(stderr, "%s: cannot get lock %s: %s\n", prog_name, lock_name,
                strerror(saved));
      }
      remove_quietly(temp_name);
      errno = saved;
      return 0;
    }
    bool name_existed = errno == EEXIST;
    switch (judge_existing_lock(temp_name, lock_name, name_existed, report)) {
      case Judgement::taken:
        linked = true;
        break;
      case Judgement::retry:
        break;
      case Judgement::failed:
        remove_quietly(temp_name);
        return 0;
    }
  }

  // The lock name must now be a second link to our own temporary file.
  struct stat status;
  if (stat(temp_name, &status) == 0 && status.st_nlink == 2) {
    unlink(temp_name);
    ++held_lock_count;
    db->lock_held = 1;
    return 1;
  }
  int saved = errno;
  if (report) {
    fprintf(stderr, "%s: %s: lock file already used\n", prog_name, temp_name);
  }
  remove_quietly(temp_name);
  errno = saved;
  return 0;
}

int db_lock(account_db* db) {
  if (db->path_overridden) {
    // A rebased tree has no system lock to wait in; root retries the lock
    // file once a second, and only the last failure is reported.
    for (int attempt = 1;; ++attempt) {
      bool last = attempt == kLockAttempts;
      if (db_lock_nowait(db, last)) return 1;
      if (geteuid() != 0) {
        fprintf(stderr, "%s: Permission denied.\n", prog_name);
        return 0;
      }
      if (last) return 0;
      sleep(1);
    }
  }

  if (held_lock_count == 0 && lckpwdf() == -1) {
    int saved = errno;
    if (geteuid() != 0) fprintf(stderr, "%s: Permission denied.\n", prog_name);
    errno = saved;
    return 0;
  }
  if (db->lock_held) return 1;
  if (db_lock_nowait(db, true)) return 1;
  int saved = errno;
  ulckpwdf();
  errno = saved;
  return 0;
}

int db_unlock(account_db* db) {
  int saved = errno;
  if (db->opened) {
    db->read_only = 1;
    db_close(db);
  }
  int released = 0;
  if (db->lock_held) {
    db->lock_held = 0;
    char lock_name[kLockNameSize];
    snprintf(lock_name, sizeof lock_name, "%s.lock", db->file_name);
    unlink(lock_name);
    release_lock_count();
    released = 1;
  }
  errno = saved;
  return released;
}

void release_lock_count() {
  if (held_lock_count <= 0) return;
  if (--held_lock_count > 0) return;
  if (caches_need_flush) {
    flush_account_caches();
    caches_need_flush = false;
  }
  ulckpwdf();
}

// ---------------------------------------------------------------------------
// Write-back.

FILE* open_output_file(const char* path, const struct stat* status) {
  // Created with no permission bits; they are set once the owner is right.
  int fd = open_plain_file(path, 0);
  if (fd < 0) return nullptr;
  if (fchown(fd, status->st_uid, status->st_gid) != 0 ||
      fchmod(fd, status->st_mode & 0664) != 0) {
    int saved = errno;
    close(fd);
    unlink(path);
    errno = saved;
    return nullptr;
  }
  FILE* stream = fdopen(fd, "w");
  if (stream == nullptr) {
    int saved = errno;
    close(fd);
    unlink(path);
    errno = saved;
    return nullptr;
  }
  return stream;
}

int write_all(const account_db* db) {
  const record_ops* ops = db->operations;
  for (const db_entry* entry = db->first; entry != nullptr;
       entry = entry->next) {
    if (entry->changed) {
      const void* eptr = entry->eptr;
      // The write-back must never silently skip an entry it was told to
      // write.
      TARNIX_ASSERT(NULL != eptr);
      errno = 0;
      if (ops->write_record(eptr, db->stream) != 0) {
        // Keep what the writer left; a refusal that says nothing is EINVAL.
        if (errno == 0) errno = EINVAL;
        return 0;
      }
    } else if (entry->line != nullptr) {
      if (ops->write_line(entry->line, db->stream) < 0 ||
          putc('\n', db->stream) == EOF) {
        return 0;
      }
    }
  }
  return 1;
}

int lrename(const char* from, const char* to) {
  const char* target = to;
  char* resolved = nullptr;
  struct stat status;
  if (lstat(to, &status) == 0 && S_ISLNK(status.st_mode)) {
    resolved = realpath(to, nullptr);
    if (resolved != nullptr) {
      target = resolved;
    } else {
      perror("realpath in lrename()");
    }
  }
  int ok = rename(from, target) == 0;
  int saved = errno;
  if (ok) sync_parent_directory(target);
  free(resolved);
  errno = saved;
  return ok;
}
