// The account removal command: deletes one local account from the account
// files, optionally with its mail spool and home directory.
//
// The command is single-threaded and keeps its state in the process-wide
// variables below; they are set once at start-up (the lock flags and the
// error count excepted) and live until the process exits. Nothing is freed
// at the end.
#ifndef TARNIX_CMD_TARNIX_H
#define TARNIX_CMD_TARNIX_H

#include <libaudit.h>  // AUDIT_DEL_USER (1115), AUDIT_DEL_GROUP (1117)
#include <sys/types.h>

#include "support/report.h"  // exit_status

// Runs the whole command and returns its exit status (or exits).
int tarnix_main(int argc, char** argv);

// The id value of an audit record that names no id.
constexpr unsigned int AUDIT_ID_NONE = static_cast<unsigned int>(-1);

// Command state.
extern const char* path_prefix;  // "" when no prefix is in force
extern bool opt_force;
extern bool opt_remove;
extern bool opt_root;
extern bool has_shadow;
extern bool has_gshadow;
extern bool has_subuid;
extern bool has_subgid;
extern const char* target_name;  // points into argv
extern uid_t target_uid;
extern gid_t target_gid;
extern char* target_home;  // with the prefix in front when one is in force
extern int audit_channel;  // negative: auditing is off
extern bool locked_passwd;
extern bool locked_shadow;
extern bool locked_group;
extern bool locked_gshadow;
extern bool locked_subuid;
extern bool locked_subgid;
extern int file_errors;  // mail spool and home failures; STATUS_FILES_LEFT

// The text after the last "/" of path, or path itself; a pointer into path.
const char* base_name_of(const char* path);

// Prints the usage text (standard output for STATUS_SUCCESS, standard error
// otherwise) and exits with status.
[[noreturn]] void print_usage(exit_status status);

// Opens the audit connection into audit_channel. A kernel without audit
// support leaves it negative; any other refusal ends the process with
// STATUS_FAILURE.
void open_audit_channel();

// Writes one account record when auditing is on; a failing write is
// ignored. `operation` is a fixed English text, never translated.
void audit_account_event(int type, const char* operation, const char* name,
                         unsigned int id, int result);

// Releases every lock this run holds (dropping the changes still in
// memory), writes the failure record "deleting user" and exits.
[[noreturn]] void bail_out(exit_status status);

// A line of an account file is parsed when it is first looked at, so a
// look-up or an edit can fail for lack of memory, and then its null or 0
// is no proof that the record is missing: called after such a failure
// (errno cleared before the call), ends the run with the memory message and
// STATUS_NO_MEMORY when errno is ENOMEM, before anything is written.
void exit_if_out_of_memory();

// The user's passwd and shadow entries and subordinate ranges, in memory.
void remove_user_records();

// The first phase of the commit: every participating file's backup and
// new file are written and synced, in locking order; nothing is renamed
// yet. A failure removes the new files made so far, so that every account
// file keeps its old content, and leaves with the file's status.
void prepare_account_files();

// The second phase: checks that each name still refers to the file that
// was read (else no file is renamed and the run leaves with the file's
// status), renames each new file into place, passwd last, makes the
// renames durable and releases every lock in locking order, with the
// termination signals held from the first rename on. A failed
// rename leaves the files renamed before it new and the rest old, and
// leaves with the file's status.
void commit_account_files();

#endif  // TARNIX_CMD_TARNIX_H
