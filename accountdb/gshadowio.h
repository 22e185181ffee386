// The /etc/gshadow binding of the engine.
#ifndef TARNIX_ACCOUNTDB_GSHADOWIO_H
#define TARNIX_ACCOUNTDB_GSHADOWIO_H

#include <gshadow.h>
#include <stdio.h>

#include "accountdb/commonio.h"
#include "accountdb/forwards.h"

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

// sgdb_set_name, sgdb_name, sgdb_lock, sgdb_open, sgdb_locate, ...: each
// applies one engine operation to gshadow_db.
DB_DECLARE_FORWARDS(sgdb_, struct sgrp)
// The next record whose line may mention `text` (see db_next_mentioning).
const struct sgrp* sgdb_next_mentioning(const char* text);

#endif  // TARNIX_ACCOUNTDB_GSHADOWIO_H
