// The six account files, listed once: each binding's descriptor and its
// common operations (those of forwards.h), in the order in which the
// command locks the files.
#ifndef TARNIX_ACCOUNTDB_ACCOUNT_FILES_H
#define TARNIX_ACCOUNTDB_ACCOUNT_FILES_H

#include <stddef.h>

#include <type_traits>

#include "accountdb/commonio.h"
#include "accountdb/forwards.h"

// Positions in account_file_bindings.
enum account_file_index : size_t {
  passwd_file,
  shadow_file,
  group_file,
  gshadow_file,
  subuid_file,
  subgid_file,
  account_file_count,
};

// The member `OPERATION` of account_file_binding: a pointer to a function
// of that result and those parameters.
#define DB_OPERATION_POINTER(PREFIX, RESULT, OPERATION, PARAMETERS, ARGUMENTS) \
  std::add_pointer_t<RESULT PARAMETERS> OPERATION;

// One account file's binding: `db` is its descriptor, and each operation
// pointer is the binding's prefixed operation (.lock is pwdb_lock for
// /etc/passwd, and so on).
struct account_file_binding {
  account_db* db;
  DB_COMMON_OPERATIONS(DB_OPERATION_POINTER, , )
};

extern const account_file_binding account_file_bindings[account_file_count];

#endif  // TARNIX_ACCOUNTDB_ACCOUNT_FILES_H
