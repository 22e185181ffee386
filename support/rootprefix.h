// The --root and --prefix pre-passes over the raw argument vector, and the
// passwd enumeration that honours the prefix.
#ifndef TARNIX_SUPPORT_ROOTPREFIX_H
#define TARNIX_SUPPORT_ROOTPREFIX_H

#include <pwd.h>

extern char* prefixed_passwd_file;
extern char* prefixed_login_defs_file;

// Returns only when no root option was given or the root was changed.
void apply_root_option(const char* short_opt, int argc, char** argv);
// The prefix (an element of argv) or "" when no prefix applies: none was
// given, or it names the root directory in any spelling. The prefix
// directory is opened here, once, and is the top of every path of the tree
// from then on.
const char* apply_prefix_option(const char* short_opt, int argc, char** argv);
// The descriptor of the prefix directory opened at start-up, or the
// negated error that kept it from being opened (-EBADF without a prefix),
// as open_in_root takes it. The descriptor stays open until the process
// ends; callers do not close it.
int prefix_top_fd();

// The passwd entries as they are on disk: those of the prefixed passwd
// file (none when it cannot be opened), else of the system's user
// database. pwlist_next gives null after the last entry; the entry it
// gives is the C library's static one, valid until the next call. Memory
// running out before the last entry ends the run with STATUS_NO_MEMORY.
void pwlist_begin();
struct passwd* pwlist_next();
void pwlist_end();

#endif  // TARNIX_SUPPORT_ROOTPREFIX_H
