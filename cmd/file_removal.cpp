// With -r: the user's mail spool file and home directory (a directory tree,
// or a btrfs subvolume deleted as one). Failures are reported and counted
// in file_errors, which turns the exit status into 12; none ends the run.
// Then the site command. All of this runs while the account files are
// still locked and unchanged on disk.
#include "cmd/file_removal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "accountdb/groupio.h"
#include "accountdb/gshadowio.h"
#include "accountdb/passwdio.h"
#include "accountdb/spwdio.h"
#include "accountdb/subidio.h"
#include "cmd/tarnix.h"
#include "support/logindefs.h"
#include "support/removetree.h"
#include "support/report.h"
#include "support/spawn.h"

namespace {

// The spool path of the user: DIR/LOGIN, or PREFIX/DIR/LOGIN with a prefix
// (so /mnt, /var/mail and ann give /mnt//var/mail/ann).
char* mail_spool_path(const char* dir) {
  size_t len = strlen(dir) + strlen(target_name) + 2;
  if (path_prefix[0] != '\0') len += strlen(path_prefix) + 1;
  char* path = static_cast<char*>(alloc_or_die(len));
  if (path_prefix[0] == '\0') {
    snprintf(path, len, "%s/%s", dir, target_name);
  } else {
    snprintf(path, len, "%s/%s/%s", path_prefix, dir, target_name);
  }
  return path;
}

// Whether path, with every symbolic link and ".." resolved, lies inside the
// prefix directory. A home directory or spool path of a prefix tree comes
// from that tree's own files, and a "..", or a link in the tree that names
// an absolute path, would otherwise lead the removal into the host's own
// files. Without a prefix every path is inside.
bool inside_prefix(const char* path) {
  if (path_prefix[0] == '\0') return true;
  char* base = realpath(path_prefix, nullptr);
  char* resolved = realpath(path, nullptr);
  bool inside = false;
  if (base != nullptr && resolved != nullptr) {
    size_t length = strlen(base);
    inside = strcmp(base, "/") == 0 ||
             (strncmp(resolved, base, length) == 0 &&
              (resolved[length] == '/' || resolved[length] == '\0'));
  }
  free(resolved);
  free(base);
  return inside;
}

void report_outside_prefix(const char* path) {
  fprintf(stderr, _("%s: %s lies outside %s, not removing\n"), prog_name, path,
          path_prefix);
  syslog_c_locale(LOG_ERR, "%s lies outside %s, not removed", path,
                  path_prefix);
}

void report_spool_failure(const char* path, int error) {
  fprintf(stderr, _("%s: warning: can't remove %s: %s\n"), prog_name, path,
          strerror(error));
  syslog_c_locale(LOG_ERR, "Cannot remove %s: %s", path, strerror(error));
  audit_account_event(AUDIT_DEL_USER, "deleting mail file", target_name,
                      target_uid, 0);
}

// The outcome of one spool step, as the value file_errors takes.
int remove_spool_at(const char* path) {
  if (access(path, F_OK) != 0) {
    int error = errno;
    if (error == ENOENT) {
      fprintf(stderr, _("%s: %s mail spool (%s) not found\n"), prog_name,
              target_name, path);
      return 0;
    }
    // The spool may exist but could not be examined: it was not removed,
    // so the run must not report a clean removal.
    report_spool_failure(path, error);
    return 1;
  }
  // The spool itself may be a link, which unlink removes; its directory
  // must be the tree's own.
  char* dir = strdup_or_die(path);
  *strrchr(dir, '/') = '\0';
  bool inside = inside_prefix(dir);
  free(dir);
  if (!inside) {
    report_outside_prefix(path);
    audit_account_event(AUDIT_DEL_USER, "deleting mail file", target_name,
                        target_uid, 0);
    return 1;
  }
  if (!opt_force) {
    int owned = path_owned_by(target_uid, path);
    if (owned < 0) return 0;  // vanished since the existence test
    if (owned == 0) {
      fprintf(stderr, _("%s: %s not owned by %s, not removing\n"), prog_name,
              path, target_name);
      syslog_c_locale(LOG_ERR, "%s not owned by %s, not removed", path,
                      target_name);
      audit_account_event(AUDIT_DEL_USER, "deleting mail file", target_name,
                          target_uid, 0);
      return 1;
    }
  }
  if (unlink(path) != 0) {
    report_spool_failure(path, errno);
    return 1;
  }
  audit_account_event(AUDIT_DEL_USER, "deleting mail file", target_name,
                      target_uid, 1);
  return 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the directory that holds `file` is the directory `home` or lies
// below it. The walk goes up through ".." as the system resolves it, so a
// second name for the same directory (a link, a bind mount) is seen
// through. A directory that cannot be reached holds nothing to protect.
bool file_lies_under(const char* file, const struct stat& home) {
  char* dir = strdup_or_die(file);
  char* slash = strrchr(dir, '/');
  if (slash == nullptr) {
    strcpy(dir, ".");
  } else {
    slash[slash == dir ? 1 : 0] = '\0';
  }
  int fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  free(dir);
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

// Whether removing path would take the system the command works on with
// it: path is "/" (inside the new root after a change of root) or the
// prefix directory, or it is or contains the directory of an account file
// or of the login definitions, as the paths in force name them. The
// account files are written back after the removal; without their
// directory every account would be lost.
bool holds_system_files(const char* path) {
  struct stat home;
  if (stat(path, &home) != 0) return false;
  auto same_as = [&home](const char* other) {
    struct stat status;
    return stat(other, &status) == 0 && same_file(status, home);
  };
  if (same_as("/") || (path_prefix[0] != '\0' && same_as(path_prefix))) {
    return true;
  }
  const char* const files[] = {pwdb_name(), spdb_name(),   grdb_name(),
                               sgdb_name(), subuid_name(), subgid_name(),
                               defs_file()};
  for (const char* file : files) {
    if (file_lies_under(file, home)) return true;
  }
  return false;
}

// Removes the home directory after the ownership test; adds its failures
// to file_errors.
void remove_home_tree() {
  if (holds_system_files(target_home)) {
    fprintf(stderr, _("%s: error removing directory %s\n"), prog_name,
            target_home);
    file_errors += 1;
    return;
  }
  if (!inside_prefix(target_home)) {
    report_outside_prefix(target_home);
    file_errors += 1;
    return;
  }
  int subvolume = path_is_subvolume(target_home);
  if (subvolume < 0) {
    file_errors += 1;
  } else if (subvolume == 0) {
    if (remove_dir_tree(target_home, true) == 0) {
      audit_account_event(AUDIT_DEL_USER, "deleting home directory",
                          target_name, target_uid, 1);
    } else {
      fprintf(stderr, _("%s: error removing directory %s\n"), prog_name,
              target_home);
      file_errors += 1;
    }
  } else if (delete_subvolume(target_home) != 0) {
    fprintf(stderr, _("%s: error removing subvolume %s\n"), prog_name,
            target_home);
    file_errors += 1;
  }
}

}  // namespace

int path_owned_by(uid_t uid, const char* path) {
  struct stat status;
  errno = 0;
  if (stat(path, &status) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? -1 : 0;
  }
  return status.st_uid == uid ? 1 : 0;
}

void remove_mail_spool() {
  const char* dir = defs_str("MAIL_DIR");
  if (dir == nullptr) {
    // A site that keeps mail in the home directory has no spool here.
    if (defs_str("MAIL_FILE") != nullptr) {
      file_errors = 0;
      return;
    }
    dir = "/var/mail";
  }
  char* path = mail_spool_path(dir);
  file_errors = remove_spool_at(path);
  free(path);
}

void remove_home_directory() {
  int owned = path_owned_by(target_uid, target_home);
  if (owned < 0) {
    fprintf(stderr, _("%s: %s home directory (%s) not found\n"), prog_name,
            target_name, target_home);
  } else if (owned == 0 && !opt_force) {
    fprintf(stderr, _("%s: %s not owned by %s, not removing\n"), prog_name,
            target_home, target_name);
    file_errors += 1;
  } else {
    remove_home_tree();
  }
  if (file_errors != 0) {
    audit_account_event(AUDIT_DEL_USER, "deleting home directory", target_name,
                        AUDIT_ID_NONE, 0);
  }
}

void run_site_command() {
  if (path_prefix[0] != '\0') return;
  const char* command = defs_str("TARNIX_CMD");
  if (command == nullptr) return;
  // The path is used as configured; the outcome cannot change the run's.
  const char* const arguments[] = {command, target_name, nullptr};
  int status = 0;
  (void)spawn_and_wait(command, arguments, nullptr, &status);
}
