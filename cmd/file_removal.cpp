// With -r: the user's mail spool file and home directory (a directory tree,
// or a btrfs subvolume deleted as one). Failures are reported and counted
// in file_errors, which turns the exit status into 12; none ends the run.
// Then the site command. All of this runs while the account files are
// still locked and unchanged on disk.
//
// The spool's directory and the home are opened once, from the top of the
// tree the command works on, and every check is made on what was opened;
// the removals then go relative to those descriptors. Under a prefix the
// tree may belong to someone else, who may swap any directory of it for a
// link while the command runs: there each path is resolved in the tree as
// the tree sees itself, from the prefix directory opened at start-up, and
// can never lead out of it. Without a prefix paths
// resolve as the system resolves them (the host's own links, absolute ones
// included, are the administrator's), and the descriptors keep a user who
// owns a parent of the home from changing what is removed once it has
// been examined.
#include "cmd/file_removal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "cmd/home_guard.h"
#include "cmd/run_state.h"
#include "support/inroot.h"
#include "support/logindefs.h"
#include "support/removetree.h"
#include "support/report.h"
#include "support/rootprefix.h"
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

// The top of the tree the removals open their paths from: the prefix
// directory as it was opened at start-up (never its path again), or "/"
// (inside the new root after a change of root). A descriptor of the
// caller's own, or -1 with errno.
int open_top() {
  if (path_prefix[0] == '\0')
    return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  int top = prefix_top_fd();
  if (top < 0) {
    errno = -top;
    return -1;
  }
  return fcntl(top, F_DUPFD_CLOEXEC, 0);
}

// Opens the directory `path` (spelled as in the tree: the prefix is not
// part of it) from the top; see the head of this file for how it is
// resolved. The descriptor, or -1 with errno: ELOOP when under a prefix
// the path would go through a magic link.
int open_dir_in_tree(int top_fd, const char* path) {
  if (path_prefix[0] != '\0') {
    return open_in_root(top_fd, path, O_RDONLY | O_DIRECTORY, 0);
  }
  path += strspn(path, "/");
  if (*path == '\0') path = ".";
  return openat(top_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Whether the open of a path of the tree failed because the path leads out
// of it.
bool leads_out_of_tree(int error) {
  return path_prefix[0] != '\0' && (error == EXDEV || error == ELOOP);
}

void report_outside_prefix(const char* path) {
  fprintf(stderr, _("%s: %s lies outside %s, not removing\n"), prog_name,
          shown_text(path), path_prefix);
  syslog_c_locale(LOG_ERR, "%s lies outside %s, not removed", path,
                  path_prefix);
}

void report_spool_failure(const char* path, int error) {
  fprintf(stderr, _("%s: warning: can't remove %s: %s\n"), prog_name,
          shown_text(path), strerror(error));
  syslog_c_locale(LOG_ERR, "Cannot remove %s: %s", path, strerror(error));
  audit_account_event(AUDIT_DEL_USER, "deleting mail file", target_name,
                      target_uid, 0);
}

// The status of what the spool's name in the spool directory `dir` (open
// on dir_fd) leads to: a link there is followed as the spool's reader
// would follow it, under a prefix as the tree resolves it (an absolute
// link from the tree's top, a relative one from `dir`). 0, or -1 with
// errno.
int spool_status(int dir_fd, const char* dir, struct stat* status) {
  if (path_prefix[0] == '\0') return fstatat(dir_fd, target_name, status, 0);
  if (fstatat(dir_fd, target_name, status, AT_SYMLINK_NOFOLLOW) != 0) {
    return -1;
  }
  if (!S_ISLNK(status->st_mode)) return 0;
  char target[PATH_MAX];
  ssize_t length = readlinkat(dir_fd, target_name, target, sizeof target - 1);
  if (length < 0) return -1;
  target[length] = '\0';
  size_t size = strlen(dir) + static_cast<size_t>(length) + 2;
  char* path = static_cast<char*>(alloc_or_die(size));
  snprintf(path, size, "%s/%s", target[0] == '/' ? "" : dir, target);
  int fd = open_in_root(prefix_top_fd(), path, O_PATH, 0);
  int saved = errno;
  free(path);
  if (fd < 0) {
    errno = saved;
    return -1;
  }
  int result = fstat(fd, status);
  saved = errno;
  close(fd);
  errno = saved;
  return result;
}

// The outcome of the spool step for the entry target_name of the spool
// directory `dir` open on dir_fd, as the value file_errors takes. `path`
// names the spool in messages.
int remove_spool_entry(int dir_fd, const char* dir, const char* path) {
  // The existence and owner tests follow a link, as the spool's reader
  // would; the spool itself may be a link, which unlinkat removes without
  // touching what it points to.
  struct stat found;
  if (spool_status(dir_fd, dir, &found) != 0) {
    int error = errno;
    if (error == ENOENT) {
      fprintf(stderr, _("%s: %s mail spool (%s) not found\n"), prog_name,
              target_name, shown_text(path));
      return 0;
    }
    // The spool may exist but could not be examined: it was not removed,
    // so the run must not report a clean removal.
    report_spool_failure(path, error);
    return 1;
  }
  if (!opt_force) {
    struct stat status;
    if (spool_status(dir_fd, dir, &status) != 0) {
      // Vanished since the existence test.
      if (errno == ENOENT || errno == ENOTDIR) return 0;
      status.st_uid = static_cast<uid_t>(-1);
    }
    if (status.st_uid != target_uid) {
      fprintf(stderr, _("%s: %s not owned by %s, not removing\n"), prog_name,
              shown_text(path), target_name);
      syslog_c_locale(LOG_ERR, "%s not owned by %s, not removed", path,
                      target_name);
      audit_account_event(AUDIT_DEL_USER, "deleting mail file", target_name,
                          target_uid, 0);
      return 1;
    }
  }
  if (unlinkat(dir_fd, target_name, 0) != 0) {
    report_spool_failure(path, errno);
    return 1;
  }
  audit_account_event(AUDIT_DEL_USER, "deleting mail file", target_name,
                      target_uid, 1);
  return 0;
}

// Whether the spool directory `dir` open on dir_fd is the directory of an
// account file or of the login definitions, or its entry for the login is one
// of those files (under that name or through a link). The spool is the login
// joined onto MAIL_DIR: a MAIL_DIR naming the account files' directory and
// a login named like one of them would otherwise remove that file, or the
// lock, backup or new file beside it.
bool spool_is_system_file(int dir_fd, const char* dir) {
  struct stat status;
  if (fstat(dir_fd, &status) == 0 && is_system_directory(status)) return true;
  if (fstatat(dir_fd, target_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      is_system_file(status)) {
    return true;
  }
  return spool_status(dir_fd, dir, &status) == 0 && is_system_file(status);
}

// The outcome of the spool step, as the value file_errors takes.
int remove_spool_in(const char* dir, const char* path) {
  int top_fd = open_top();
  int dir_fd = top_fd != -1 ? open_dir_in_tree(top_fd, dir) : -1;
  int error = errno;
  if (top_fd != -1) close(top_fd);
  if (dir_fd != -1) {
    int outcome = 1;
    if (spool_is_system_file(dir_fd, dir)) {
      report_spool_failure(path, EBUSY);
    } else {
      outcome = remove_spool_entry(dir_fd, dir, path);
    }
    close(dir_fd);
    return outcome;
  }
  if (error == ENOENT) {
    fprintf(stderr, _("%s: %s mail spool (%s) not found\n"), prog_name,
            target_name, shown_text(path));
    return 0;
  }
  if (leads_out_of_tree(error)) {
    report_outside_prefix(path);
    audit_account_event(AUDIT_DEL_USER, "deleting mail file", target_name,
                        target_uid, 0);
    return 1;
  }
  report_spool_failure(path, error);
  return 1;
}

// The home directory as passwd spells it: look_up_account puts the prefix
// and a "/" before it.
const char* home_in_tree() {
  if (path_prefix[0] == '\0') return target_home;
  return target_home + strlen(path_prefix) + 1;
}

// The home directory as the removal holds it: the directory that holds its
// entry, the entry's name there, and the home itself once it is opened.
struct home_handle {
  int top_fd = -1;
  int parent_fd = -1;
  char* name = nullptr;
  int fd = -1;
  struct stat status = {};
};

void close_home(home_handle* home) {
  if (home->fd != -1) close(home->fd);
  if (home->parent_fd != -1) close(home->parent_fd);
  if (home->top_fd != -1) close(home->top_fd);
  free(home->name);
  *home = {};
}

// What the ownership test finds for the home (following a link at its
// last name, as the test always has).
enum home_finding {
  kHomeFound,       // *owner is set
  kHomeMissing,     // it, or a directory on its way, does not exist
  kHomeOutside,     // under a prefix, its way leads out of the tree
  kHomeUnreadable,  // it cannot be examined for another reason
};

// Opens the top and the directory that holds the home's entry into *home,
// and examines the home. A home spelled with a last name of "..", or the
// top itself, has no entry of its own there: *home then holds the directory
// itself in parent_fd and no name.
home_finding find_home(home_handle* home, uid_t* owner) {
  const char* path = home_in_tree();
  // An empty home field names no directory at all.
  if (path[0] == '\0') return kHomeMissing;
  // A trailing "/" or "/." names the directory by its own entry.
  size_t end = strlen(path);
  for (;;) {
    if (end > 0 && path[end - 1] == '/') {
      --end;
    } else if (end > 1 && path[end - 1] == '.' && path[end - 2] == '/') {
      end -= 2;
    } else if (end == 1 && path[0] == '.') {
      end = 0;
    } else {
      break;
    }
  }
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  bool own_entry = end > start && !(end - start == 2 && path[start] == '.' &&
                                    path[start + 1] == '.');
  char* parent = strndup(path, own_entry ? start : end);
  if (parent == nullptr) exit_no_memory(ENOMEM);
  home->top_fd = open_top();
  home->parent_fd =
      home->top_fd != -1 ? open_dir_in_tree(home->top_fd, parent) : -1;
  int error = errno;
  free(parent);
  struct stat status;
  if (home->parent_fd != -1 && own_entry) {
    home->name = strndup(path + start, end - start);
    if (home->name == nullptr) exit_no_memory(ENOMEM);
    error = fstatat(home->parent_fd, home->name, &status, 0) == 0 ? 0 : errno;
  } else if (home->parent_fd != -1) {
    error = fstat(home->parent_fd, &status) == 0 ? 0 : errno;
  }
  if (error == 0) {
    *owner = status.st_uid;
    return kHomeFound;
  }
  if (error == ENOENT || error == ENOTDIR) return kHomeMissing;
  if (home->parent_fd == -1 && leads_out_of_tree(error)) return kHomeOutside;
  return kHomeUnreadable;
}

// Opens the home directory itself from its parent, never through a link:
// a home that is a link, or no directory, is not removed. 0, or -1 with
// errno.
int open_home(home_handle* home) {
  if (home->name == nullptr) {
    errno = EINVAL;  // no entry of its own that could be removed
    return -1;
  }
  home->fd = openat(home->parent_fd, home->name,
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (home->fd == -1) return -1;
  return fstat(home->fd, &home->status);
}

// Whether the home's entry in its parent is still the directory that was
// opened, and so the one that was examined and emptied.
bool entry_still_home(const home_handle& home) {
  struct stat now;
  return fstatat(home.parent_fd, home.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == home.status.st_dev && now.st_ino == home.status.st_ino;
}

void report_home_sharer(home_sharing sharing, const struct passwd* other) {
  if (sharing == kHomeUnchecked) {
    fprintf(stderr, _("%s: error removing directory %s\n"), prog_name,
            shown_text(target_home));
  } else if (sharing == kHomeSame) {
    fprintf(stderr,
            _("%s: %s is also the home directory of %s, not removing\n"),
            prog_name, shown_text(target_home), shown_text(other->pw_name));
    syslog_c_locale(LOG_ERR, "%s is also the home directory of %s, not removed",
                    target_home, other->pw_name);
  } else {
    // The other home in the spelling of the user's: with the prefix.
    size_t len = strlen(path_prefix) + strlen(other->pw_dir) + 2;
    char* theirs = static_cast<char*>(alloc_or_die(len));
    if (path_prefix[0] == '\0') {
      snprintf(theirs, len, "%s", other->pw_dir);
    } else {
      snprintf(theirs, len, "%s/%s", path_prefix, other->pw_dir);
    }
    fprintf(stderr,
            _("%s: %s holds %s, the home directory of %s, not removing\n"),
            prog_name, shown_text(target_home), shown_text(theirs),
            shown_text(other->pw_name));
    syslog_c_locale(LOG_ERR,
                    "%s holds %s, the home directory of %s, not removed",
                    target_home, theirs, other->pw_name);
    free(theirs);
  }
}

// Whether another account's home is the user's home or lies inside it; if
// so says which and counts the failure. The home is compared as passwd
// spells it and as the directory opened was reached, which differ where a
// link of the tree lies on its way. Nothing of a home that another account
// still uses is removed, not even with -f: -f overrides the owner of the
// home, not the other account's claim on it.
bool shared_with_another_account(const home_handle& home) {
  const struct passwd* other = nullptr;
  home_sharing sharing = find_home_sharer(home_in_tree(), &other);
  if (sharing == kHomeOwnAlone) {
    char* reached = path_from_top(home.top_fd, home.fd);
    const char* spelled = home_in_tree();
    char* normal = static_cast<char*>(alloc_or_die(strlen(spelled) + 2));
    (void)normalise_path(spelled, normal);
    if (reached != nullptr && strcmp(reached, normal) != 0) {
      sharing = find_home_sharer(reached, &other);
    }
    free(normal);
    free(reached);
  }
  if (sharing == kHomeOwnAlone) return false;
  report_home_sharer(sharing, other);
  file_errors += 1;
  return true;
}

// Whether a directory of the account files or of the login definitions
// lies on the subvolume `home`. Every file of a btrfs subvolume has the
// device number of its root, and a subvolume holding another one is not
// deleted, so the device number tells; this also catches a bind mount of
// such a directory elsewhere, which the walk up from it would not.
bool subvolume_holds_system_files(const struct stat& home,
                                  const kept_directories& kept) {
  for (size_t i = 0; i < kept.count; ++i) {
    if (kept.list[i].device == home.st_dev) return true;
  }
  return false;
}

// Deletes the subvolume the home is: the one that was opened and examined,
// by its id, through the opened home itself. Nothing is looked up by path,
// so a directory on the home's way swapped for a link meanwhile cannot
// lead the deletion to another subvolume, inside the tree or out of it.
int delete_home_subvolume(const home_handle& home,
                          const kept_directories& kept) {
  uint64_t id = 0;
  if (subvolume_holds_system_files(home.status, kept) ||
      subvolume_id(home.fd, &id) != 0 || !entry_still_home(home)) {
    return -1;
  }
  return delete_subvolume(home.fd, id);
}

// Empties the home directory through its descriptor, then removes its
// entry from the parent, provided the entry is still the directory that
// was emptied.
int remove_home_contents(const home_handle& home,
                         const kept_directories& kept) {
  if (remove_dir_contents(home.fd, &kept) != 0) return -1;
  if (!entry_still_home(home)) return -1;
  return unlinkat(home.parent_fd, home.name, AT_REMOVEDIR);
}

// Removes the opened home after the checks on it; adds its failures to
// file_errors.
void remove_opened_home(const home_handle& home) {
  struct stat top;
  if (fstat(home.top_fd, &top) != 0 || holds_system_files(home.status, top)) {
    fprintf(stderr, _("%s: error removing directory %s\n"), prog_name,
            shown_text(target_home));
    file_errors += 1;
    return;
  }
  if (shared_with_another_account(home)) return;
  // The directories of the system's files may also lie inside the home
  // under another name, through a bind mount: the removal leaves them, and
  // everything above them, in place.
  dir_identity system_dirs[kSystemDirectories];
  const kept_directories kept = {system_dirs, system_directories(system_dirs)};
  int subvolume = dir_is_subvolume(home.fd);
  if (subvolume < 0) {
    file_errors += 1;
  } else if (subvolume == 0) {
    if (remove_home_contents(home, kept) == 0) {
      audit_account_event(AUDIT_DEL_USER, "deleting home directory",
                          target_name, target_uid, 1);
    } else {
      fprintf(stderr, _("%s: error removing directory %s\n"), prog_name,
              shown_text(target_home));
      file_errors += 1;
    }
  } else if (delete_home_subvolume(home, kept) != 0) {
    fprintf(stderr, _("%s: error removing subvolume %s\n"), prog_name,
            shown_text(target_home));
    file_errors += 1;
  }
}

void report_not_owned_home() {
  fprintf(stderr, _("%s: %s not owned by %s, not removing\n"), prog_name,
          shown_text(target_home), target_name);
  file_errors += 1;
}

// The home step after the ownership test: opens the home and removes it;
// adds its failures to file_errors.
void remove_found_home(home_handle* home) {
  if (open_home(home) != 0) {
    // A link, no directory, or a home with no entry of its own ("/").
    fprintf(stderr, _("%s: error removing directory %s\n"), prog_name,
            shown_text(target_home));
    file_errors += 1;
    return;
  }
  // The owner once more, on what was opened: the home may have been
  // swapped since it was first examined.
  if (home->status.st_uid != target_uid && !opt_force) {
    report_not_owned_home();
    return;
  }
  remove_opened_home(*home);
}

}  // namespace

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
    file_errors = remove_spool_in(dir, path);
  } else {
    fprintf(stderr, _("%s: %s does not lie directly in %s, not removing\n"),
            prog_name, shown_text(path), shown_text(mail_dir));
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
  home_handle home;
  uid_t owner = static_cast<uid_t>(-1);
  switch (find_home(&home, &owner)) {
    case kHomeMissing:
      fprintf(stderr, _("%s: %s home directory (%s) not found\n"), prog_name,
              target_name, shown_text(target_home));
      break;
    case kHomeOutside:
      report_outside_prefix(target_home);
      file_errors += 1;
      break;
    case kHomeUnreadable:  // as one that belongs to someone else
    case kHomeFound:
      if (owner != target_uid && !opt_force) {
        report_not_owned_home();
      } else {
        remove_found_home(&home);
      }
      break;
  }
  close_home(&home);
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
