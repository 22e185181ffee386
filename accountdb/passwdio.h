// The /etc/passwd binding of the engine, and the field helpers that every
// binding's writer and the group parser share.
#ifndef TARNIX_ACCOUNTDB_PASSWDIO_H
#define TARNIX_ACCOUNTDB_PASSWDIO_H

#include <pwd.h>
#include <stdio.h>

#include "accountdb/commonio.h"
#include "accountdb/forwards.h"

extern account_db passwd_db;

// -1 when `text` is null or holds a character of `forbidden`; 1 when it
// holds a character that is not printable; 0 otherwise. Writers refuse a
// field only on -1.
int check_field(const char* text, const char* forbidden);

// Decimal id fields: 1 and *out set when the text is a whole number from 0
// to 4294967295, 0 otherwise (*out untouched).
int parse_uid_field(const char* text, uid_t* out);
int parse_gid_field(const char* text, gid_t* out);

// Overwrites a password text with zero bytes; null is ignored. Every
// binding releases its password texts this way: the engine's copies with
// wipe_text (their memory goes with the database's arena), the others with
// wipe_and_free.
void wipe_text(char* text);
void wipe_and_free(char* text);

// Static record pointing into the parser's buffer, valid until the next
// call, or null: with errno ENOMEM when the buffer could not grow to hold
// the line, with any other value when it is no passwd line. A line of any
// length is parsed.
struct passwd* parse_passwd_line(const char* line);
struct passwd* copy_passwd(const struct passwd* record);
// Wipes the password text before releasing it.
void free_passwd(struct passwd* record);
const char* passwd_key(const struct passwd* record);
// 0 when written, -1 when refused or when writing failed.
int write_passwd_entry(const struct passwd* record, FILE* stream);

// pwdb_set_name, pwdb_name, pwdb_lock, pwdb_open, pwdb_locate, pwdb_update,
// pwdb_remove, pwdb_rewind, pwdb_next, pwdb_close, pwdb_unlock, ...: each
// applies one engine operation to passwd_db.
DB_DECLARE_FORWARDS(pwdb_, struct passwd)

#endif  // TARNIX_ACCOUNTDB_PASSWDIO_H
