// The entries of an open database: a store of chunks that never move
// (chunk k holds 1024 << k entries, so that the entry of a number is found
// with one shift, db_entry_numbered), the links of the list, which are
// entry numbers, and the mark of the first entry whose key text begins
// with '+' or '-', before which db_update places new records. An entry's
// chain in the name index is the index's (commonio_index.cpp); an entry
// leaves the list only through the index's take-out functions.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "accountdb/commonio_internal.h"

namespace engine {

db_entry* new_entry(account_db* db, void* record, uint32_t* number_out) {
  db_entry_store& store = db->state->entries;
  if (store.count == UINT32_MAX) {
    errno = ENOMEM;
    return nullptr;
  }
  uint32_t number = store.count + 1;
  unsigned k = entry_chunk(number);
  db_entry*& chunk = store.chunks[k];
  if (chunk == nullptr) {
    chunk = static_cast<db_entry*>(
        malloc(sizeof(db_entry) << (k + kEntryChunkShift)));
    if (chunk == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  store.count = number;
  db_entry* entry = db_entry_numbered(db, number);
  memset(entry, 0, sizeof *entry);
  entry->eptr = record;
  *number_out = number;
  return entry;
}

void release_entries(account_db* db) {
  for (db_entry*& chunk : db->state->entries.chunks) {
    free(chunk);
    chunk = nullptr;
  }
  db->state->entries.count = 0;
}

void insert_before(account_db* db, db_entry* before, db_entry* entry,
                   uint32_t number) {
  entry->next_number = entry_number(db, before);
  entry->previous_number = before->previous_number;
  db_entry* previous = db_previous_entry(db, before);
  if (previous != nullptr) {
    previous->next_number = number;
  } else {
    db->first = entry;
  }
  before->previous_number = number;
}

void insert_after(account_db* db, db_entry* after, db_entry* entry,
                  uint32_t number) {
  entry->previous_number = entry_number(db, after);
  entry->next_number = after->next_number;
  db_entry* next = engine::next_entry(db, after);
  if (next != nullptr) {
    next->previous_number = number;
  } else {
    db->last = entry;
  }
  after->next_number = number;
}

void unlink_from_list(account_db* db, db_entry* entry) {
  db_entry* previous = db_previous_entry(db, entry);
  db_entry* next = engine::next_entry(db, entry);
  if (db->position == entry) db->position = next;
  if (db->state->plus_minus == entry) db->state->plus_minus_known = false;
  if (previous != nullptr) {
    previous->next_number = entry->next_number;
  } else {
    db->first = next;
  }
  if (next != nullptr) {
    next->previous_number = entry->previous_number;
  } else {
    db->last = previous;
  }
  entry->previous_number = 0;
  entry->next_number = 0;
}

bool plus_minus_key(const account_db* db, const db_entry* entry) {
  if (entry->eptr != nullptr) {
    if (db->operations->record_name == nullptr) return false;
    const char* key = record_key(db, entry);
    return key[0] == '+' || key[0] == '-';
  }
  return entry->line != nullptr && entry->line_length > 0 &&
         (entry->line[0] == '+' || entry->line[0] == '-');
}

db_entry* first_plus_minus(account_db* db) {
  if (!db->state->plus_minus_known) {
    db->state->plus_minus = nullptr;
    for (db_entry* e = db->first; e != nullptr; e = engine::next_entry(db, e)) {
      if (plus_minus_key(db, e)) {
        db->state->plus_minus = e;
        break;
      }
    }
    db->state->plus_minus_known = true;
  }
  return db->state->plus_minus;
}

void note_new_entry(account_db* db, db_entry* entry, bool before_mark) {
  if (!db->state->plus_minus_known || !plus_minus_key(db, entry)) return;
  if (before_mark || db->state->plus_minus == nullptr)
    db->state->plus_minus = entry;
}

}  // namespace engine

db_entry* db_next_entry(const account_db* db, const db_entry* entry) {
  return engine::next_entry(db, entry);
}

db_entry* db_next_namesake(const account_db* db, const db_entry* entry) {
  return engine::next_namesake(db, entry);
}
