// The account database engine: one line-oriented account file held in memory
// as a doubly linked list of entries, edited by name, locked with the lock
// file protocol shared with the host's other account tools, and written back
// atomically (backup, new file, fsync, rename).
//
// The file is read whole into one buffer; each entry's line is a view into
// it, so a line left alone is written back byte for byte. Records live in
// the database's arena and entries in chunks of their own, linked by
// number; names are found through an index of the first entry of each
// name, and closing releases it all at once.
//
// A line is parsed only when it is first looked at: the open finds the
// line ends and, in a table with names, indexes each line by the text
// before its first ':', which is the name its record would have. A look-up
// parses the entries of the name in file order until one is a record; a
// line found raw leaves the index. Lines whose name cannot be seen that
// way (continued lines, no ':' before a NUL byte or the line's end) are
// parsed at the open. A binding that walks the entries itself gets their
// records through db_entry_record. When a parse after the open runs out
// of memory the look-up fails with ENOMEM and the database is marked, so
// that its close fails too and no file is ever committed with work left
// undone.
//
// The engine knows no file syntax beyond the line rule. Each binding
// supplies a constant record_ops table; a line its parser refuses is kept
// verbatim and written back unchanged, so the engine never drops content it
// does not understand.
//
// This header is the bindings' contract: the descriptor holds what a
// binding is given (the file's name, the operations, the stream, the mode
// and owner of a file created, the list with its cursor, the flags) and one
// pointer to the engine's own state; an entry shows its line and record.
// Everything else a binding asks the engine through the functions below.
// The engine's files, one for each concept (accountdb/commonio*.cpp,
// arena.cpp), share the state and what else they need through
// commonio_internal.h, which also says where the rules that hold across
// them live.
//
// Conventions: integer results are 1 for success and 0 for failure, pointer
// results null for failure; errno says why.
#ifndef TARNIX_ACCOUNTDB_COMMONIO_H
#define TARNIX_ACCOUNTDB_COMMONIO_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "accountdb/arena.h"

// The per-file operations. The two hooks reach their own account_db
// directly; they take no arguments.
struct record_ops {
  // A deep copy in `arena`, or null with ENOMEM. The copy belongs to the
  // engine and lives until the database is closed.
  void* (*clone_record)(const void* record, db_arena* arena);
  // Called when the engine drops a record before the close (replaced or
  // removed): wipes its secrets. Its memory stays in the arena.
  void (*free_record)(void* record);
  // The record's key text (a pointer into the record). May be null for
  // tables whose databases are never searched by name.
  const char* (*record_name)(const void* record);
  // One logical line, NUL-terminated, without its newline; must not modify
  // it. Returns a record in static storage (cloned by the engine at once),
  // or null: with errno ENOMEM when memory ran out, which fails the open;
  // with any other errno when the line is not a valid record, which is
  // then kept as a raw line.
  void* (*parse_record)(const char* line);
  // Writes the record as one line with its newline; 0 on success.
  int (*write_record)(const void* record, FILE* stream);
  // Whether a backslash directly before a newline continues the line on
  // the next physical line (the group and gshadow files).
  bool continued_lines;
  // Non-zero accepts the database after reading; 0 fails the open.
  int (*open_hook)();
  // Non-zero lets the write-back go on; 0 fails the close.
  int (*close_hook)();
};

// One line of the file, or one record added in memory. Entries belong to
// the engine. A binding reads `line`, `eptr` and `changed` (db_entry_record
// gives the record of a line not parsed yet); it walks the list with
// db_next_entry and db_next_namesake and marks a record it changed in
// place with db_mark_changed. The other fields are the engine's: the links
// are entry numbers (0: none), so that an entry takes 32 bytes.
struct db_entry {
  // The line as read, without its final newline: a view of line_length
  // bytes (NUL bytes included) into the file's buffer or the arena, not
  // NUL-terminated. Null for added records.
  const char* line;
  void* eptr;  // the entry's own record; null for a raw line
  uint32_t previous_number;
  uint32_t next_number;
  uint32_t namesake_number;  // the name index's chain, in file order
  // Below 1 GiB: the open refuses a longer line (EFBIG).
  unsigned int line_length : 30;
  unsigned int changed : 1;  // write eptr instead of line
  // The line is not parsed yet (eptr is null until it is); such an entry is
  // in the name index under the text before its first ':'.
  unsigned int unparsed : 1;
};

// What the engine keeps of one database besides the fields below: its
// entries, the file's bytes, the arena, the name index, the directories it
// holds open and the state of the write-back (commonio_internal.h). The
// engine allocates it on the first call that needs it and keeps it for the
// run.
struct db_state;

// The descriptor of one account file. Statically initialised, lives for the
// whole run.
struct account_db {
  // Each binding names its file, its operations and the mode of a file it
  // creates; everything else starts empty.
  char file_name[1024];
  const record_ops* operations;
  // The open account file, or during the write-back the new file; null
  // otherwise.
  FILE* stream = nullptr;
  mode_t create_mode;  // used when the file did not exist when opened
  uid_t create_owner = 0;
  gid_t create_group = 0;
  db_entry* first = nullptr;
  db_entry* last = nullptr;
  db_entry* position =
      nullptr;  // cursor of db_next; null is before the first entry
  unsigned int modified : 1 = 0;  // changed since the last db_open
  unsigned int opened : 1 = 0;    // read, and the list is valid
  unsigned int lock_held : 1 = 0;
  unsigned int read_only : 1 = 0;        // opened for reading only
  unsigned int path_overridden : 1 = 0;  // file_name set by db_set_name
  db_state* state = nullptr;  // the engine's; null until it needs one
};

// The entry after `entry` in file order, and the next one of its name in
// the name index; null when there is none.
db_entry* db_next_entry(const account_db* db, const db_entry* entry);
db_entry* db_next_namesake(const account_db* db, const db_entry* entry);
// Whether the record of `entry` is, or may be, named `name`, told without
// parsing its line: a line not parsed yet is named by the text before its
// first ':' (the name its record would have); a record is compared by its
// name, or may be named so when its table gives records no name; a raw
// line is named nothing.
bool db_entry_may_be_named(const account_db* db, const db_entry* entry,
                           const char* name);
// `size` bytes aligned for pointers and longs in the arena of an open
// database (or one being opened, for its open hook), which the engine releases
// (after wiping them) when the database closes; null with ENOMEM.
void* db_allocate(account_db* db, size_t size);
// The status of the account file as the last open found it, before its
// bytes were read; null when no open read it (or it did not exist).
const struct stat* db_read_status(const account_db* db);

// Reading and in-memory edits.
// Reads the whole file. O_RDONLY needs no lock, O_RDWR needs the lock;
// with O_CREAT a missing file opens as an empty database. A symbolic link
// at the name is followed, as the tree resolves it, to the file that it
// leads to, which is then the one read and written back. Only a regular
// file is read: anything else is refused after the message that says so
// (EISDIR for a directory, EINVAL otherwise), without a byte read.
int db_open(account_db* db, int open_flags);
// Writes a modified, writable database back (db_prepare, db_verify and
// db_commit on it alone), then releases its entries;
// the database is closed whatever the result. A failed rename leaves the
// new file in place until the database is unlocked.
int db_close(account_db* db);
// The first record of that name in file order (the cursor moves to it),
// or null: ENOENT, or ENOMEM when a parse ran out of memory. Records handed out
// by the engine stay valid until their entry's record is replaced, the entry is
// removed or the database is closed; a caller changes them only through
// db_update (a binding may change one in place and db_mark_changed it, but
// never its name, which the index holds).
const void* db_locate(account_db* db, const char* name);
// The first entry holding a record of that name, or null: there is none,
// or a parse ran out of memory (ENOMEM; the database is then marked as a
// failed look-up is), which a caller must tell apart before it takes the
// name for absent. The cursor does not move. Its later namesakes follow
// through db_next_namesake, in file order.
db_entry* db_first_entry_named(account_db* db, const char* name);
// Replaces the record of the same name by a clone of `record`, or adds the
// clone before the first '+' or '-' line (at the end when there is none).
// A name that stands twice is refused with a message.
int db_update(account_db* db, const void* record);
// Adds a clone of `record` at the end.
int db_append(account_db* db, const void* record);
// Removes the record of that name; ENOENT when there is none, and a name
// that stands twice is refused with a message.
int db_remove(account_db* db, const char* name);
// Takes the entry out of the list and the name index and sets modified.
// The entry and its record stay readable until the database closes; the
// caller drops them with db_free_entry.
void db_unlink_entry(account_db* db, db_entry* entry);
// Drops an entry the caller took out of the list: its record's secrets
// are wiped; its memory goes with the arena.
void db_free_entry(account_db* db, db_entry* entry);
// Marks an entry whose record a binding changed in place (not its name):
// it is written through the binding's writer.
void db_mark_changed(account_db* db, db_entry* entry);
// Adds a changed entry holding a clone of `record` directly after `after`.
// The new entry, or null with ENOMEM and nothing changed.
db_entry* db_insert_after(account_db* db, db_entry* after, const void* record);
// Joins the lines of `parts` (entries after `head`, in list order) to the
// line of `head`, one newline between each, and takes the parts out of the
// list, so that an unchanged head is written back as all of those lines; a
// part whose backslash-newline ends the file is joined as it was read,
// without that backslash. The records are the binding's to merge; nothing
// is marked modified. 1, or 0 with ENOMEM and nothing changed.
int db_merge_lines(account_db* db, db_entry* head, db_entry* const* parts,
                   size_t count);
// The entry's record, its line parsed now if it was not yet; null for a
// raw line (EINVAL), or with ENOMEM when memory ran out (the database is
// then marked as a failed look-up is).
const void* db_entry_record(account_db* db, db_entry* entry);
// The cursor of db_next goes back before the first entry.
int db_rewind(account_db* db);
// The next record after the cursor, skipping raw lines; null at the end.
const void* db_next(account_db* db);
// db_next, passing over without parsing them the lines that do not hold
// `text`: a walk that looks for one name need not build the records that
// cannot mention it. A record returned may still not mention it.
const void* db_next_mentioning(account_db* db, const char* text);
// Points the database at `path` (at most 1023 characters are kept) and
// marks it rebased. Its directory is resolved as the system resolves the
// path. Always 1.
int db_set_name(account_db* db, const char* path);
// Points the database at `path` in a tree that someone else may control,
// and marks it rebased: the first `top_length` bytes of `path` name the
// tree's top, open on `top_fd` (a negative `top_fd` is the negated error
// that kept the top from being opened), and the rest, which begins with a
// '/', is resolved in the tree as the tree sees itself: absolute links and
// ".." from the top, which nothing leads above. 1, or 0 with ENAMETOOLONG
// when `path` has 1024 characters or more, or ENOMEM when the engine's
// state could not be allocated (nothing changed either way).
int db_set_name_in_tree(account_db* db, const char* path, size_t top_length,
                        int top_fd);
const char* db_name(account_db* db);
// The directory that holds the account file itself (that of its name, or
// of the file the links at its name lead to), as the open resolves it; the
// database keeps the descriptor. -1 with errno.
int db_file_directory(account_db* db);
// Whether an optional account file takes part in a run: whether its name
// resolves, as the lock and the open resolve it (links at the name
// followed), to an existing file. Its absence is certain when the name, or
// a directory on the way to it, does not exist, leads through a file or
// through too many links (ENOENT, ENOTDIR, ELOOP): a dangling link is left
// alone. Any other failure, such as a permission or I/O error, counts as
// present, so that the file is opened and the failure is reported instead
// of the file being skipped silently.
bool db_present(account_db* db);

// Reads one logical line of any length from `stream` into *buffer (grown
// with realloc; *capacity is its size): the bytes up to and including the
// newline, NUL bytes kept, then a NUL; *length is their number. With
// `continued`, lines are joined by the rule of the open (a backslash
// directly before a newline continues the line, the pair dropped; a
// backslash-newline at the end of the file drops its backslash as well),
// through the same line finder. A last line without a newline keeps every
// byte. 1 with a line, 0 at end of file, -1 with errno (ENOMEM, or the
// stream's error).
int db_read_line(FILE* stream, char** buffer, size_t* capacity, size_t* length,
                 bool continued);

// Committing several databases together, in two phases: every changed
// database is prepared first (nothing is renamed), and only when all of
// them are, each is committed (its new file renamed over the account
// file), so that a failure while preparing leaves every account file as it
// was.
//
// Prepares a database open for writing. A modified one: the open file
// must be as it was read (size, modification and change times), or
// another program wrote it while the lock was held and its change would be
// lost; then the backup "FILE-" and the new file "FILE+" are written,
// owned, synced and closed. An unchanged or read-only one has nothing to
// commit. Prepared, the database stays open for reading (its records can
// be looked up and walked, no longer changed) until it is closed or
// unlocked. 1, or 0 with errno (ESTALE, and changed_elsewhere set, when
// the file was changed); a failure closes the database and leaves no new
// file.
int db_prepare(account_db* db);
// Whether the account file (at its name, or where the links at its name
// led when it was opened) still is the file that was read, as it was read
// (device, inode, size, modification and change times; a symbolic link
// there is not followed), or, for a file that did not
// exist, still names nothing. Called just before the commit: whatever took
// the file's place (another program's new file, a link to a file
// elsewhere) must not be replaced, nor a change made in place since the
// prepare be lost. 1 for a database that is not prepared; 0 with errno,
// ESTALE and changed_elsewhere set when the name refers to another file,
// to a changed one or to none.
int db_verify(account_db* db);
// Renames the prepared new file onto the account file in the directory
// that holds it: at its name, or where the links at its name led when it
// was opened (those links stay as they are; none is followed anew), then
// syncs that directory, so that the rename is durable before the caller
// renames the next file: a rerun after a power cut relies on the order of
// the renames. 1 for a database that is not prepared; 0 with errno when
// the rename failed (the new file left in place) or the sync did (the
// rename stays, but may not survive a power cut).
int db_commit(account_db* db);
// The whole name of the file or directory on which the last prepare,
// verify or commit failed, with its error in *error; null when that
// failure has no known reason (or none failed).
const char* db_failure(const account_db* db, int* error);
// Whether the last prepare or verify failed because the file was changed
// since it was read, by a program that took no lock.
bool db_changed_elsewhere(const account_db* db);

// Locking.
// 1 when the database's lock is held afterwards, 0 when it was not taken.
// The first lock of a run takes the system password lock too; a rebased
// tree uses none and retries the lock file instead.
int db_lock(account_db* db);
// Releases the lock. Unlocking an open database drops its uncommitted
// changes, and unlocking a prepared one removes its new file. 1 when a
// lock was released, 0 when none was held.
int db_unlock(account_db* db);

#endif  // TARNIX_ACCOUNTDB_COMMONIO_H
