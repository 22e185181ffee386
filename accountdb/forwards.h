// The operations that each binding applies to its own descriptor under its
// own prefix (pwdb_open, spdb_remove, subuid_unlock, ...), each one engine
// operation, written out here once: a binding's header declares them with
// DB_DECLARE_FORWARDS and its source defines them with DB_DEFINE_FORWARDS,
// and the table of account_files.h holds a pointer to each of the common
// ones. A new engine operation that every binding offers is one line of a
// list below.
#ifndef TARNIX_ACCOUNTDB_FORWARDS_H
#define TARNIX_ACCOUNTDB_FORWARDS_H

#include <stddef.h>

#include "accountdb/commonio.h"

// The lists call X(PREFIX, result, operation, parameters, arguments) for each
// operation: PREFIX##operation takes the parameters and returns
// db_##operation applied to the arguments, the descriptor DB first.
//
// Every binding's operations.
#define DB_COMMON_OPERATIONS(X, PREFIX, DB)                  \
  X(PREFIX, int, set_name, (const char* path), (DB, path))   \
  X(PREFIX, int, set_name_in_tree,                           \
    (const char* path, size_t top_length, int top_fd),       \
    (DB, path, top_length, top_fd))                          \
  X(PREFIX, const char*, name, (), (DB))                     \
  X(PREFIX, int, lock, (), (DB))                             \
  X(PREFIX, int, open, (int open_flags), (DB, open_flags))   \
  X(PREFIX, int, close, (), (DB))                            \
  X(PREFIX, int, prepare, (), (DB))                          \
  X(PREFIX, int, verify, (), (DB))                           \
  X(PREFIX, bool, changed_elsewhere, (), (DB))               \
  X(PREFIX, const char*, failure, (int* error), (DB, error)) \
  X(PREFIX, int, commit, (), (DB))                           \
  X(PREFIX, int, unlock, (), (DB))

// The operations on records found by name, of the bindings whose files
// have a key (not the subordinate id files, whose ranges are reached
// through the range operations of subidio.h).
#define DB_RECORD_OPERATIONS(X, PREFIX, DB, RECORD)                \
  X(PREFIX, const RECORD*, locate, (const char* name), (DB, name)) \
  X(PREFIX, int, update, (const RECORD* record), (DB, record))     \
  X(PREFIX, int, remove, (const char* name), (DB, name))           \
  X(PREFIX, int, rewind, (), (DB))                                 \
  X(PREFIX, const RECORD*, next, (), (DB))

#define DB_DECLARE_FORWARD(PREFIX, RESULT, OPERATION, PARAMETERS, ARGUMENTS) \
  RESULT PREFIX##OPERATION PARAMETERS;
#define DB_DEFINE_FORWARD(PREFIX, RESULT, OPERATION, PARAMETERS, ARGUMENTS) \
  RESULT PREFIX##OPERATION PARAMETERS {                                     \
    return static_cast<RESULT>(db_##OPERATION ARGUMENTS);                   \
  }

// A binding with records found by name: DB_DECLARE_FORWARDS(pwdb_, struct
// passwd) in its header, DB_DEFINE_FORWARDS(pwdb_, &passwd_db, struct
// passwd) in its source.
#define DB_DECLARE_FORWARDS(PREFIX, RECORD)          \
  DB_COMMON_OPERATIONS(DB_DECLARE_FORWARD, PREFIX, ) \
  DB_RECORD_OPERATIONS(DB_DECLARE_FORWARD, PREFIX, , RECORD)
#define DB_DEFINE_FORWARDS(PREFIX, DB, RECORD)        \
  DB_COMMON_OPERATIONS(DB_DEFINE_FORWARD, PREFIX, DB) \
  DB_RECORD_OPERATIONS(DB_DEFINE_FORWARD, PREFIX, DB, RECORD)

// A binding without a key: the common operations alone.
#define DB_DECLARE_COMMON_FORWARDS(PREFIX) \
  DB_COMMON_OPERATIONS(DB_DECLARE_FORWARD, PREFIX, )
#define DB_DEFINE_COMMON_FORWARDS(PREFIX, DB) \
  DB_COMMON_OPERATIONS(DB_DEFINE_FORWARD, PREFIX, DB)

#endif  // TARNIX_ACCOUNTDB_FORWARDS_H
