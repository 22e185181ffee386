// The /etc/shadow binding of the engine, over the C library's shadow line
// functions.
#ifndef TARNIX_ACCOUNTDB_SPWDIO_H
#define TARNIX_ACCOUNTDB_SPWDIO_H

#include <shadow.h>
#include <stdio.h>

#include "accountdb/commonio.h"

extern account_db shadow_db;

struct spwd* copy_spwd(const struct spwd* record);
void free_spwd(struct spwd* record);
const char* spwd_key(const struct spwd* record);
int write_shadow_entry(const struct spwd* record, FILE* stream);

// True when FORCE_SHADOW is yes, else as db_present judges the file.
bool spdb_present();

int spdb_set_name(const char* path);
int spdb_set_name_in_tree(const char* path, size_t top_length, int top_fd);
const char* spdb_name();
int spdb_lock();
int spdb_open(int open_flags);
const struct spwd* spdb_locate(const char* name);
int spdb_update(const struct spwd* record);
int spdb_remove(const char* name);
int spdb_rewind();
const struct spwd* spdb_next();
int spdb_close();
int spdb_prepare();
int spdb_verify();
bool spdb_changed_elsewhere();
const char* spdb_failure(int* error);
int spdb_commit();
int spdb_unlock();

#endif  // TARNIX_ACCOUNTDB_SPWDIO_H
