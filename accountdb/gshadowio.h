// The /etc/gshadow binding of the engine.
#ifndef TARNIX_ACCOUNTDB_GSHADOWIO_H
#define TARNIX_ACCOUNTDB_GSHADOWIO_H

#include <gshadow.h>
#include <stdio.h>

#include "accountdb/commonio.h"

extern account_db gshadow_db;

struct sgrp* copy_sgrp(const struct sgrp* record);
void free_sgrp(struct sgrp* record);
const char* sgrp_key(const struct sgrp* record);
// 0 when written; -1 for a null entry, a name or password holding ':' or a
// newline, an administrator or member holding ',', ':' or a newline, a last
// member ending in a backslash (the next reading would take it as a
// continuation), or a failing write.
int write_gshadow_entry(const struct sgrp* record, FILE* stream);

// True when FORCE_SHADOW is yes, else as db_present judges the file.
bool sgdb_present();

int sgdb_set_name(const char* path);
int sgdb_set_name_in_tree(const char* path, size_t top_length, int top_fd);
const char* sgdb_name();
int sgdb_lock();
int sgdb_open(int open_flags);
const struct sgrp* sgdb_locate(const char* name);
int sgdb_update(const struct sgrp* record);
int sgdb_remove(const char* name);
int sgdb_rewind();
const struct sgrp* sgdb_next();
// The next record whose line may mention `text` (see db_next_mentioning).
const struct sgrp* sgdb_next_mentioning(const char* text);
int sgdb_close();
int sgdb_prepare();
int sgdb_verify();
bool sgdb_changed_elsewhere();
const char* sgdb_failure(int* error);
int sgdb_commit();
int sgdb_unlock();

#endif  // TARNIX_ACCOUNTDB_GSHADOWIO_H
