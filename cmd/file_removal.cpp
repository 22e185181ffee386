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

#include "cmd/home_guard.h"
#include "cmd/tarnix.h"
#include "support/logindefs.h"
#include "support/removetree.h"
#include "support/report.h"
#include "support/spawn.h"

namespace {

// The spool directory as the command names it: DIR, or PREFIX/DIR with a
// prefix (so /mnt and /var/mail give /mnt//var/mail).
char* mail_dir_path(const char* dir) {
  if (path_prefix[0] == '\0') return strdup_or_die(dir);
  size_t len = strlen(path_prefix) + strlen(dir) + 2;
  char* path = static_cast<char*>(alloc_or_die(len));
  snprintf(path, len, "%s/%s", path_prefix, dir);
  return path;
}

// The spool path of the user: the spool directory, "/" and the login.
char* mail_spool_path(const char* mail_dir) {
  size_t len = strlen(mail_dir) + strlen(target_name) + 2;
  char* path = static_cast<char*>(alloc_or_die(len));
  snprintf(path, len, "%s/%s", mail_dir, target_name);
  return path;
}

// Whether the login names an entry of the spool directory. The passwd
// format allows any text but ':' and the newline in a name, and the spool
// path is made by joining the login onto the directory: a "/" in it, or a
// name of "." or "..", would make the spool step remove something else,
// an account file of the tree among them.
bool login_names_spool_entry() {
  return target_name[0] != '\0' && strchr(target_name, '/') == nullptr &&
         strcmp(target_name, ".") != 0 && strcmp(target_name, "..") != 0;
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

// The home directory as passwd spells it: look_up_account puts the prefix
// and a "/" before it.
const char* home_in_tree() {
  if (path_prefix[0] == '\0') return target_home;
  return target_home + strlen(path_prefix) + 1;
}

// Whether another account's home is the user's home or lies inside it; if
// so says which and counts the failure. Nothing of a home that another
// account still uses is removed, not even with -f: -f overrides the owner
// of the home, not the other account's claim on it.
bool shared_with_another_account() {
  const struct passwd* other = nullptr;
  home_sharing sharing = find_home_sharer(home_in_tree(), &other);
  if (sharing == kHomeOwnAlone) return false;
  if (sharing == kHomeUnchecked) {
    fprintf(stderr, _("%s: error removing directory %s\n"), prog_name,
            target_home);
  } else if (sharing == kHomeSame) {
    fprintf(stderr,
            _("%s: %s is also the home directory of %s, not removing\n"),
            prog_name, target_home, other->pw_name);
    syslog_c_locale(LOG_ERR, "%s is also the home directory of %s, not removed",
                    target_home, other->pw_name);
  } else {
    // The other home in the spelling of the user's: with the prefix.
    char* theirs = strdup_or_die(other->pw_dir);
    if (path_prefix[0] != '\0') {
      size_t len = strlen(path_prefix) + strlen(theirs) + 2;
      free(theirs);
      theirs = static_cast<char*>(alloc_or_die(len));
      snprintf(theirs, len, "%s/%s", path_prefix, other->pw_dir);
    }
    fprintf(stderr,
            _("%s: %s holds %s, the home directory of %s, not removing\n"),
            prog_name, target_home, theirs, other->pw_name);
    syslog_c_locale(LOG_ERR,
                    "%s holds %s, the home directory of %s, not removed",
                    target_home, theirs, other->pw_name);
    free(theirs);
  }
  file_errors += 1;
  return true;
}

// Whether a directory of the account files or of the login definitions
// lies on the subvolume `path`. Every file of a btrfs subvolume has the
// device number of its root, and a subvolume holding another one is not
// deleted, so the device number tells; this also catches a bind mount of
// such a directory elsewhere, which the walk up from it would not.
bool subvolume_holds_system_files(const char* path,
                                  const kept_directories& kept) {
  struct stat status;
  if (stat(path, &status) != 0) return true;
  for (size_t i = 0; i < kept.count; ++i) {
    if (kept.list[i].device == status.st_dev) return true;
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
  if (shared_with_another_account()) return;
  // The directories of the system's files may also lie inside the home
  // under another name, through a bind mount: the removal leaves them, and
  // everything above them, in place.
  dir_identity system_dirs[kSystemDirectories];
  const kept_directories kept = {system_dirs, system_directories(system_dirs)};
  int subvolume = path_is_subvolume(target_home);
  if (subvolume < 0) {
    file_errors += 1;
  } else if (subvolume == 0) {
    if (remove_dir_tree(target_home, true, &kept) == 0) {
      audit_account_event(AUDIT_DEL_USER, "deleting home directory",
                          target_name, target_uid, 1);
    } else {
      fprintf(stderr, _("%s: error removing directory %s\n"), prog_name,
              target_home);
      file_errors += 1;
    }
  } else if (subvolume_holds_system_files(target_home, kept) ||
             delete_subvolume(target_home) != 0) {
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
  char* mail_dir = mail_dir_path(dir);
  char* path = mail_spool_path(mail_dir);
  if (login_names_spool_entry()) {
    file_errors = remove_spool_at(path);
  } else {
    fprintf(stderr, _("%s: %s does not lie directly in %s, not removing\n"),
            prog_name, path, mail_dir);
    syslog_c_locale(LOG_ERR, "%s does not lie directly in %s, not removed",
                    path, mail_dir);
    audit_account_event(AUDIT_DEL_USER, "deleting mail file", target_name,
                        target_uid, 0);
    file_errors = 1;
  }
  free(path);
  free(mail_dir);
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
