// What the removal of a home directory must leave alone: the system the
// command works on (its root, the prefix directory, the directories of the
// account files and of the login definitions) and the homes of the other
// accounts; and what the removal of a mail spool must leave alone, the
// account files and the login definitions.
#ifndef TARNIX_CMD_HOME_GUARD_H
#define TARNIX_CMD_HOME_GUARD_H

#include <pwd.h>
#include <stddef.h>
#include <sys/stat.h>

#include "accountdb/account_files.h"
#include "support/removetree.h"

// Whether removing the directory `home` would take the system the command
// works on with it: it is "/", or `top` (the prefix directory, or "/"), or
// it is or contains the directory of an account file or of the login
// definitions.
bool holds_system_files(const struct stat& home, const struct stat& top);

// The path of the directory open on fd as the kernel resolved it, spelled
// from the directory open on top_fd ("/" for the top itself), in a buffer
// of alloc_or_die; null when the kernel does not tell (no /proc) or the
// directory lies elsewhere.
char* path_from_top(int top_fd, int fd);

// The directories of the account files and of the login definitions, by
// device and inode, as the run resolves them, into `out`; their number. A
// directory that cannot be examined is left out: it holds nothing the removal
// could reach.
constexpr size_t kSystemDirectories = account_file_count + 1;
size_t system_directories(dir_identity (&out)[kSystemDirectories]);

// Whether `status` is one of the account files (as their open found them)
// or the login definitions, links at their names followed as the run
// resolves them; for is_system_directory, the directory that holds one of
// them. A file that cannot be examined is none.
bool is_system_file(const struct stat& status);
bool is_system_directory(const struct stat& status);

// Writes into `out`, which has room for strlen(path) + 2 bytes, the
// absolute path that `path` spells: repeated and trailing slashes and "."
// components dropped, each ".." taking away the component before it
// (nothing at the root). A path that does not begin with "/" is taken from
// the root. Links are not looked at. Returns the length written.
size_t normalise_path(const char* path, char* out);

// How another account's home stands to the user's.
enum home_sharing {
  kHomeOwnAlone,   // no other account's home is or lies in it
  kHomeSame,       // another account has the same home
  kHomeHolds,      // another account's home lies below it
  kHomeUnchecked,  // passwd could not be read through (no memory)
};

// Compares `home` (as passwd spells it) with the home of every other
// account of the passwd database held open for writing, on normalised
// paths, and sets *other to the first account that shares it. The user's
// own entry must be gone from the database already. Texts only: passwd may
// hold a great many accounts, and their homes may lie on an automounter
// that a look at each would wake.
home_sharing find_home_sharer(const char* home, const struct passwd** other);

#endif  // TARNIX_CMD_HOME_GUARD_H
