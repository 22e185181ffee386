// The lock-file protocol shared with the host's other account tools: a
// lock file "FILE.lock" holding the locker's process id and a NUL, made as
// a second hard link to a temporary file "FILE.PID" so that exactly one
// process can create it; a lock whose owner no longer runs is judged and
// taken over under an advisory lock, so that two lockers never both take
// the same stale lock. Alongside, the system password lock (lckpwdf) is
// taken with the first lock of a run on the system's own files, and the
// locks held are counted: when the count returns to zero after a
// write-back, the name-service caches are told to forget the tables.
//
// Every name is reached relative to the file's directory, opened once
// (commonio_directory.cpp); the messages name the files whole.
#include <errno.h>
#include <fcntl.h>
#include <shadow.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "accountdb/commonio_internal.h"
#include "support/getlong.h"
#include "support/report.h"
#include "support/spawn.h"

using engine::close_open_database;
using engine::derived_name;
using engine::discard_prepared;
using engine::open_directory;
using engine::open_plain_file;

int held_lock_count = 0;
bool caches_need_flush = false;

namespace {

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

// Removes `name` from the directory `dir_fd`, keeping errno.
void remove_quietly(int dir_fd, const char* name) {
  int saved = errno;
  unlinkat(dir_fd, name, 0);
  errno = saved;
}

// The names of one locking attempt: whole, for the messages, and as they
// stand in the file's directory, for the calls.
struct lock_names {
  int dir_fd;
  char temp[kLockNameSize];  // "FILE.PID"
  char lock[kLockNameSize];  // "FILE.lock"
  const char* temp_in_dir;
  const char* lock_in_dir;
};

// The lock and temporary names of the database, whose directory is open.
void name_lock_files(const account_db* db, lock_names* names) {
  char pid_suffix[32];
  snprintf(pid_suffix, sizeof pid_suffix, ".%lu",
           static_cast<unsigned long>(getpid()));
  names->dir_fd = db->state->directory_fd;
  // file_name leaves room for both suffixes: neither is ever cut.
  names->temp_in_dir =
      derived_name(db, pid_suffix, names->temp, sizeof names->temp);
  names->lock_in_dir =
      derived_name(db, ".lock", names->lock, sizeof names->lock);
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

// Reads the process id that the judged lock file `fd` holds into *owner.
// A file without one fails the judgement: `fd` is closed, the message
// printed when `report` is set, and false returned with EINVAL.
bool read_lock_owner(int fd, const char* lock_name, bool report, pid_t* owner) {
  char text[kLockTextSize + 1];
  ssize_t got = read(fd, text, kLockTextSize);
  if (got <= 0) {
    judgement_failed(fd, EINVAL, report,
                     "%s: existing lock file %s without a PID\n", prog_name,
                     lock_name);
    return false;
  }
  text[got] = '\0';
  // Zero and negative numbers name no single process: probed, they would
  // reach whole process groups and make the file look held for ever.
  if (!text_to_pid(text, owner) || *owner <= 0) {
    judgement_failed(fd, EINVAL, report,
                     "%s: existing lock file %s with an invalid PID '%s'\n",
                     prog_name, lock_name, shown_text(text));
    return false;
  }
  return true;
}

// Whether the owner named in a lock file keeps it held. Only "no such
// process" makes a lock stale: a probe refused for lack of permission means
// that its owner runs. A file naming this very process is stale too: the
// descriptor does not hold it, so an earlier process with the same id left
// it (a crash before a reboot, or in a container whose ids start afresh
// each time), and no one else can be its owner.
bool owner_runs(pid_t owner) {
  return owner != getpid() && (kill(owner, 0) == 0 || errno != ESRCH);
}

// Whether a file was last modified before the system started: the boot
// time is the real-time clock less the time since boot, suspensions
// included. False when either clock cannot be read.
bool changed_before_boot(const struct stat* status) {
  struct timespec now;
  struct timespec since_boot;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 ||
      clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) {
    return false;
  }
  constexpr long long kNano = 1000000000;
  long long boot = (now.tv_sec - since_boot.tv_sec) * kNano +
                   (now.tv_nsec - since_boot.tv_nsec);
  long long changed = status->st_mtim.tv_sec * kNano + status->st_mtim.tv_nsec;
  return changed < boot;
}

// Replaces the stale lock file `fd` (whose status is *judged) by our
// temporary file, provided the lock name still refers to that very file;
// closes `fd`. Judgement::retry when the name vanished or another locker
// replaced the file first.
Judgement replace_stale_lock(int fd, const struct stat* judged,
                             const lock_names& names, bool report) {
  struct stat current;
  if (fstatat(names.dir_fd, names.lock_in_dir, &current, AT_SYMLINK_NOFOLLOW) !=
      0) {
    int saved = errno;
    close(fd);
    if (saved == ENOENT) return Judgement::retry;
    errno = saved;
    return Judgement::failed;
  }
  if (current.st_dev != judged->st_dev || current.st_ino != judged->st_ino) {
    // Another locker replaced the stale file after we opened it.
    close(fd);
    return Judgement::retry;
  }
  if (unlinkat(names.dir_fd, names.lock_in_dir, 0) != 0 ||
      linkat(names.dir_fd, names.temp_in_dir, names.dir_fd, names.lock_in_dir,
             0) != 0) {
    int saved = errno;
    return judgement_failed(fd, saved, report, "%s: cannot get lock %s: %s\n",
                            prog_name, names.lock, strerror(saved));
  }
  close(fd);
  return Judgement::taken;
}

// The lock name exists: judge the file it names and, when its owner is gone,
// replace it by our temporary file. The judging and the replacement happen
// under an advisory lock on the judged file, and the name is removed only
// while it still refers to that very file, so two lockers that judged the
// same stale file cannot both end up believing they hold the lock.
Judgement judge_existing_lock(account_db* db, const lock_names& names,
                              bool name_existed, bool report) {
  const char* lock_name = names.lock;
  // A lock file is only ever made by a hard link of a regular file, so
  // anything else at its name was planted: a symbolic link is not
  // followed, and a device, fifo or socket is not even opened.
  struct stat found;
  if (fstatat(names.dir_fd, names.lock_in_dir, &found, AT_SYMLINK_NOFOLLOW) ==
          0 &&
      !S_ISREG(found.st_mode) && !S_ISLNK(found.st_mode)) {
    engine::not_regular_file(db, lock_name, found.st_mode);
    return Judgement::failed;
  }
  int fd = openat(names.dir_fd, names.lock_in_dir,
                  O_RDWR | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
  if (!S_ISREG(judged.st_mode)) {
    close(fd);
    engine::not_regular_file(db, lock_name, judged.st_mode);
    return Judgement::failed;
  }

  // A lock file last changed before the system started was left by a run
  // that a crash or power cut ended: whatever it holds (nothing, or the id
  // of a process that has since been given to another), it is stale.
  if (changed_before_boot(&judged)) {
    return replace_stale_lock(fd, &judged, names, report);
  }
  pid_t owner;
  if (!read_lock_owner(fd, lock_name, report, &owner)) return Judgement::failed;
  if (owner_runs(owner)) {
    return judgement_failed(fd, EEXIST, report,
                            "%s: lock %s already used by PID %lu\n", prog_name,
                            lock_name, static_cast<unsigned long>(owner));
  }
  return replace_stale_lock(fd, &judged, names, report);
}

// Creates the temporary lock file holding our process id and its NUL,
// synced.
int write_temp_file(account_db* db, const lock_names& names, bool report) {
  const char* temp_name = names.temp;
  mode_t found;
  int fd = open_plain_file(names.dir_fd, names.temp_in_dir, 0600, &found);
  if (fd < 0 && !S_ISREG(found)) {
    return engine::not_regular_file(db, temp_name, found);
  }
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
  // Synced before it is linked: a lock file that survives a power cut
  // must hold its process id, or no one could ever judge it stale.
  bool synced = wrote == size && fsync(fd) == 0;
  int closed = close(fd);
  if (!synced || closed != 0) {
    int saved = errno != 0 ? errno : ENOSPC;
    if (report) {
      fprintf(stderr, "%s: %s: %s\n", prog_name, temp_name, strerror(saved));
    }
    unlinkat(names.dir_fd, names.temp_in_dir, 0);
    errno = saved;
    return 0;
  }
  return 1;
}

// Makes the lock name a second link to our temporary file, judging a lock
// file found at that name and replacing it when its owner is gone. On
// failure the temporary file is removed; 0 with errno.
int link_lock_name(account_db* db, const lock_names& names, bool report) {
  for (int round = 0;; ++round) {
    if (linkat(names.dir_fd, names.temp_in_dir, names.dir_fd, names.lock_in_dir,
               0) == 0) {
      return 1;
    }
    if (round == kTakeoverRounds) {
      int saved = errno;
      if (report) {
        fprintf(stderr, "%s: cannot get lock %s: %s\n", prog_name, names.lock,
                strerror(saved));
      }
      remove_quietly(names.dir_fd, names.temp_in_dir);
      errno = saved;
      return 0;
    }
    bool name_existed = errno == EEXIST;
    switch (judge_existing_lock(db, names, name_existed, report)) {
      case Judgement::taken:
        return 1;
      case Judgement::retry:
        break;
      case Judgement::failed:
        remove_quietly(names.dir_fd, names.temp_in_dir);
        return 0;
    }
  }
}

// Opens the directory of the lock files, or reports why it cannot be had
// (the account file's name and the reason) when `report` is set. 1, or 0
// with errno.
int open_lock_directory(account_db* db, bool report) {
  if (open_directory(db)) return 1;
  int saved = errno;
  if (report) {
    fprintf(stderr, "%s: %s: %s\n", prog_name, db->file_name, strerror(saved));
  }
  errno = saved;
  return 0;
}

}  // namespace

int db_lock_nowait(account_db* db, bool report) {
  if (db->lock_held) return 1;
  if (!engine::need_state(db)) return 0;
  db->state->not_regular = false;
  if (!open_lock_directory(db, report)) return 0;
  lock_names names;
  name_lock_files(db, &names);

  if (!write_temp_file(db, names, report)) return 0;
  if (!link_lock_name(db, names, report)) return 0;

  // The lock name must now be a second link to our own temporary file.
  struct stat status;
  if (fstatat(names.dir_fd, names.temp_in_dir, &status, AT_SYMLINK_NOFOLLOW) ==
          0 &&
      status.st_nlink == 2) {
    unlinkat(names.dir_fd, names.temp_in_dir, 0);
    ++held_lock_count;
    db->lock_held = 1;
    return 1;
  }
  int saved = errno;
  if (report) {
    fprintf(stderr, "%s: %s: lock file already used\n", prog_name, names.temp);
  }
  remove_quietly(names.dir_fd, names.temp_in_dir);
  errno = saved;
  return 0;
}

int db_lock(account_db* db) {
  // Before the system lock is taken: a lock that cannot be held for want
  // of memory leaves nothing taken.
  if (!engine::need_state(db)) return 0;
  if (db->path_overridden) {
    // A directory that cannot be reached (missing, or leading out of the
    // tree) does not come back by waiting: it fails at once, reported.
    if (!db->lock_held && !open_lock_directory(db, true)) return 0;
    // A rebased tree has no system lock to wait in; root retries the lock
    // file once a second, and only the last failure is reported.
    for (int attempt = 1;; ++attempt) {
      bool last = attempt == kLockAttempts;
      if (db_lock_nowait(db, last)) return 1;
      // What is no regular file at a lock name does not go by waiting.
      if (db->state->not_regular) return 0;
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
  if (db->opened) close_open_database(db);
  if (db->state != nullptr && db->state->prepared) discard_prepared(db);
  int released = 0;
  if (db->lock_held) {
    db->lock_held = 0;
    // A locked database has its directory open.
    char lock_buffer[kLockNameSize];
    const char* lock_name =
        derived_name(db, ".lock", lock_buffer, sizeof lock_buffer);
    unlinkat(db->state->directory_fd, lock_name, 0);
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
