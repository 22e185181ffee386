// The login definitions reader: /etc/login.defs (or the file given to
// defs_set_file) is read once, on the first request for any item.
#ifndef TARNIX_SUPPORT_LOGINDEFS_H
#define TARNIX_SUPPORT_LOGINDEFS_H

#include <stddef.h>

struct defs_item {
  const char* name;
  char* value;  // owned by the table; null when the file did not set it
};

// The item tables, each ended by an entry with a null name: the items
// whose values are kept, and the items accepted without keeping them.
extern defs_item defs_items[];
extern defs_item defs_ignored_items[];

// Has an effect only before the first request. The text is not copied.
void defs_set_file(const char* path);
// The same for a file in a tree that someone else may control: the first
// `top_length` bytes of `path` name the tree's top, open on `top_fd`, and
// the rest is resolved in the tree with the top as its root
// (open_in_root).
void defs_set_file_in_tree(const char* path, size_t top_length, int top_fd);
// The path of the definitions file in force.
const char* defs_file();
// The directory that holds the definitions file's name, opened as the file
// is resolved (O_PATH); the caller closes it. -1 with errno.
int defs_open_directory();
// False once a value of the file could not be kept for lack of memory
// (after the message): the settings read are then not those of the file.
bool defs_complete();
// The value as the file set it, or null.
const char* defs_str(const char* name);
// True only for the value "yes", in any case.
bool defs_bool(const char* name);
// The value when it is a number from 0 to 2147483647; else `fallback`,
// after a message when the file set something else.
unsigned int defs_uint(const char* name, unsigned int fallback);

// Internal steps, exposed for tests.
// The kept item of that name; null for an ignored item and, after a
// message on standard error and in the system log, for an unknown one.
defs_item* defs_lookup(const char* name);
// Keeps a copy of the value: 0, or -1 for an item that is not kept or
// when memory runs out (with a message).
int defs_store(const char* name, const char* value);
// A missing file (or a name that leads nowhere: ENOENT, ENOTDIR, ELOOP)
// sets nothing; one that cannot be opened or read, or is no regular file,
// is logged and ends the process with STATUS_FAILURE.
void defs_read_file();

// Test support: forgets every value and returns to the unread state with
// the default path.
void defs_reset();

#endif  // TARNIX_SUPPORT_LOGINDEFS_H
