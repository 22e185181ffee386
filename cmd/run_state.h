// The state of one run that the driver (tarnix.cpp) shares with the passes
// it calls (group_passes.cpp, file_removal.cpp), the table of the account
// files with their lock flags, and the reporting and failure exit they all
// use. Defined in run_state.cpp, which uses neither the driver nor the
// passes. The command is single-threaded: each variable below is written by
// one file only, the one its group names, and read by the others after it
// was set. Everything lives until the process exits; nothing is freed at
// the end. The state that only the driver uses (the other options) is its
// own.
#ifndef TARNIX_CMD_RUN_STATE_H
#define TARNIX_CMD_RUN_STATE_H

#include <libaudit.h>  // AUDIT_DEL_USER (1115), AUDIT_DEL_GROUP (1117)
#include <sys/types.h>

#include "accountdb/account_files.h"
#include "support/report.h"  // exit_status

// Written by tarnix.cpp at start-up and by the look-up of the account,
// before any pass runs; not changed afterwards.
extern const char* path_prefix;  // "" when no prefix is in force
extern bool opt_force;
// Which optional files take part in the run.
extern bool has_shadow;
extern bool has_gshadow;
extern bool has_subuid;
extern bool has_subgid;
extern const char* target_name;  // points into argv
extern uid_t target_uid;
extern gid_t target_gid;
extern char* target_home;  // with the prefix in front when one is in force

// Written by file_removal.cpp: the failures of the mail spool and home
// directory removals. Not 0 turns the exit status into STATUS_FILES_LEFT.
extern int file_errors;

// The audit connection, opened by tarnix.cpp at start-up; negative:
// auditing is off.
extern int audit_channel;

// One account file as the command handles it: whether it takes part, its
// lock flag (set by the driver as soon as the lock was taken, cleared once
// the file was committed and unlocked), its binding, the exit status of its
// failures, the audit texts of a failed lock or open, and how the message
// of an entry that cannot be removed names the user's entry.
struct account_file {
  const bool* takes_part;
  bool* locked;
  const account_file_binding* binding;
  exit_status status;
  const char* lock_operation;
  const char* open_operation;
  bool entry_by_uid;  // the user id, not the login, names the entry
};

// In locking order, which is also the order in which the new files are
// prepared; indexed by account_file_index.
extern const account_file account_files[account_file_count];

// "failed to unlock" on standard error and in the log.
void report_unlock_failure(const account_file& file);

// The id value of an audit record that names no id.
constexpr unsigned int AUDIT_ID_NONE = static_cast<unsigned int>(-1);

// Writes one account record when auditing is on; a failing write is
// ignored. `operation` is a fixed English text, never translated.
void audit_account_event(int type, const char* operation, const char* name,
                         unsigned int id, int result);

// Releases every lock this run holds (dropping the changes still in
// memory), writes the failure record "deleting user" and exits.
[[noreturn]] void bail_out(exit_status status);

// The command's part of the memory exit (set_memory_exit_hook): once a
// lock is held, the steps of bail_out before its exit, so that memory
// running out leaves no lock and no new file behind; nothing while no
// lock is held. A failure inside it does not start it again.
void release_for_memory_exit();

// A line of an account file is parsed when it is first looked at, so a
// look-up or an edit can fail for lack of memory, and then its null or 0
// is no proof that the record is missing: called after such a failure
// (errno cleared before the call), ends the run through exit_no_memory
// when errno is ENOMEM, before any account file is renamed.
void exit_if_out_of_memory();

#endif  // TARNIX_CMD_RUN_STATE_H
