// The /etc/subuid and /etc/subgid bindings, one operation table for both,
// and the range operations: removing a span of ids from an owner's ranges
// or every range of an owner, and testing whether an owner's ranges cover a
// span.
//
// Range arithmetic is unsigned long throughout and wraps, as the files are
// read and written by other tools with the same convention.
#include "accountdb/subidio.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>

#include "support/getlong.h"

namespace {

char subid_line_buffer[1024];
subid_range subid_result;

// The engine's copy, in the database's arena.
void* clone_subid_record(const void* record, db_arena* arena) {
  const auto* from = static_cast<const subid_range*>(record);
  auto* copy =
      static_cast<subid_range*>(db_arena_alloc(arena, sizeof(subid_range)));
  if (copy == nullptr) return nullptr;
  *copy = *from;
  copy->owner = db_arena_strdup(arena, from->owner);
  return copy->owner == nullptr ? nullptr : copy;
}
// A range holds no secret.
void free_subid_record(void*) {}
void* parse_subid_record(const char* line) { return parse_subid_line(line); }
int write_subid_record(const void* record, FILE* stream) {
  return write_subid_entry(static_cast<const subid_range*>(record), stream);
}

// The files have no key: the engine's name operations are never used on
// them.
constexpr record_ops subid_ops = {
    .clone_record = clone_subid_record,
    .free_record = free_subid_record,
    .record_name = nullptr,
    .parse_record = parse_subid_record,
    .write_record = write_subid_record,
    .continued_lines = false,
    .open_hook = nullptr,
    .close_hook = nullptr,
};

// The range of an entry when its owner is `owner`, else null. Only the
// lines that may be the owner's are parsed. *failed is set when memory ran
// out.
subid_range* range_owned_by(account_db* db, db_entry* entry, const char* owner,
                            bool* failed) {
  if (!db_entry_may_be_named(db, entry, owner)) return nullptr;
  auto* range =
      static_cast<subid_range*>(const_cast<void*>(db_entry_record(db, entry)));
  if (range == nullptr && errno == ENOMEM) *failed = true;
  if (range == nullptr || strcmp(range->owner, owner) != 0) return nullptr;
  return range;
}

unsigned long last_id(const subid_range* range) {
  return range->start + range->count - 1;
}

// A range of count 0 holds no id. The wrapping arithmetic alone would make
// owner:0:0 hold every id.
bool range_holds(const subid_range* range, unsigned long id) {
  return range->count != 0 && range->start <= id && id <= last_id(range);
}

// Owners may be written as a user name or as a user id in decimal; on the
// system's own files both name the same user.
bool is_default_path(const account_db* db) {
  return strcmp(db->file_name, "/etc/subuid") == 0 ||
         strcmp(db->file_name, "/etc/subgid") == 0;
}

const subid_range* range_of_uid_at(account_db* db, uid_t uid,
                                   unsigned long id) {
  uid_owner uid_text = uid_owner_of(uid);
  db_rewind(db);
  while (const auto* range = static_cast<const subid_range*>(db_next(db))) {
    if (!range_holds(range, id)) continue;
    if (strcmp(range->owner, uid_text.text) == 0) return range;
    const struct passwd* user = getpwnam(range->owner);
    if (user != nullptr && user->pw_uid == uid) return range;
  }
  return nullptr;
}

}  // namespace

account_db subuid_db = {
    .file_name = "/etc/subuid",
    .operations = &subid_ops,
    .create_mode = 0644,
};

account_db subgid_db = {
    .file_name = "/etc/subgid",
    .operations = &subid_ops,
    .create_mode = 0644,
};

uid_owner uid_owner_of(uid_t uid) {
  uid_owner owner;
  snprintf(owner.text, sizeof owner.text, "%lu",
           static_cast<unsigned long>(uid));
  return owner;
}

subid_range* parse_subid_line(const char* line) {
  // Nothing here allocates: a refusal is never ENOMEM.
  errno = 0;
  size_t length = strlen(line);
  if (length > sizeof subid_line_buffer - 1) return nullptr;
  memcpy(subid_line_buffer, line, length + 1);

  // owner:start:count; anything after a third colon is ignored.
  char* fields[3];
  int count = 0;
  fields[count++] = subid_line_buffer;
  for (char* p = subid_line_buffer; *p != '\0'; ++p) {
    if (*p != ':') continue;
    *p = '\0';
    if (count == 3) break;
    fields[count++] = p + 1;
  }
  if (count < 3) return nullptr;
  for (char* field : fields) {
    if (field[0] == '\0') return nullptr;
  }
  subid_result.owner = fields[0];
  if (!text_to_ulong(fields[1], &subid_result.start) ||
      !text_to_ulong(fields[2], &subid_result.count)) {
    errno = EINVAL;
    return nullptr;
  }
  return &subid_result;
}

int write_subid_entry(const subid_range* range, FILE* stream) {
  return fprintf(stream, "%s:%lu:%lu\n", range->owner, range->start,
                 range->count) < 0
             ? -1
             : 0;
}

const subid_range* owner_range_at(account_db* db, const char* owner,
                                  unsigned long id) {
  db_rewind(db);
  while (const auto* range = static_cast<const subid_range*>(db_next(db))) {
    if (strcmp(range->owner, owner) == 0 && range_holds(range, id))
      return range;
  }
  if (!is_default_path(db)) return nullptr;
  const struct passwd* user = getpwnam(owner);
  if (user == nullptr) return nullptr;
  return range_of_uid_at(db, user->pw_uid, id);
}

bool owner_holds_span(account_db* db, const char* owner, unsigned long start,
                      unsigned long count) {
  unsigned long last = start + count - 1;
  const subid_range* range = owner_range_at(db, owner, start);
  // Each step moves to the id just after a range, so the chain ends.
  while (range != nullptr) {
    if (last_id(range) >= last) return true;
    range = owner_range_at(db, owner, range->start + range->count);
  }
  return false;
}

int drop_owner_ranges(account_db* db, const char* owner, unsigned long start,
                      unsigned long count) {
  unsigned long end = start + count;
  unsigned long last = end - 1;
  db_entry* next = nullptr;
  bool failed = false;
  for (db_entry* entry = db->first; entry != nullptr; entry = next) {
    next = db_next_entry(db, entry);
    subid_range* range = range_owned_by(db, entry, owner, &failed);
    if (failed) return 0;
    if (range == nullptr) continue;
    if (range->count == 0) {
      // An empty range goes when its place lies in the span. Cut by the
      // wrapping arithmetic, owner:0:0 would come back as a range of real
      // ids.
      if (start <= range->start && range->start <= last) {
        db_unlink_entry(db, entry);
        db_free_entry(db, entry);
      }
      continue;
    }
    unsigned long range_last = last_id(range);
    if (last < range->start || start > range_last) continue;

    if (start <= range->start) {
      if (last >= range_last) {
        db_unlink_entry(db, entry);
        db_free_entry(db, entry);
        continue;
      }
      range->start = end;
      range->count = range_last - end + 1;
    } else {
      if (last < range_last) {
        // The span lies inside the range: the upper part goes to a new
        // line at the end of the file.
        subid_range upper = {range->owner, end, range_last - end + 1};
        if (!db_append(db, &upper)) return 0;
        next = db_next_entry(db, entry);
      }
      range->count = start - range->start;
    }
    db_mark_changed(db, entry);
  }
  return 1;
}

int holds_owner(account_db* db, const char* owner) {
  bool failed = false;
  for (db_entry* entry = db->first; entry != nullptr;
       entry = db_next_entry(db, entry)) {
    if (range_owned_by(db, entry, owner, &failed) != nullptr) return 1;
    if (failed) return -1;
  }
  return 0;
}

int drop_every_owner_range(account_db* db, const char* owner) {
  db_entry* next = nullptr;
  bool failed = false;
  for (db_entry* entry = db->first; entry != nullptr; entry = next) {
    next = db_next_entry(db, entry);
    subid_range* range = range_owned_by(db, entry, owner, &failed);
    if (failed) return 0;
    if (range == nullptr) continue;
    db_unlink_entry(db, entry);
    db_free_entry(db, entry);
  }
  return 1;
}

// The subordinate user id database.
DB_DEFINE_COMMON_FORWARDS(subuid_, &subuid_db)
bool subuid_present() { return db_present(&subuid_db); }
bool subuid_span_owned(const char* owner, unsigned long start,
                       unsigned long count) {
  return count != 0 && owner_holds_span(&subuid_db, owner, start, count);
}
int subuid_drop_ranges(const char* owner, unsigned long start,
                       unsigned long count) {
  return count == 0 || drop_owner_ranges(&subuid_db, owner, start, count);
}
int subuid_drop_owner(const char* owner) {
  return drop_every_owner_range(&subuid_db, owner);
}
int subuid_holds_uid_owner(uid_t uid) {
  return holds_owner(&subuid_db, uid_owner_of(uid).text);
}
int subuid_drop_uid_owner(uid_t uid) {
  return drop_every_owner_range(&subuid_db, uid_owner_of(uid).text);
}

// The subordinate group id database.
DB_DEFINE_COMMON_FORWARDS(subgid_, &subgid_db)
bool subgid_present() { return db_present(&subgid_db); }
int subgid_drop_ranges(const char* owner, unsigned long start,
                       unsigned long count) {
  return count == 0 || drop_owner_ranges(&subgid_db, owner, start, count);
}
int subgid_drop_owner(const char* owner) {
  return drop_every_owner_range(&subgid_db, owner);
}
int subgid_holds_uid_owner(uid_t uid) {
  return holds_owner(&subgid_db, uid_owner_of(uid).text);
}
int subgid_drop_uid_owner(uid_t uid) {
  return drop_every_owner_range(&subgid_db, uid_owner_of(uid).text);
}
