// The run's shared state, the table of its account files with their lock
// flags, the audit records and the failure exit. The driver and the passes
// use what is here; nothing here uses them.
#include "cmd/run_state.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "support/report.h"

const char* path_prefix = "";
bool opt_force = false;
bool has_shadow = false;
bool has_gshadow = false;
bool has_subuid = false;
bool has_subgid = false;
const char* target_name = nullptr;
uid_t target_uid = 0;
gid_t target_gid = 0;
char* target_home = nullptr;
int file_errors = 0;
int audit_channel = -1;

namespace {

// A lock flag is set as soon as its file's lock was taken and cleared once
// the file was committed and unlocked.
bool locked_passwd = false;
bool locked_shadow = false;
bool locked_group = false;
bool locked_gshadow = false;
bool locked_subuid = false;
bool locked_subgid = false;

bool always = true;

// The failure exit releases group before shadow.
constexpr account_file_index release_order[] = {passwd_file, group_file,
                                                shadow_file, gshadow_file,
                                                subuid_file, subgid_file};

// Set once the failure exit has begun to release the locks: a failure
// inside the release (memory running out) must not start it again.
bool releasing = false;

// The steps of bail_out before its exit: every lock still held released,
// then the failure record.
void release_held_locks() {
  if (releasing) return;
  releasing = true;
  for (account_file_index index : release_order) {
    const account_file& file = account_files[index];
    if (*file.locked && file.binding->unlock() == 0) {
      report_unlock_failure(file);
    }
  }
  audit_account_event(AUDIT_DEL_USER, "deleting user", target_name, target_uid,
                      0);
}

// The terminal field of the account records. Given no terminal, the audit
// library works it out anew for every record: the name that ttyname_r
// gives (into 32 bytes) for the first of descriptors 0, 1 and 2 that has
// one, "/dev/" taken off when it is a character device, or no terminal
// ("?") when none of them has a name. Neither the descriptors nor the root
// change once the records begin, so the same steps are taken once here and
// the library is handed the answer: the name, or the empty text, which it
// writes as no terminal. A name that the library would not take as it
// stands (not under /dev/, or not a character device) is left to the
// library for each record, so that it judges and reports it itself.
const char* audit_terminal() {
  static bool worked_out = false;
  static char name[32];
  static const char* terminal = nullptr;
  if (worked_out) return terminal;
  worked_out = true;
  bool found = false;
  for (int fd = 0; fd <= 2 && !found; ++fd) {
    found = ttyname_r(fd, name, sizeof name) == 0 && name[0] != '\0';
  }
  if (!found) {
    terminal = "";
    return terminal;
  }
  struct stat status;
  if (strncmp(name, "/dev/", 5) == 0 && lstat(name, &status) == 0 &&
      S_ISCHR(status.st_mode)) {
    terminal = name + 5;
  }
  return terminal;
}

}  // namespace

// In locking order, the order of account_file_bindings.
const account_file account_files[account_file_count] = {
    {.takes_part = &always,
     .locked = &locked_passwd,
     .binding = &account_file_bindings[passwd_file],
     .status = STATUS_FAILURE,
     .lock_operation = "locking password file",
     .open_operation = "opening password file",
     .entry_by_uid = false},
    {.takes_part = &has_shadow,
     .locked = &locked_shadow,
     .binding = &account_file_bindings[shadow_file],
     .status = STATUS_FAILURE,
     .lock_operation = "locking shadow password file",
     .open_operation = "opening shadow password file",
     .entry_by_uid = false},
    {.takes_part = &always,
     .locked = &locked_group,
     .binding = &account_file_bindings[group_file],
     .status = STATUS_GROUP_FILES,
     .lock_operation = "locking group file",
     .open_operation = "opening group file",
     .entry_by_uid = false},
    {.takes_part = &has_gshadow,
     .locked = &locked_gshadow,
     .binding = &account_file_bindings[gshadow_file],
     .status = STATUS_GROUP_FILES,
     .lock_operation = "locking shadow group file",
     .open_operation = "opening shadow group file",
     .entry_by_uid = false},
    {.takes_part = &has_subuid,
     .locked = &locked_subuid,
     .binding = &account_file_bindings[subuid_file],
     .status = STATUS_SUBUID_FILE,
     .lock_operation = "locking subordinate user file",
     .open_operation = "opening subordinate user file",
     .entry_by_uid = true},
    {.takes_part = &has_subgid,
     .locked = &locked_subgid,
     .binding = &account_file_bindings[subgid_file],
     .status = STATUS_SUBGID_FILE,
     .lock_operation = "locking subordinate group file",
     .open_operation = "opening subordinate group file",
     .entry_by_uid = true},
};

void report_unlock_failure(const account_file& file) {
  fprintf(stderr, _("%s: failed to unlock %s\n"), prog_name,
          file.binding->name());
  syslog_c_locale(LOG_ERR, "failed to unlock %s", file.binding->name());
}

void audit_account_event(int type, const char* operation, const char* name,
                         unsigned int id, int result) {
  if (audit_channel < 0) return;
  (void)audit_log_acct_message(audit_channel, type, nullptr, operation, name,
                               id, nullptr, nullptr, audit_terminal(), result);
}

void bail_out(exit_status status) {
  release_held_locks();
  exit(status);
}

void release_for_memory_exit() {
  for (const account_file& file : account_files) {
    if (*file.locked) {
      release_held_locks();
      return;
    }
  }
}

void exit_if_out_of_memory() {
  if (errno == ENOMEM) exit_no_memory(ENOMEM);
}
