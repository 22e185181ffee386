// The /etc/gshadow binding. Lines are parsed and written by the gshadow
// codec; as in the group file, a backslash before the newline continues a
// line, and an unchanged continued line is written back as it was read.
#include "accountdb/gshadowio.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "accountdb/groupio.h"
#include "accountdb/gsent.h"
#include "accountdb/passwdio.h"
#include "support/logindefs.h"

namespace {

// The engine's copy: the record, both lists and every text in the
// database's arena.
void* clone_sgrp_record(const void* record, db_arena* arena) {
  // The source may be the record that sgetsgent reuses, whose texts and list arrays the next parse
  // overwrites or frees, so nothing in the copy may point back into it.
  const auto* from = static_cast<const struct sgrp*>(record);
  auto* copy =
      static_cast<struct sgrp*>(db_arena_alloc(arena, sizeof(struct sgrp)));
  if (copy == nullptr) return nullptr;
  // The first failure ends the chain, and nothing copied so far is released here because the arena
  // owns it. A null source list becomes an empty array, so a finished copy has two lists that can
  // be walked without a null test.
  if ((copy->sg_namp = db_arena_strdup(arena, from->sg_namp)) == nullptr ||
      (copy->sg_passwd = db_arena_strdup(arena, from->sg_passwd)) == nullptr ||
      (copy->sg_adm = copy_member_list_into(arena, from->sg_adm)) == nullptr ||
      (copy->sg_mem = copy_member_list_into(arena, from->sg_mem)) == nullptr) {
    return nullptr;
  }
  return copy;
}
void free_sgrp_record(void* record) {
  // Wiping is the whole release: the record and its texts lie in the arena, so passing them to
  // free() would corrupt the heap.
  wipe_text(static_cast<struct sgrp*>(record)->sg_passwd);
}
const char* sgrp_record_name(const void* record) {
  return sgrp_key(static_cast<const struct sgrp*>(record));
}
// The engine hands over the logical line, continuations joined.
void* parse_sgrp_record(const char* line) { return sgetsgent(line); }
int write_sgrp_record(const void* record, FILE* stream) {
  return write_gshadow_entry(static_cast<const struct sgrp*>(record), stream);
}

// With continued_lines set, a backslash at the end of a written line would swallow the entry after
// it, which is why write_gshadow_entry tests for one.
constexpr record_ops gshadow_ops = {
    .clone_record = clone_sgrp_record,
    .free_record = free_sgrp_record,
    .record_name = sgrp_record_name,
    .parse_record = parse_sgrp_record,
    .write_record = write_sgrp_record,
    .continued_lines = true,
    .open_hook = nullptr,
    .close_hook = nullptr,
};

}  // namespace

account_db gshadow_db = {
    .file_name = "/etc/gshadow",
    .operations = &gshadow_ops,
    .create_mode = 0400,
};

struct sgrp* copy_sgrp(const struct sgrp* record) {
  // Zeroed memory lets free_sgrp take a half-filled copy: texts and lists not reached yet are
  // null, which its release steps ignore.
  auto* copy = static_cast<struct sgrp*>(calloc(1, sizeof(struct sgrp)));
  if (copy == nullptr) return nullptr;
  if ((copy->sg_namp = strdup(record->sg_namp)) == nullptr ||
      (copy->sg_passwd = strdup(record->sg_passwd)) == nullptr ||
      !copy_member_list(record->sg_adm, &copy->sg_adm) ||
      !copy_member_list(record->sg_mem, &copy->sg_mem)) {
    // The releases may change errno, and the caller should still see why the copy failed.
    int saved = errno;
    free_sgrp(copy);
    errno = saved;
    return nullptr;
  }
  return copy;
}

// Takes only heap records built like those of copy_sgrp, and not null. The engine's arena copies
// and the shared record of sgetsgent must not come here.
void free_sgrp(struct sgrp* record) {
  free(record->sg_namp);
  wipe_and_free(record->sg_passwd);
  free_member_list(record->sg_adm);
  free_member_list(record->sg_mem);
  free(record);
}

const char* sgrp_key(const struct sgrp* record) { return record->sg_namp; }

int write_gshadow_entry(const struct sgrp* record, FILE* stream) {
  if (record == nullptr) return -1;
  // A result of 1, a text with unprintable characters, is let through. Only the member list is
  // tested for a final backslash because it ends the line: an administrator "ann\" is followed by
  // ':' or ',', while a last member "bob\" would put the backslash right before the newline.
  if (check_field(record->sg_namp, ":\n") == -1 ||
      check_field(record->sg_passwd, ":\n") == -1 ||
      check_member_list(record->sg_adm) == -1 ||
      check_member_list(record->sg_mem) == -1 ||
      list_ends_in_backslash(record->sg_mem)) {
    return -1;
  }
  return putsgent(record, stream) == -1 ? -1 : 0;
}

// FORCE_SHADOW makes the file take part even when it does not exist yet.
bool sgdb_present() {
  if (defs_bool("FORCE_SHADOW")) return true;
  return db_present(&gshadow_db);
}

// The gshadow database, one engine operation each.
DB_DEFINE_FORWARDS(sgdb_, &gshadow_db, struct sgrp)
const struct sgrp* sgdb_next_mentioning(const char* text) {
  return static_cast<const struct sgrp*>(db_next_mentioning(&gshadow_db, text));
}
