// The /etc/group binding: line parser, backslash-continued line reader,
// plain line writer, record copy and release, writer, and the hooks that
// merge a group stored on several lines when the file is read and split a
// changed group with too many members when it is written.
#include "accountdb/groupio.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "accountdb/passwdio.h"
#include "support/logindefs.h"
#include "support/report.h"

namespace {

// Parser state, reused by every call. The buffers only grow, so that a
// file is parsed with few allocations.
char* group_line_buffer = nullptr;
size_t group_line_size = 0;
char** group_members = nullptr;
size_t group_member_capacity = 0;
struct group group_result;

// The logical line of join_continued_line, reused by every call.
char* joined_line_buffer = nullptr;
size_t joined_line_size = 0;

size_t count_members(char* const* list) {
  size_t n = 0;
  if (list != nullptr) {
    while (list[n] != nullptr) ++n;
  }
  return n;
}

// Releases a record's own texts and arrays but not its member texts, which
// the caller has handed on or released already.
void free_group_shell(struct group* record) {
  free(record->gr_name);
  wipe_and_free(record->gr_passwd);
  free(record->gr_mem);
  free(record);
}

void* clone_group_record(const void* record) {
  return copy_group(static_cast<const struct group*>(record));
}
void free_group_record(void* record) {
  free_group(static_cast<struct group*>(record));
}
const char* group_record_name(const void* record) {
  return group_key(static_cast<const struct group*>(record));
}
// The engine's line keeps its continuations; the record is parsed from the
// logical line.
void* parse_group_record(const char* line) {
  const char* joined = join_continued_line(line);
  return joined == nullptr ? nullptr : parse_group_line(joined);
}
int write_group_record(const void* record, FILE* stream) {
  return write_group_entry(static_cast<const struct group*>(record), stream);
}

constexpr record_ops group_ops = {
    .clone_record = clone_group_record,
    .free_record = free_group_record,
    .record_name = group_record_name,
    .parse_record = parse_group_record,
    .write_record = write_group_record,
    .read_line = read_continued_line,
    .write_line = write_text,
    .open_hook = group_open_hook,
    .close_hook = group_split_hook,
};

// ---------------------------------------------------------------------------
// Merging on read.
//
// With MAX_MEMBERS_PER_GROUP set, every later entry whose group has the same
// name, password and gid as an earlier one is merged into the earliest: its
// line is appended to the earliest entry's line (so that an unchanged group
// is written back as all of its lines, one after the other), its new members
// are appended to the member list, and the entry leaves the list.
//
// The merges into one group happen in file order and merges into different
// groups are independent, so each group is merged in one step from an index
// of the groups seen so far. That keeps a large file linear instead of
// comparing every pair of entries.

struct group_identity {
  std::string_view name;
  std::string_view password;
  gid_t gid;
  bool operator==(const group_identity&) const = default;
};

struct group_identity_hash {
  size_t operator()(const group_identity& id) const {
    size_t h = std::hash<std::string_view>()(id.name);
    h = h * 31 + std::hash<std::string_view>()(id.password);
    return h * 31 + id.gid;
  }
};

// One group that is stored on several lines: its first entry and the
// entries to merge into it, in file order.
struct merge_set {
  db_entry* head;
  std::vector<db_entry*> parts;
};

// Takes a merged entry out of the list and releases it. Its placed member
// texts now belong to the merged list; `dropped` are the ones that were
// not placed because the list held them already.
void release_merged_entry(db_entry* gr2, char* const* dropped_begin,
                          char* const* dropped_end) {
  TARNIX_ASSERT(NULL != gr2->prev);
  gr2->prev->next = gr2->next;
  if (gr2->next != nullptr) {
    gr2->next->prev = gr2->prev;
  } else {
    group_db.last = gr2->prev;
  }
  for (char* const* p = dropped_begin; p != dropped_end; ++p) free(*p);
  free_group_shell(static_cast<struct group*>(gr2->eptr));
  free(gr2->line);
  free(gr2);
}

// Merges every part of `set` into its head. Either the whole set is merged
// or, when memory runs out, nothing of it changes (0, ENOMEM).
int merge_group_set(const merge_set& set) {
  auto* head_record = static_cast<struct group*>(set.head->eptr);

  // The merged member list: the head's members in their order, then each
  // member of the parts, in file order, that is not on the list yet.
  std::vector<char*> merged;
  std::unordered_set<std::string_view> placed;
  std::vector<char*> dropped;
  std::vector<size_t> dropped_end;  // per part, an end index into dropped
  for (char** m = head_record->gr_mem; m != nullptr && *m != nullptr; ++m) {
    merged.push_back(*m);
    placed.insert(*m);
  }
  size_t line_length = strlen(set.head->line);
  for (db_entry* part : set.parts) {
    auto* record = static_cast<struct group*>(part->eptr);
    for (char** m = record->gr_mem; m != nullptr && *m != nullptr; ++m) {
      if (placed.insert(*m).second) {
        merged.push_back(*m);
      } else {
        dropped.push_back(*m);
      }
    }
    dropped_end.push_back(dropped.size());
    line_length += 1 + strlen(part->line);
  }

  auto* joined = static_cast<char*>(malloc(line_length + 1));
  if (joined == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  auto* members = static_cast<char**>(calloc(merged.size() + 1, sizeof(char*)));
  if (members == nullptr) {
    free(joined);
    errno = ENOMEM;
    return 0;
  }

  char* out = stpcpy(joined, set.head->line);
  for (db_entry* part : set.parts) {
    *out++ = '\n';
    out = stpcpy(out, part->line);
  }
  for (size_t i = 0; i < merged.size(); ++i) members[i] = merged[i];

  free(set.head->line);
  set.head->line = joined;
  free(head_record->gr_mem);
  head_record->gr_mem = members;
  size_t begin = 0;
  for (size_t i = 0; i < set.parts.size(); ++i) {
    release_merged_entry(set.parts[i], dropped.data() + begin,
                         dropped.data() + dropped_end[i]);
    begin = dropped_end[i];
  }
  return 1;
}

int merge_group_lines() {
  std::vector<merge_set> sets;
  std::unordered_map<group_identity, size_t, group_identity_hash> index;
  for (db_entry* entry = group_db.first; entry != nullptr;
       entry = entry->next) {
    if (entry->eptr == nullptr) continue;
    auto* record = static_cast<const struct group*>(entry->eptr);
    group_identity id{record->gr_name, record->gr_passwd, record->gr_gid};
    auto [slot, inserted] = index.try_emplace(id, sets.size());
    if (inserted) {
      sets.push_back(merge_set{entry, {}});
    } else {
      sets[slot->second].parts.push_back(entry);
    }
  }
  for (const merge_set& set : sets) {
    if (!set.parts.empty() && !merge_group_set(set)) return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Splitting on write.

// Splits one changed entry with more than `limit` members into consecutive
// entries of at most `limit` members each, the first keeping its place.
// Returns the last entry of the group, or null (ENOMEM) with nothing
// changed.
db_entry* split_group_entry(db_entry* entry, size_t count, size_t limit) {
  auto* record = static_cast<struct group*>(entry->eptr);
  size_t extra = (count - 1) / limit;
  std::vector<db_entry*> pieces;
  try {
    pieces.reserve(extra);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  }
  auto give_up = [&pieces]() -> db_entry* {
    for (db_entry* p : pieces) {
      if (p->eptr != nullptr)
        free_group_shell(static_cast<struct group*>(p->eptr));
      free(p);
    }
    errno = ENOMEM;
    return nullptr;
  };
  for (size_t k = 1; k <= extra; ++k) {
    size_t size = count - k * limit < limit ? count - k * limit : limit;
    auto* piece = static_cast<db_entry*>(calloc(1, sizeof(db_entry)));
    if (piece == nullptr) return give_up();
    pieces.push_back(piece);
    auto* copy = static_cast<struct group*>(calloc(1, sizeof(struct group)));
    if (copy == nullptr) return give_up();
    piece->eptr = copy;
    copy->gr_gid = record->gr_gid;
    if ((copy->gr_name = strdup(record->gr_name)) == nullptr ||
        (copy->gr_passwd = strdup(record->gr_passwd)) == nullptr ||
        (copy->gr_mem = static_cast<char**>(calloc(size + 1, sizeof(char*)))) ==
            nullptr) {
      return give_up();
    }
  }

  // Hand the members on, in order, and link the new entries after `entry`.
  db_entry* previous = entry;
  for (size_t k = 1; k <= extra; ++k) {
    db_entry* piece = pieces[k - 1];
    auto* copy = static_cast<struct group*>(piece->eptr);
    for (size_t i = k * limit, j = 0; i < count && j < limit; ++i, ++j) {
      copy->gr_mem[j] = record->gr_mem[i];
    }
    piece->changed = 1;
    piece->prev = previous;
    piece->next = previous->next;
    if (previous->next != nullptr) {
      previous->next->prev = piece;
    } else {
      group_db.last = piece;
    }
    previous->next = piece;
    previous = piece;
  }
  for (size_t i = limit; i < count; ++i) record->gr_mem[i] = nullptr;
  return previous;
}

}  // namespace

account_db group_db = {
    .file_name = "/etc/group",
    .operations = &group_ops,
    .stream = nullptr,
    .create_mode = 0644,
    .create_owner = 0,
    .create_group = 0,
    .first = nullptr,
    .last = nullptr,
    .position = nullptr,
    .modified = 0,
    .opened = 0,
    .lock_held = 0,
    .read_only = 0,
    .path_overridden = 0,
};

struct group* parse_group_line(const char* line) {
  size_t length = strlen(line);
  if (length + 1 > group_line_size) {
    free(group_line_buffer);
    group_line_buffer = static_cast<char*>(malloc(length + 1000));
    if (group_line_buffer == nullptr) {
      group_line_size = 0;
      return nullptr;
    }
    group_line_size = length + 1000;
  }
  memcpy(group_line_buffer, line, length + 1);
  char* newline = strrchr(group_line_buffer, '\n');
  if (newline != nullptr) *newline = '\0';

  // name:password:gid[:members]
  char* fields[4];
  int count = 0;
  fields[count++] = group_line_buffer;
  for (char* p = group_line_buffer; *p != '\0'; ++p) {
    if (*p != ':') continue;
    if (count == 4) return nullptr;
    *p = '\0';
    fields[count++] = p + 1;
  }
  if (count < 3 || fields[2][0] == '\0') return nullptr;
  group_result.gr_name = fields[0];
  group_result.gr_passwd = fields[1];
  if (!parse_gid_field(fields[2], &group_result.gr_gid)) return nullptr;

  // Members are separated by commas; an empty text between two commas is a
  // member, a comma at the end adds none.
  char* member = count == 4 ? fields[3] : nullptr;
  for (size_t j = 0;; ++j) {
    if (j >= group_member_capacity) {
      auto* grown = static_cast<char**>(
          realloc(group_members, (j + 100) * sizeof *group_members));
      if (grown == nullptr) {
        free(group_members);
        group_members = nullptr;
        group_member_capacity = 0;
        group_result.gr_mem = nullptr;
        return nullptr;
      }
      group_members = grown;
      group_member_capacity = j + 100;
    }
    if (member == nullptr || *member == '\0') {
      group_members[j] = nullptr;
      break;
    }
    group_members[j] = member;
    if (*member == ',') {
      *member++ = '\0';
    } else {
      member = strchr(member, ',');
      if (member != nullptr) *member++ = '\0';
    }
  }
  group_result.gr_mem = group_members;
  return &group_result;
}

char* read_joined_line(char* buffer, int size, FILE* stream) {
  if (size <= 0) return buffer;
  char* position = buffer;
  bool first_read = true;
  for (;;) {
    if (fgets(position, size, stream) == nullptr) {
      return first_read ? nullptr : buffer;
    }
    first_read = false;
    // A backslash directly before the newline continues the line: the next
    // physical line is read over the backslash and the newline.
    char* backslash = strrchr(position, '\\');
    if (backslash == nullptr || backslash[1] != '\n') return buffer;
    size -= static_cast<int>(backslash - position);
    if (size <= 0) return buffer;
    *backslash = '\0';
    position = backslash;
  }
}

char* read_continued_line(char* buffer, int size, FILE* stream) {
  if (size <= 0) return buffer;
  char* position = buffer;
  for (;;) {
    if (fgets(position, size, stream) == nullptr) {
      return position == buffer ? nullptr : buffer;
    }
    size_t length = strlen(position);
    if (length < 2 || position[length - 1] != '\n' ||
        position[length - 2] != '\\') {
      return buffer;
    }
    // Continued: the next physical line follows the newline. When this
    // piece filled the buffer to its last byte there is no room left to
    // keep the backslash-newline, and a complete-looking line would leave
    // the continuation as a line of its own (a member listed there would
    // never be found). The next physical line is then read over the pair,
    // as read_joined_line does: the group stays whole and is written back
    // joined.
    if (static_cast<size_t>(size) - length <= 1) {
      position += length - 2;
      size -= static_cast<int>(length - 2);
      *position = '\0';
      continue;
    }
    position += length;
    size -= static_cast<int>(length);
  }
}

const char* join_continued_line(const char* line) {
  const char* pair = strstr(line, "\\\n");
  size_t length = strlen(line);
  // A stored line ends in a backslash only when it was the file's last and
  // its continuation was missing: the engine has taken the newline after
  // the backslash. The line is then the text before the backslash, as the
  // joining reader reads it (and as the line, written back with its
  // newline, is read again).
  bool dangling = length > 0 && line[length - 1] == '\\';
  if (pair == nullptr && !dangling) return line;
  if (length + 1 > joined_line_size) {
    auto* grown = static_cast<char*>(realloc(joined_line_buffer, length + 1));
    if (grown == nullptr) return nullptr;
    joined_line_buffer = grown;
    joined_line_size = length + 1;
  }
  char* out = joined_line_buffer;
  const char* in = line;
  for (; pair != nullptr; pair = strstr(in, "\\\n")) {
    memcpy(out, in, pair - in);
    out += pair - in;
    in = pair + 2;
  }
  size_t rest = strlen(in);
  if (dangling) --rest;
  memcpy(out, in, rest);
  out[rest] = '\0';
  return joined_line_buffer;
}

int write_text(const char* text, FILE* stream) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (putc(*p, stream) == EOF) return -1;
  }
  return 0;
}

struct group* copy_group(const struct group* record) {
  auto* copy = static_cast<struct group*>(calloc(1, sizeof(struct group)));
  if (copy == nullptr) return nullptr;
  copy->gr_gid = record->gr_gid;
  if ((copy->gr_name = strdup(record->gr_name)) == nullptr ||
      (copy->gr_passwd = strdup(record->gr_passwd)) == nullptr ||
      !copy_member_list(record->gr_mem, &copy->gr_mem)) {
    int saved = errno;
    free_group(copy);
    errno = saved;
    return nullptr;
  }
  return copy;
}

void free_group(struct group* record) {
  free(record->gr_name);
  wipe_and_free(record->gr_passwd);
  free_member_list(record->gr_mem);
  free(record);
}

const char* group_key(const struct group* record) { return record->gr_name; }

int write_group_entry(const struct group* record, FILE* stream) {
  if (record == nullptr) return -1;
  if (check_field(record->gr_name, ":\n") == -1 ||
      check_field(record->gr_passwd, ":\n") == -1 ||
      record->gr_gid == static_cast<gid_t>(-1)) {
    return -1;
  }
  if (check_member_list(record->gr_mem) == -1) return -1;
  // Written before the newline, a final backslash would join the next
  // line to this one when the file is read again.
  if (list_ends_in_backslash(record->gr_mem)) return -1;
  return putgrent(record, stream) == -1 ? -1 : 0;
}

int copy_member_list(char* const* list, char*** out) {
  size_t n = count_members(list);
  *out = static_cast<char**>(calloc(n + 1, sizeof(char*)));
  if (*out == nullptr) return 0;
  for (size_t i = 0; i < n; ++i) {
    // The array is zero-filled, so a failed copy ends it where it failed.
    if (((*out)[i] = strdup(list[i])) == nullptr) return 0;
  }
  return 1;
}

void free_member_list(char** list) {
  if (list == nullptr) return;
  for (char** p = list; *p != nullptr; ++p) free(*p);
  free(list);
}

int check_member_list(char* const* list) {
  if (list == nullptr) return 0;
  for (char* const* p = list; *p != nullptr; ++p) {
    if (check_field(*p, ",:\n") == -1) return -1;
  }
  return 0;
}

bool list_ends_in_backslash(char* const* list) {
  size_t n = count_members(list);
  if (n == 0) return false;
  size_t length = strlen(list[n - 1]);
  return length > 0 && list[n - 1][length - 1] == '\\';
}

int group_open_hook() {
  if (defs_uint("MAX_MEMBERS_PER_GROUP", 0) == 0) return 1;
  try {
    return merge_group_lines();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return 0;
  }
}

int group_split_hook() {
  size_t limit = defs_uint("MAX_MEMBERS_PER_GROUP", 0);
  if (limit == 0) return 1;
  for (db_entry* entry = group_db.first; entry != nullptr;
       entry = entry->next) {
    if (!entry->changed || entry->eptr == nullptr) continue;
    size_t count =
        count_members(static_cast<struct group*>(entry->eptr)->gr_mem);
    if (count <= limit) continue;
    entry = split_group_entry(entry, count, limit);
    if (entry == nullptr) return 0;
  }
  return 1;
}

// The group database, one engine operation each.
int grdb_set_name(const char* path) { return db_set_name(&group_db, path); }
const char* grdb_name() { return db_name(&group_db); }
int grdb_lock() { return db_lock(&group_db); }
int grdb_open(int open_flags) { return db_open(&group_db, open_flags); }
const struct group* grdb_locate(const char* name) {
  return static_cast<const struct group*>(db_locate(&group_db, name));
}
int grdb_update(const struct group* record) {
  return db_update(&group_db, record);
}
int grdb_remove(const char* name) { return db_remove(&group_db, name); }
int grdb_rewind() { return db_rewind(&group_db); }
const struct group* grdb_next() {
  return static_cast<const struct group*>(db_next(&group_db));
}
int grdb_close() { return db_close(&group_db); }
int grdb_unlock() { return db_unlock(&group_db); }
