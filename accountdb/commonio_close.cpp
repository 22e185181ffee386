// Closing a database without writing it back: what an open database
// holds is released at once (the records with the arena, the entries, the
// file's bytes, the index), its stream is closed, and the new file of a
// database prepared but not committed is removed. The open's failures, the
// close, the write-back's failures and the lock's release all end here,
// below each of them.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "accountdb/commonio_internal.h"

// Records and lines hold password texts, so their bytes are overwritten
// before they are released.
void db_free_entries(account_db* db) {
  db->first = nullptr;
  db->last = nullptr;
  db->position = nullptr;
  db->state->plus_minus = nullptr;
  db->state->plus_minus_known = false;
  db_arena_release(&db->state->arena);
  engine::release_entries(db);
  engine::index_release(db);
  if (db->state->buffer != nullptr) {
    explicit_bzero(db->state->buffer, db->state->buffer_length);
    free(db->state->buffer);
  }
  db->state->buffer = nullptr;
  db->state->buffer_length = 0;
}

namespace engine {

void close_open_database(account_db* db) {
  if (db->stream != nullptr) {
    fclose(db->stream);
    db->stream = nullptr;
  }
  db_free_entries(db);
  db->opened = 0;
}

void discard_prepared(account_db* db) {
  db->state->prepared = false;
  // A prepared database has its directory open.
  char new_buffer[kDerivedNameSize];
  const char* new_name =
      file_derived_name(db, "+", new_buffer, sizeof new_buffer);
  if (new_name != nullptr) unlinkat(file_directory(db), new_name, 0);
}

}  // namespace engine
