#include "accountdb/account_files.h"

#include "accountdb/groupio.h"
#include "accountdb/gshadowio.h"
#include "accountdb/passwdio.h"
#include "accountdb/spwdio.h"
#include "accountdb/subidio.h"

// ".lock = pwdb_lock," and so on for each common operation.
#define DB_OPERATION_ENTRY(PREFIX, RESULT, OPERATION, PARAMETERS, ARGUMENTS) \
  .OPERATION = PREFIX##OPERATION,

const account_file_binding account_file_bindings[account_file_count] = {
    {.db = &passwd_db, DB_COMMON_OPERATIONS(DB_OPERATION_ENTRY, pwdb_, )},
    {.db = &shadow_db, DB_COMMON_OPERATIONS(DB_OPERATION_ENTRY, spdb_, )},
    {.db = &group_db, DB_COMMON_OPERATIONS(DB_OPERATION_ENTRY, grdb_, )},
    {.db = &gshadow_db, DB_COMMON_OPERATIONS(DB_OPERATION_ENTRY, sgdb_, )},
    {.db = &subuid_db, DB_COMMON_OPERATIONS(DB_OPERATION_ENTRY, subuid_, )},
    {.db = &subgid_db, DB_COMMON_OPERATIONS(DB_OPERATION_ENTRY, subgid_, )},
};
