// The /etc/shadow binding. Lines are parsed and formatted by the C
// library's shadow functions; this module adds the deep copy, the release
// that wipes the password text, and the field test before each write.
#include "accountdb/spwdio.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "accountdb/passwdio.h"
#include "support/logindefs.h"

namespace {

// The engine's copy: the record and its texts in the database's arena.
void* clone_spwd_record(const void* record, db_arena* arena) {
  const auto* from = static_cast<const struct spwd*>(record);
  auto* copy =
      static_cast<struct spwd*>(db_arena_alloc(arena, sizeof(struct spwd)));
  if (copy == nullptr) return nullptr;
  *copy = *from;
  if ((copy->sp_namp = db_arena_strdup(arena, from->sp_namp)) == nullptr ||
      (copy->sp_pwdp = db_arena_strdup(arena, from->sp_pwdp)) == nullptr) {
    return nullptr;
  }
  return copy;
}
void free_spwd_record(void* record) {
  wipe_text(static_cast<struct spwd*>(record)->sp_pwdp);
}
const char* spwd_record_name(const void* record) {
  return spwd_key(static_cast<const struct spwd*>(record));
}
// The C library's parse, through its reentrant form. sgetspent retries with
// a larger buffer for as long as the parse fails with errno ERANGE, and a
// refused line whose number field is too large leaves ERANGE behind, so
// that a line such as "ann::99999999999999999999::" makes it retry until
// memory runs out. A buffer that holds the line is all this parse needs;
// any failure means the line is not a shadow line, except that a buffer
// that cannot be had is reported as ENOMEM.
char* spwd_line_buffer = nullptr;
size_t spwd_line_size = 0;
struct spwd spwd_result;

void* parse_spwd_record(const char* line) {
  size_t needed = strlen(line) + 1;
  if (needed > spwd_line_size) {
    if (spwd_line_buffer != nullptr) {
      explicit_bzero(spwd_line_buffer, spwd_line_size);
    }
    free(spwd_line_buffer);
    spwd_line_size = 0;
    spwd_line_buffer = static_cast<char*>(malloc(needed));
    if (spwd_line_buffer == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
    spwd_line_size = needed;
  }
  struct spwd* parsed = nullptr;
  if (sgetspent_r(line, &spwd_result, spwd_line_buffer, spwd_line_size,
                  &parsed) != 0 ||
      parsed == nullptr) {
    errno = EINVAL;  // not a shadow line
    return nullptr;
  }
  return parsed;
}
int write_spwd_record(const void* record, FILE* stream) {
  return write_shadow_entry(static_cast<const struct spwd*>(record), stream);
}

constexpr record_ops shadow_ops = {
    .clone_record = clone_spwd_record,
    .free_record = free_spwd_record,
    .record_name = spwd_record_name,
    .parse_record = parse_spwd_record,
    .write_record = write_spwd_record,
    .continued_lines = false,
    .open_hook = nullptr,
    .close_hook = nullptr,
};

}  // namespace

account_db shadow_db = {
    .file_name = "/etc/shadow",
    .operations = &shadow_ops,
    .create_mode = 0400,
};

struct spwd* copy_spwd(const struct spwd* record) {
  auto* copy = static_cast<struct spwd*>(calloc(1, sizeof(struct spwd)));
  if (copy == nullptr) return nullptr;
  copy->sp_lstchg = record->sp_lstchg;
  copy->sp_min = record->sp_min;
  copy->sp_max = record->sp_max;
  copy->sp_warn = record->sp_warn;
  copy->sp_inact = record->sp_inact;
  copy->sp_expire = record->sp_expire;
  copy->sp_flag = record->sp_flag;
  if ((copy->sp_namp = strdup(record->sp_namp)) == nullptr ||
      (copy->sp_pwdp = strdup(record->sp_pwdp)) == nullptr) {
    int saved = errno;
    free_spwd(copy);
    errno = saved;
    return nullptr;
  }
  return copy;
}

void free_spwd(struct spwd* record) {
  free(record->sp_namp);
  wipe_and_free(record->sp_pwdp);
  free(record);
}

const char* spwd_key(const struct spwd* record) { return record->sp_namp; }

int write_shadow_entry(const struct spwd* record, FILE* stream) {
  if (record == nullptr) return -1;
  if (check_field(record->sp_namp, ":\n") == -1 ||
      check_field(record->sp_pwdp, ":\n") == -1) {
    return -1;
  }
  return putspent(record, stream) == -1 ? -1 : 0;
}

// FORCE_SHADOW makes the file take part even when it does not exist yet.
bool spdb_present() {
  if (defs_bool("FORCE_SHADOW")) return true;
  return db_present(&shadow_db);
}

// The shadow database, one engine operation each.
DB_DEFINE_FORWARDS(spdb_, &shadow_db, struct spwd)
