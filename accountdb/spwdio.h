// The /etc/shadow binding of the engine, over the C library's shadow line
// functions.
#ifndef TARNIX_ACCOUNTDB_SPWDIO_H
#define TARNIX_ACCOUNTDB_SPWDIO_H

#include <shadow.h>
#include <stdio.h>

#include "accountdb/commonio.h"
#include "accountdb/forwards.h"

extern account_db shadow_db;

struct spwd* copy_spwd(const struct spwd* record);
void free_spwd(struct spwd* record);
const char* spwd_key(const struct spwd* record);
int write_shadow_entry(const struct spwd* record, FILE* stream);

// True when FORCE_SHADOW is yes, else as db_present judges the file.
bool spdb_present();

// spdb_set_name, spdb_name, spdb_lock, spdb_open, spdb_locate, ...: each
// applies one engine operation to shadow_db.
DB_DECLARE_FORWARDS(spdb_, struct spwd)

#endif  // TARNIX_ACCOUNTDB_SPWDIO_H
