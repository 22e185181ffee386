// The name index of an open database (see db_name_index in
// commonio_internal.h): the chains of the entries of each name, in file
// order, which the look-ups by name walk. Lines not parsed yet are in it
// under the text before their first ':' (line_key), the name their record
// would have; the first-look parse takes a line found raw out of it.
//
// An entry leaves the list and its chain only through take_out or
// take_out_at, here, so that the cursor, the '+'/'-' mark and the chains
// stay true whatever takes entries out (a removal, a merge of lines, the
// rollback of an addition that ran out of memory).
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "accountdb/commonio_internal.h"

using engine::entry_key;
using engine::hash_name;

namespace {

// The slot where the probe for a hash starts (the hash's share of the
// table, by its high bits), and the tag it is known by (its low bits).
size_t home_slot(const db_name_index* index, size_t hash) {
  return static_cast<size_t>(
      (static_cast<unsigned __int128>(hash) * index->capacity) >> 64);
}
uint32_t hash_tag(size_t hash) { return static_cast<uint32_t>(hash) | 1; }
size_t next_slot(const db_name_index* index, size_t i) {
  return i + 1 == index->capacity ? 0 : i + 1;
}

bool slot_holds(const account_db* db, const db_name_index::slot* slot,
                uint32_t tag, std::string_view name) {
  return slot->tag == tag && slot->first != 0 &&
         entry_key(db, db_entry_numbered(db, slot->first)) == name;
}

// The slot of a chain's name in a table being filled, where it is not yet.
db_name_index::slot* free_slot(db_name_index* index, size_t hash) {
  size_t i = home_slot(index, hash);
  while (index->slots[i].tag != 0) i = next_slot(index, i);
  return &index->slots[i];
}

// Gives the table room for at least `names` names at three quarters full;
// a larger table is filled again from the chains of the old one. 0 with
// ENOMEM.
int index_reserve(account_db* db, size_t names) {
  db_name_index* index = db->state->index;
  if (index->slots != nullptr && names <= index->capacity / 4 * 3) return 1;
  size_t capacity = names / 3 * 4 + 64;
  auto* slots = static_cast<db_name_index::slot*>(
      calloc(capacity, sizeof(db_name_index::slot)));
  if (slots == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  db_name_index::slot* old = index->slots;
  size_t old_capacity = index->capacity;
  index->slots = slots;
  index->capacity = capacity;
  index->used = 0;
  for (size_t i = 0; i < old_capacity; ++i) {
    if (old[i].first == 0) continue;  // vacant slots stay behind
    size_t hash = hash_name(entry_key(db, db_entry_numbered(db, old[i].first)));
    *free_slot(index, hash) = db_name_index::slot{old[i].first, hash_tag(hash)};
    ++index->used;
  }
  free(old);
  return 1;
}

// Makes the index of a database that has names, sized for `names`. 0 with
// ENOMEM.
int index_create(account_db* db, size_t names) {
  if (db->state->index != nullptr) return index_reserve(db, names);
  db->state->index =
      static_cast<db_name_index*>(calloc(1, sizeof(db_name_index)));
  if (db->state->index == nullptr || !index_reserve(db, names)) {
    engine::index_release(db);
    errno = ENOMEM;
    return 0;
  }
  return 1;
}

// The slot of `name`, made (empty) when there is none. Null with ENOMEM.
db_name_index::slot* index_slot(account_db* db, std::string_view name) {
  if (db->state->index == nullptr && !index_create(db, 0)) return nullptr;
  if (!index_reserve(db, db->state->index->used + 1)) return nullptr;
  db_name_index* index = db->state->index;
  size_t hash = hash_name(name);
  uint32_t tag = hash_tag(hash);
  db_name_index::slot* vacant = nullptr;
  size_t i = home_slot(index, hash);
  for (;; i = next_slot(index, i)) {
    db_name_index::slot* slot = &index->slots[i];
    if (slot->tag == 0) break;
    if (slot_holds(db, slot, tag, name)) return slot;
    if (slot->first == 0 && vacant == nullptr) vacant = slot;
  }
  db_name_index::slot* slot = vacant;
  if (slot == nullptr) {
    slot = &index->slots[i];
    ++index->used;
  }
  slot->tag = tag;
  slot->first = 0;
  return slot;
}

// The link of the entry's chain that holds its number: the slot's first,
// or the namesake link of the entry before it. Null when the entry is in
// no chain.
uint32_t* chain_link(const account_db* db, const db_entry* entry) {
  if (!engine::indexed(db, entry)) return nullptr;
  db_name_index::slot* slot =
      engine::index_find(db, engine::entry_key(db, entry));
  if (slot == nullptr) return nullptr;
  for (uint32_t* link = &slot->first; *link != 0;) {
    db_entry* e = db_entry_numbered(db, *link);
    if (e == entry) return link;
    link = &e->namesake_number;
  }
  return nullptr;
}

// Takes the entry out of its chain at `link`, which holds its number.
void unchain(db_entry* entry, uint32_t* link) {
  *link = entry->namesake_number;
  entry->namesake_number = 0;
}

}  // namespace

namespace engine {

void index_release(account_db* db) {
  if (db->state->index == nullptr) return;
  free(db->state->index->slots);
  free(db->state->index);
  db->state->index = nullptr;
}

db_name_index::slot* index_find(const account_db* db, std::string_view name) {
  db_name_index* index = db->state->index;
  if (index == nullptr) return nullptr;
  size_t hash = hash_name(name);
  uint32_t tag = hash_tag(hash);
  for (size_t i = home_slot(index, hash);; i = next_slot(index, i)) {
    db_name_index::slot* slot = &index->slots[i];
    if (slot->tag == 0) return nullptr;
    if (slot_holds(db, slot, tag, name)) return slot;
  }
}

// Each entry goes in as the last of its name's chain. The hashes were
// computed as the lines were read; each slot is fetched into
// the cache a few entries before it is needed. A name seen for the first
// time takes a free slot, whose tag tells it from other names nearly
// always without a look at the entries; a name that stands again joins its
// chain after the chain's last entry, which a side table keeps for the
// names that stand more than once. 0 with ENOMEM.
int index_read_entries(account_db* db, const size_t* hashes, size_t count) {
  if (db->operations->record_name == nullptr || count == 0) return 1;
  if (!index_create(db, count)) return 0;
  constexpr size_t kAhead = 16;
  db_name_index* index = db->state->index;
  uint32_t* tails = nullptr;
  size_t i = 0;
  uint32_t number = 0;
  for (db_entry* e = db->first; e != nullptr; e = engine::next_entry(db, e)) {
    ++number;
    if (!indexed(db, e)) continue;
    if (i + kAhead < count) {
      __builtin_prefetch(&index->slots[home_slot(index, hashes[i + kAhead])],
                         1);
    }
    size_t hash = hashes[i++];
    uint32_t tag = hash_tag(hash);
    size_t k = home_slot(index, hash);
    for (; index->slots[k].tag != 0; k = next_slot(index, k)) {
      const db_name_index::slot& slot = index->slots[k];
      if (slot.tag == tag && entry_key(db, db_entry_numbered(db, slot.first)) ==
                                 entry_key(db, e)) {
        break;
      }
    }
    db_name_index::slot* slot = &index->slots[k];
    if (slot->tag == 0) {
      *slot = db_name_index::slot{number, tag};
      ++index->used;
      continue;
    }
    if (tails == nullptr) {
      tails = static_cast<uint32_t*>(calloc(index->capacity, sizeof *tails));
      if (tails == nullptr) {
        errno = ENOMEM;
        return 0;
      }
    }
    uint32_t last = tails[k] != 0 ? tails[k] : slot->first;
    db_entry_numbered(db, last)->namesake_number = number;
    tails[k] = number;
  }
  free(tails);
  return 1;
}

int index_append(account_db* db, db_entry* entry, uint32_t number) {
  entry->namesake_number = 0;
  if (!indexed(db, entry)) return 1;
  db_name_index::slot* slot = index_slot(db, entry_key(db, entry));
  if (slot == nullptr) return 0;
  uint32_t* link = &slot->first;
  while (*link != 0) link = &db_entry_numbered(db, *link)->namesake_number;
  *link = number;
  return 1;
}

int index_insert(account_db* db, db_entry* entry, uint32_t number) {
  entry->namesake_number = 0;
  if (!indexed(db, entry)) return 1;
  std::string_view name = entry_key(db, entry);
  db_name_index::slot* slot = index_slot(db, name);
  if (slot == nullptr) return 0;
  // The nearest earlier entry of the same name; the new one follows it.
  db_entry* before = nullptr;
  for (db_entry* e = db_previous_entry(db, entry);
       e != nullptr && slot->first != 0; e = db_previous_entry(db, e)) {
    if (indexed(db, e) && entry_key(db, e) == name) {
      before = e;
      break;
    }
  }
  if (before == nullptr) {
    entry->namesake_number = slot->first;
    slot->first = number;
  } else {
    entry->namesake_number = before->namesake_number;
    before->namesake_number = number;
  }
  return 1;
}

void index_remove(account_db* db, db_entry* entry) {
  uint32_t* link = chain_link(db, entry);
  if (link != nullptr) unchain(entry, link);
}

void take_out_at(account_db* db, db_entry* entry, uint32_t* link) {
  if (link != nullptr) unchain(entry, link);
  unlink_from_list(db, entry);
}

void take_out(account_db* db, db_entry* entry) {
  take_out_at(db, entry, chain_link(db, entry));
}

}  // namespace engine

bool db_entry_may_be_named(const account_db* db, const db_entry* entry,
                           const char* name) {
  if (entry->unparsed) return engine::line_key(entry) == name;
  if (entry->eptr == nullptr) return false;
  if (db->operations->record_name == nullptr) return true;
  return strcmp(engine::record_key(db, entry), name) == 0;
}
