// The login definitions reader: /etc/login.defs (or the file given to
// defs_set_file) is read once, on the first request for any item.
#ifndef TARNIX_SUPPORT_LOGINDEFS_H
#define TARNIX_SUPPORT_LOGINDEFS_H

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
const char* defs_str(const char* name);
bool defs_bool(const char* name);
unsigned int defs_uint(const char* name, unsigned int fallback);

// Internal steps, exposed for tests.
defs_item* defs_lookup(const char* name);
int defs_store(const char* name, const char* value);
void defs_read_file();

// Test support: forgets every value and returns to the unread state with
// the default path.
void defs_reset();

#endif  // TARNIX_SUPPORT_LOGINDEFS_H
