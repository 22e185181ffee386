// The driver of the account removal command: start-up, command line, the
// look-up of the account, the busy check, locking and opening the account
// files in their fixed order, the failure exit, the removal of the user's
// own records, and the commit. The group passes live in group_passes.cpp,
// the mail spool, home directory and site command in file_removal.cpp.
#include "cmd/tarnix.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <libintl.h>
#include <limits.h>
#include <locale.h>
#include <malloc.h>
#include <pwd.h>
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
#include "cmd/file_removal.h"
#include "cmd/group_passes.h"
#include "cmd/run_state.h"
#include "support/logindefs.h"
#include "support/report.h"
#include "support/rootprefix.h"
#include "support/signals.h"
#include "support/spawn.h"
#include "support/userbusy.h"

namespace {

// The rest of the run's state is the driver's own.
bool opt_remove = false;
bool opt_root = false;

// The new files are renamed into place with passwd last: while any rename
// is still to come, the account still stands in passwd, so that a run
// after a crash or a failed rename finds it and finishes the deletion.
// gshadow goes before group, because the private group's gshadow line is
// found through its group line. Each rename is durable before the next
// (the commit syncs the directory), so a power cut keeps this order too.
constexpr account_file_index rename_order[] = {shadow_file, gshadow_file,
                                               group_file,  subuid_file,
                                               subgid_file, passwd_file};

// The user's entry cannot be removed from `file`: says so and leaves with
// the file's status, or with the memory message when memory ran out. The
// subordinate id files name the entry by the user id (also in /etc/subgid),
// the others by the login.
[[noreturn]] void fail_entry_removal(const account_file& file) {
  exit_if_out_of_memory();
  if (file.entry_by_uid) {
    fprintf(stderr, _("%s: cannot remove entry %lu from %s\n"), prog_name,
            static_cast<unsigned long>(target_uid), file.binding->name());
  } else {
    fprintf(stderr, _("%s: cannot remove entry '%s' from %s\n"), prog_name,
            target_name, file.binding->name());
  }
  bail_out(file.status);
}

// The text after the last "/" of path, or path itself; a pointer into path.
const char* base_name_of(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Prints the usage text (standard output for STATUS_SUCCESS, standard error
// otherwise) and exits with status.
[[noreturn]] void print_usage(exit_status status) {
  FILE* out = status == 0 ? stdout : stderr;
  fprintf(out, _("Usage: %s [options] LOGIN\n\nOptions:\n"), prog_name);
  fputs(_("  -f, --force                   force removal of files,\n"
          "                                even if not owned by user\n"),
        out);
  fputs(_("  -h, --help                    display this help message and "
          "exit\n"),
        out);
  fputs(_("  -r, --remove                  remove home directory and mail "
          "spool\n"),
        out);
  fputs(_("  -R, --root CHROOT_DIR         directory to chroot into\n"), out);
  fputs(_("  -P, --prefix PREFIX_DIR       prefix directory where are located "
          "the /etc/* files\n"),
        out);
  fputs("\n", out);
  exit(status);
}

// Opens the audit connection into audit_channel. A kernel without audit
// support leaves it negative; any other refusal ends the process with
// STATUS_FAILURE.
void open_audit_channel() {
  audit_channel = audit_open();
  if (audit_channel >= 0) return;
  int error = errno;
  // A kernel built without audit support: run without records.
  if (error == EINVAL || error == EPROTONOSUPPORT || error == EAFNOSUPPORT) {
    return;
  }
  fputs(_("Cannot open audit interface - aborting.\n"), stderr);
  exit(STATUS_FAILURE);
}

// The pre-passes act only on -R DIR / --root DIR and -P DIR / --prefix DIR
// as two separate arguments. The option parser would also take the value
// attached (-RDIR, --root=DIR), inside a cluster (-fR DIR) or after an
// abbreviated name (--ro DIR); such a form would leave the command working
// on the host's own files, so it is refused. The separate form is the one
// where the value is the element right after an element that is exactly
// the short or the long option.
void require_separate_value(char** argv, const char* short_text,
                            const char* long_text, const char* message) {
  bool separate = optind >= 2 && optarg == argv[optind - 1];
  if (separate && (strcmp(argv[optind - 2], short_text) == 0 ||
                   strcmp(argv[optind - 2], long_text) == 0)) {
    return;
  }
  const char* written = separate ? argv[optind - 2] : argv[optind - 1];
  fprintf(stderr, message, prog_name, written);
  exit(STATUS_ROOT_PREFIX);
}

void parse_options(int argc, char** argv) {
  static const struct option long_options[] = {
      {"force", no_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, 'h'},
      {"remove", no_argument, nullptr, 'r'},
      {"root", required_argument, nullptr, 'R'},
      {"prefix", required_argument, nullptr, 'P'},
      {nullptr, 0, nullptr, '\0'}};
  int c;
  while ((c = getopt_long(argc, argv, "fhrR:P:", long_options, nullptr)) !=
         -1) {
    switch (c) {
      case 'f':
        opt_force = true;
        break;
      case 'h':
        print_usage(STATUS_SUCCESS);
      case 'r':
        opt_remove = true;
        break;
      case 'R':
        require_separate_value(
            argv, "-R", "--root",
            _("%s: option '%s' must be given as a separate argument: "
              "-R DIR or --root DIR\n"));
        opt_root = true;
        break;
      case 'P':
        require_separate_value(
            argv, "-P", "--prefix",
            _("%s: option '%s' must be given as a separate argument: "
              "-P DIR or --prefix DIR\n"));
        break;
      default:
        print_usage(STATUS_USAGE);
    }
  }
}

// Finds the account in /etc/passwd without a lock and keeps its ids and
// home directory. Only a file read whole that holds no such account means
// that the user does not exist (STATUS_NO_USER): a file that could not be
// opened, read or held in memory may well hold it, and a caller that wants
// the account gone would take the answer for done. Such a file ends the
// run with its reason before anything is changed.
void look_up_account() {
  if (pwdb_open(O_RDONLY) == 0) {
    int error = errno;
    exit_if_out_of_memory();
    fprintf(stderr, _("%s: cannot read %s: %s\n"), prog_name, pwdb_name(),
            strerror(error));
    audit_account_event(AUDIT_DEL_USER, "opening password file", target_name,
                        AUDIT_ID_NONE, 0);
    exit(STATUS_FAILURE);
  }
  // A record is built when it is first looked at: a look-up that ran out
  // of memory is no proof that the user does not exist.
  const struct passwd* account = pwdb_locate(target_name);
  if (account == nullptr && errno == ENOMEM) exit_no_memory(ENOMEM);
  if (account == nullptr) {
    (void)pwdb_close();
    fprintf(stderr, _("%s: user '%s' does not exist\n"), prog_name,
            target_name);
    audit_account_event(AUDIT_DEL_USER, "deleting user not found", target_name,
                        AUDIT_ID_NONE, 0);
    exit(STATUS_NO_USER);
  }
  target_uid = account->pw_uid;
  target_gid = account->pw_gid;
  const char* home = account->pw_dir != nullptr ? account->pw_dir : "";
  if (path_prefix[0] == '\0') {
    target_home = strdup_or_die(home);
  } else {
    // The home keeps its own leading "/": /mnt and /home/ann give
    // /mnt//home/ann, as the account file paths do.
    size_t len = strlen(path_prefix) + strlen(home) + 2;
    target_home = static_cast<char*>(alloc_or_die(len));
    int wlen = snprintf(target_home, len, "%s/%s", path_prefix, home);
    // The check's text is quoted by its message; keep it as written.
    // clang-format off
    TARNIX_ASSERT(wlen == (int) len -1);
    // clang-format on
  }
  (void)pwdb_close();
}

// A running process of the user stops the run unless -f was given. Another
// root or a prefix tree is not this host's process table, so neither is
// checked.
void check_account_busy() {
  if (path_prefix[0] != '\0' || opt_root) return;
  if (account_in_use(target_name, target_uid) != 0 && !opt_force) {
    audit_account_event(AUDIT_DEL_USER, "deleting user logged in", target_name,
                        AUDIT_ID_NONE, 0);
    exit(STATUS_USER_BUSY);
  }
}

// Locks and reads every participating file for writing, in the fixed
// order. A failure releases what was taken so far through bail_out.
void lock_and_open_files() {
  for (const account_file& file : account_files) {
    if (!*file.takes_part) continue;
    if (file.binding->lock() == 0) {
      fprintf(stderr, _("%s: cannot lock %s; try again later.\n"), prog_name,
              file.binding->name());
      audit_account_event(AUDIT_DEL_USER, file.lock_operation, target_name,
                          target_uid, 0);
      bail_out(file.status);
    }
    *file.locked = true;
    if (file.binding->open(O_CREAT | O_RDWR) == 0) {
      fprintf(stderr, _("%s: cannot open %s\n"), prog_name,
              file.binding->name());
      audit_account_event(AUDIT_DEL_USER, file.open_operation, target_name,
                          target_uid, 0);
      bail_out(file.status);
    }
  }
}

// Standard input, output and error must be open before any file is:
// with one of them closed, the next file opened would take its number, and
// every message printed would land in that file, an account file among
// them. A closed one is opened on /dev/null; when even that fails the run
// cannot go on safely, and there is nowhere to say so.
void open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened != fd) exit(STATUS_FAILURE);
  }
}

// Whether an account of passwd other than the user's, whose entry must be
// gone from the database already, has the user id. Memory running out
// while the accounts are read ends the run: a list cut short could hide
// that account.
bool uid_of_another_account() {
  (void)pwdb_rewind();
  for (;;) {
    errno = 0;
    const struct passwd* account = pwdb_next();
    if (account == nullptr) {
      exit_if_out_of_memory();
      return false;
    }
    if (account->pw_uid == target_uid) return true;
  }
}

// The user's passwd and shadow entries and subordinate ranges, in memory.
void remove_user_records() {
  errno = 0;
  if (pwdb_remove(target_name) == 0) {
    fail_entry_removal(account_files[passwd_file]);
  }
  // No shadow line is no error: a run cut short after the new shadow file
  // was put in place left the account in passwd alone.
  if (has_shadow) {
    errno = 0;
    if (spdb_locate(target_name) == nullptr) {
      exit_if_out_of_memory();
    } else if (spdb_remove(target_name) == 0) {
      fail_entry_removal(account_files[shadow_file]);
    }
  }
  // Every range under the name, whatever its start and count, so that none
  // survives for a later account of the same name. The id-mapping helpers
  // also take a range written under the user id as the user's: those go
  // too, lest the next account given the id inherit them, unless another
  // account has the id now, whose ranges they are as much.
  // The accounts are read through only when such ranges are there.
  int in_subuid = has_subuid ? subuid_holds_uid_owner(target_uid) : 0;
  if (in_subuid < 0) fail_entry_removal(account_files[subuid_file]);
  int in_subgid = has_subgid ? subgid_holds_uid_owner(target_uid) : 0;
  if (in_subgid < 0) fail_entry_removal(account_files[subgid_file]);
  bool uid_ranges_go =
      (in_subuid > 0 || in_subgid > 0) && !uid_of_another_account();
  errno = 0;
  if (has_subuid &&
      (subuid_drop_owner(target_name) == 0 ||
       (uid_ranges_go && subuid_drop_uid_owner(target_uid) == 0))) {
    fail_entry_removal(account_files[subuid_file]);
  }
  errno = 0;
  if (has_subgid &&
      (subgid_drop_owner(target_name) == 0 ||
       (uid_ranges_go && subgid_drop_uid_owner(target_uid) == 0))) {
    fail_entry_removal(account_files[subgid_file]);
  }
  audit_account_event(AUDIT_DEL_USER, "deleting user entries", target_name,
                      target_uid, 1);
  syslog_c_locale(LOG_INFO, "delete user '%s'\n", target_name);
}

// The write-back of `file` failed: says so and leaves with its status. A
// file that another program changed while the lock was held (written in
// place, replaced, swapped for a link) is named as such: what that program
// wrote would be lost by the commit.
[[noreturn]] void fail_write_back(const account_file& file) {
  if (file.binding->changed_elsewhere()) {
    fprintf(stderr,
            _("%s: %s was changed by another program while it was locked\n"),
            prog_name, file.binding->name());
    syslog_c_locale(LOG_ERR,
                    "%s was changed by another program while it was locked",
                    file.binding->name());
  } else {
    fprintf(stderr, _("%s: failure while writing changes to %s\n"), prog_name,
            file.binding->name());
    // A second line names the file (or directory) of the failing call and
    // the reason, when there is one.
    int error = 0;
    const char* failed = file.binding->failure(&error);
    if (failed != nullptr) {
      // Behind a link, a name of the link's target: text of the tree.
      fprintf(stderr, "%s: %s: %s\n", prog_name, shown_text(failed),
              strerror(error));
    }
    syslog_c_locale(LOG_ERR, "failure while writing changes to %s",
                    file.binding->name());
  }
  bail_out(file.status);
}

// The first phase of the commit: every participating file's backup and
// new file are written and synced, in locking order; nothing is renamed
// yet. A failure removes the new files made so far, so that every account
// file keeps its old content, and leaves with the file's status.
void prepare_account_files() {
  for (const account_file& file : account_files) {
    if (*file.takes_part && file.binding->prepare() == 0) fail_write_back(file);
  }
}

// The second phase: checks that each name still refers to the file that
// was read (else no file is renamed and the run leaves with the file's
// status), renames each new file into place, passwd last, each rename
// made durable before the next, and releases every lock in locking order.
// A failed rename leaves the files renamed before it new and the rest old,
// and leaves with the file's status; so does a failed sync after a rename,
// whose own file stays new.
void commit_account_files() {
  // Each name must still refer to the file that was read, as it was read,
  // before any file is renamed: a name that another program swapped for a
  // file of its own, or for a link to a file elsewhere, is never replaced,
  // and what a program that takes no lock wrote into a file (the site
  // command, say) is never overwritten.
  for (const account_file& file : account_files) {
    if (*file.takes_part && file.binding->verify() == 0) fail_write_back(file);
  }
  // From the first rename until the last lock is released, a termination
  // signal would split the commit: it waits in the mask until then. Should
  // the mask not be had, the commit goes on all the same.
  (void)hold_termination_signals();
  for (account_file_index index : rename_order) {
    const account_file& file = account_files[index];
    if (*file.takes_part && file.binding->commit() == 0) fail_write_back(file);
  }
  for (const account_file& file : account_files) {
    if (!*file.takes_part) continue;
    if (file.binding->unlock() == 0) report_unlock_failure(file);
    *file.locked = false;
  }
  (void)release_termination_signals();
}

// The account files are read more than once (the look-up before the locks,
// the busy check, then each file under its lock), each time into blocks of
// the file's size that are freed before the next read. Kept in the heap
// rather than handed back to the system, the memory of one read is used
// again by the next, which then finds its pages mapped already.
void keep_freed_memory() {
  (void)mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  (void)mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
}

}  // namespace

int tarnix_main(int argc, char** argv) {
  keep_freed_memory();
  if (argc > 0 && argv[0] != nullptr) prog_name = base_name_of(argv[0]);
  open_standard_streams();
  (void)setlocale(LC_ALL, "");
  (void)bindtextdomain("quenlo", "/usr/share/locale");
  (void)textdomain("quenlo");

  apply_root_option("-R", argc, argv);
  path_prefix = apply_prefix_option("-P", argc, argv);

  openlog("tarnix", LOG_PID, LOG_AUTHPRIV);
  open_audit_channel();
  // Memory running out once a lock is held releases the locks on its way
  // out, as every other failure after the first lock does.
  set_memory_exit_hook(release_for_memory_exit);

  parse_options(argc, argv);
  if (argc != optind + 1) print_usage(STATUS_USAGE);

  has_shadow = spdb_present();
  has_gshadow = sgdb_present();
  has_subuid = subuid_present();
  has_subgid = subgid_present();
  // The shadow presence test made the first request for a login
  // definition, so the file has been read. A value that could not be kept
  // for lack of memory (the reader has said so) would silently change what
  // the run does, a private group kept for one: end the run before
  // anything is changed.
  if (!defs_complete()) exit(STATUS_NO_MEMORY);

  target_name = argv[optind];
  look_up_account();
  check_account_busy();
  // A write beyond the file-size limit fails with EFBIG, the failure of its
  // file, instead of ending the run by SIGXFSZ half way: from the first
  // lock file until every new file is written.
  (void)ignore_file_size_signal();
  lock_and_open_files();

  remove_user_records();
  remove_from_groups();

  // Every new file is written and synced before the spool, the home and
  // the site command are touched, so that a failure there (a full /etc,
  // say) leaves the account with its home and its mail. The renames come
  // after them: the site command still sees the old files, under the
  // locks.
  prepare_account_files();
  (void)restore_file_size_signal();

  // The spool step sets file_errors and the home step adds to it and
  // reports the final count, so the spool goes first.
  if (opt_remove) {
    remove_mail_spool();
    remove_home_directory();
  }
  run_site_command();

  commit_account_files();
  flush_account_caches();
  return file_errors != 0 ? STATUS_FILES_LEFT : STATUS_SUCCESS;
}
