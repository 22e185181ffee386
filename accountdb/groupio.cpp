// The /etc/group binding: line parser (the engine joins backslash-continued
// lines), text writer, record copy and release, writer, and the hooks that
// merge a group stored on several lines when the file is read and split a
// changed group with too many members when it is written.
#include "accountdb/groupio.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "accountdb/passwdio.h"
#include "support/logindefs.h"
#include "support/report.h"

namespace {

// Parser state, reused by every call. The buffers only grow, so that a
// file is parsed with few allocations.
char* group_line_buffer = nullptr;
size_t group_line_size = 0;
size_t group_line_length = 0;  // of the line last copied, without its NUL
char** group_members = nullptr;
size_t group_member_capacity = 0;
struct group group_result;

size_t count_members(char* const* list) {
  size_t n = 0;
  if (list != nullptr) {
    while (list[n] != nullptr) ++n;
  }
  return n;
}

// Whether every text of the record lies in the parser's line buffer and
// its member list is the parser's: a caller may have changed the parser's
// record before handing it on.
bool texts_in_line_buffer(const struct group* record) {
  auto inside = [](const char* text) {
    auto at = reinterpret_cast<uintptr_t>(text);
    auto begin = reinterpret_cast<uintptr_t>(group_line_buffer);
    return group_line_buffer != nullptr && at >= begin &&
           at <= begin + group_line_length;
  };
  if (record->gr_mem != group_members || !inside(record->gr_name) ||
      !inside(record->gr_passwd)) {
    return false;
  }
  for (char** m = record->gr_mem; *m != nullptr; ++m) {
    if (!inside(*m)) return false;
  }
  return true;
}

// The engine's copy of the record the parser just made. All of its texts
// lie in the line the parser split in its buffer, so they are copied in one
// piece, in one block with the record and its member array, and the
// pointers are moved along. Null with ENOMEM.
void* clone_parsed_group(db_arena* arena) {
  size_t n = count_members(group_result.gr_mem);
  // The text that starts last ends the piece.
  const char* last =
      std::max<const char*>(group_result.gr_name, group_result.gr_passwd);
  for (size_t i = 0; i < n; ++i)
    last = std::max<const char*>(last, group_result.gr_mem[i]);
  size_t text_bytes =
      static_cast<size_t>(last - group_line_buffer) + strlen(last) + 1;
  size_t member_bytes = (n + 1) * sizeof(char*);
  auto* block = static_cast<char*>(
      db_arena_alloc(arena, sizeof(struct group) + member_bytes + text_bytes));
  if (block == nullptr) return nullptr;
  auto* copy = reinterpret_cast<struct group*>(block);
  auto** members = reinterpret_cast<char**>(block + sizeof(struct group));
  char* text = block + sizeof(struct group) + member_bytes;
  memcpy(text, group_line_buffer, text_bytes);
  auto moved = [text](const char* at) {
    return text + (at - group_line_buffer);
  };
  *copy = group_result;
  copy->gr_name = moved(group_result.gr_name);
  copy->gr_passwd = moved(group_result.gr_passwd);
  for (size_t i = 0; i < n; ++i) members[i] = moved(group_result.gr_mem[i]);
  members[n] = nullptr;
  copy->gr_mem = members;
  return copy;
}

// The engine's copy: the record, its member array and every text in the
// database's arena.
void* clone_group_record(const void* record, db_arena* arena) {
  const auto* from = static_cast<const struct group*>(record);
  if (from == &group_result && texts_in_line_buffer(from)) {
    return clone_parsed_group(arena);
  }
  auto* copy =
      static_cast<struct group*>(db_arena_alloc(arena, sizeof(struct group)));
  if (copy == nullptr) return nullptr;
  *copy = *from;
  if ((copy->gr_name = db_arena_strdup(arena, from->gr_name)) == nullptr ||
      (copy->gr_passwd = db_arena_strdup(arena, from->gr_passwd)) == nullptr ||
      (copy->gr_mem = copy_member_list_into(arena, from->gr_mem)) == nullptr) {
    return nullptr;
  }
  return copy;
}
void free_group_record(void* record) {
  wipe_text(static_cast<struct group*>(record)->gr_passwd);
}
const char* group_record_name(const void* record) {
  return group_key(static_cast<const struct group*>(record));
}
void* parse_group_record(const char* line) { return parse_group_line(line); }
int write_group_record(const void* record, FILE* stream) {
  return write_group_entry(static_cast<const struct group*>(record), stream);
}

constexpr record_ops group_ops = {
    .clone_record = clone_group_record,
    .free_record = free_group_record,
    .record_name = group_record_name,
    .parse_record = parse_group_record,
    .write_record = write_group_record,
    .continued_lines = true,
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
// groups are independent, so each group is merged in one step, found
// through the engine's name index. That keeps a large file linear instead
// of comparing every pair of entries.

// One group that is stored on several lines: its first entry and the
// entries to merge into it, in file order.
struct merge_set {
  db_entry* head;
  std::vector<db_entry*> parts;
};

// A hash of a member text. Most names are short: those of up to 16 bytes
// are mixed from two loads that may overlap, longer ones go through the
// library's hash.
size_t member_hash(const char* text, size_t length) {
  if (length > 16) {
    return std::hash<std::string_view>()(std::string_view(text, length));
  }
  uint64_t low = 0;
  uint64_t high = 0;
  if (length >= 8) {
    memcpy(&low, text, 8);
    memcpy(&high, text + length - 8, 8);
  } else if (length >= 4) {
    uint32_t first = 0;
    uint32_t last = 0;
    memcpy(&first, text, 4);
    memcpy(&last, text + length - 4, 4);
    low = first;
    high = last;
  } else {
    for (size_t i = 0; i < length; ++i) low = (low << 8) | uint8_t(text[i]);
  }
  uint64_t mixed = (low ^ (uint64_t{length} << 56)) * 0x9e3779b97f4a7c15U;
  mixed ^= (high + (mixed >> 29)) * 0xc2b2ae3d27d4eb4fU;
  return static_cast<size_t>(mixed ^ (mixed >> 32));
}

// The texts on one merged member list, by hash: an open-addressing table
// that is kept from one group to the next. A slot belongs to the group
// being merged when it bears that group's round, so the table is never
// cleared, only made larger when a group has many members.
class member_table {
 public:
  // Starts the table for the next group.
  void start() {
    if (++round_ == 0) {  // the rounds wrapped: clear the slots once
      std::fill(slots_.begin(), slots_.end(), slot{});
      round_ = 1;
    }
    used_ = 0;
    if (slots_.empty()) slots_.resize(256);
  }

  // Adds the text; false when it is on the table already.
  bool add(const char* text) {
    size_t length = strlen(text);
    size_t hash = member_hash(text, length);
    slot* free_slot = find(text, length, hash);
    if (free_slot == nullptr) return false;
    *free_slot = slot{text, length, hash, round_};
    if (++used_ * 2 > slots_.size()) grow();
    return true;
  }

 private:
  struct slot {
    const char* text = nullptr;
    size_t length = 0;
    size_t hash = 0;
    uint32_t round = 0;  // the group the slot holds a text of
  };

  // The free slot where the text would go, or null when it is there.
  slot* find(const char* text, size_t length, size_t hash) {
    size_t mask = slots_.size() - 1;
    for (size_t k = hash & mask;; k = (k + 1) & mask) {
      slot& at = slots_[k];
      if (at.round != round_) return &at;
      if (at.hash == hash && at.length == length &&
          memcmp(at.text, text, length) == 0) {
        return nullptr;
      }
    }
  }

  void grow() {
    std::vector<slot> old(slots_.size() * 2);
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (const slot& at : old) {
      if (at.round != round_) continue;
      size_t k = at.hash & mask;
      while (slots_[k].round == round_) k = (k + 1) & mask;
      slots_[k] = at;
    }
  }

  std::vector<slot> slots_;
  uint32_t round_ = 0;
  size_t used_ = 0;
};

// The working space of the merge, kept from one group to the next.
struct merge_scratch {
  std::vector<char*> kept;  // the merged list, in its order
  member_table seen;        // the texts on it
};

// The merged member list of the set: every member of the head, in its
// order, then each member of the parts, in file order, whose text did not
// stand earlier. A null-terminated list in the group database's arena, or
// null with ENOMEM.
char** merged_member_list(const merge_set& set, merge_scratch* scratch) {
  scratch->seen.start();
  scratch->kept.clear();
  auto* head = static_cast<const struct group*>(set.head->eptr);
  for (char** m = head->gr_mem; m != nullptr && *m != nullptr; ++m) {
    scratch->seen.add(*m);
    scratch->kept.push_back(*m);
  }
  for (db_entry* part : set.parts) {
    auto* record = static_cast<const struct group*>(part->eptr);
    for (char** m = record->gr_mem; m != nullptr && *m != nullptr; ++m) {
      if (scratch->seen.add(*m)) scratch->kept.push_back(*m);
    }
  }
  auto* members = static_cast<char**>(
      db_allocate(&group_db, (scratch->kept.size() + 1) * sizeof(char*)));
  if (members == nullptr) return nullptr;
  std::copy(scratch->kept.begin(), scratch->kept.end(), members);
  members[scratch->kept.size()] = nullptr;
  return members;
}

// Merges every part of `set` into its head. Either the whole set is merged
// or, when memory runs out, nothing of it changes (0, ENOMEM). The member
// texts of the parts stay where they are, in the database's arena, and the
// merged list refers to them.
int merge_group_set(const merge_set& set, merge_scratch* scratch) {
  char** members = merged_member_list(set, scratch);
  if (members == nullptr) return 0;
  if (!db_merge_lines(&group_db, set.head, set.parts.data(),
                      set.parts.size())) {
    return 0;
  }
  static_cast<struct group*>(set.head->eptr)->gr_mem = members;
  return 1;
}

bool same_identity(const struct group* a, const struct group* b) {
  return a->gr_gid == b->gr_gid && strcmp(a->gr_passwd, b->gr_passwd) == 0;
}

// The sets of one name's chain, by identity (gid and password), in the
// order their heads stand. A chain of few identities is searched in order;
// one of many gets a table, so that a file that holds one name on a great
// many lines is not merged in quadratic time.
class chain_sets {
 public:
  explicit chain_sets(std::vector<merge_set>* sets)
      : sets_(sets), first_(sets->size()) {}

  // Adds the entry holding `record` to the set of its identity, or makes it
  // the head of a new set.
  void add(db_entry* entry, const struct group* record) {
    size_t k = find(record);
    if (k != kNone) {
      (*sets_)[k].parts.push_back(entry);
      return;
    }
    sets_->push_back(merge_set{entry, {}});
    if (table_ != nullptr) {
      table_->emplace(identity_of(record), sets_->size() - 1);
    } else if (sets_->size() - first_ > kInOrder) {
      table_ = std::make_unique<table>();
      for (size_t i = first_; i < sets_->size(); ++i) {
        table_->emplace(identity_of(head_record(i)), i);
      }
    }
  }

 private:
  using identity = std::pair<gid_t, std::string_view>;
  struct identity_hash {
    size_t operator()(const identity& key) const {
      return std::hash<std::string_view>()(key.second) ^
             (static_cast<size_t>(key.first) * 0x9e3779b97f4a7c15U);
    }
  };
  using table = std::unordered_map<identity, size_t, identity_hash>;
  static constexpr size_t kNone = static_cast<size_t>(-1);
  static constexpr size_t kInOrder = 8;

  static identity identity_of(const struct group* record) {
    return identity{record->gr_gid, record->gr_passwd};
  }
  const struct group* head_record(size_t k) const {
    return static_cast<const struct group*>((*sets_)[k].head->eptr);
  }

  size_t find(const struct group* record) const {
    if (table_ == nullptr) {
      for (size_t k = first_; k < sets_->size(); ++k) {
        if (same_identity(head_record(k), record)) return k;
      }
      return kNone;
    }
    auto found = table_->find(identity_of(record));
    return found == table_->end() ? kNone : found->second;
  }

  std::vector<merge_set>* sets_;
  size_t first_;  // the first set of this chain
  std::unique_ptr<table> table_;
};

// Only a name that stands more than once can be merged. The engine's index
// chains the entries of a name in file order, so a line alone with its name
// is passed over unparsed; each chain is taken whole at its first record,
// its lines parsed as it is walked (a line found raw leaves the chain), and
// each record goes to the set of the earliest one with the same password
// and gid. 0 with ENOMEM.
int merge_group_lines() {
  std::vector<merge_set> sets;
  for (db_entry* entry = group_db.first; entry != nullptr;
       entry = db_next_entry(&group_db, entry)) {
    if (db_next_namesake(&group_db, entry) == nullptr) continue;
    auto* record =
        static_cast<const struct group*>(db_entry_record(&group_db, entry));
    if (record == nullptr) {
      if (errno == ENOMEM) return 0;
      continue;
    }
    if (db_first_entry_named(&group_db, record->gr_name) != entry) continue;
    chain_sets chain(&sets);
    db_entry* next = nullptr;
    for (db_entry* e = entry; e != nullptr; e = next) {
      next = db_next_namesake(&group_db, e);
      auto* r = static_cast<const struct group*>(db_entry_record(&group_db, e));
      if (r == nullptr) {
        if (errno == ENOMEM) return 0;
        continue;
      }
      chain.add(e, r);
    }
  }
  merge_scratch scratch;
  for (const merge_set& set : sets) {
    if (!set.parts.empty() && !merge_group_set(set, &scratch)) return 0;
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
  std::vector<char*> piece_members(limit + 1);
  std::vector<db_entry*> pieces;
  db_entry* previous = entry;
  for (size_t first = limit; first < count; first += limit) {
    size_t size = count - first < limit ? count - first : limit;
    for (size_t j = 0; j < size; ++j)
      piece_members[j] = record->gr_mem[first + j];
    piece_members[size] = nullptr;
    struct group piece = *record;
    piece.gr_mem = piece_members.data();
    previous = db_insert_after(&group_db, previous, &piece);
    if (previous == nullptr) {
      for (db_entry* made : pieces) db_unlink_entry(&group_db, made);
      errno = ENOMEM;
      return nullptr;
    }
    pieces.push_back(previous);
  }
  record->gr_mem[limit] = nullptr;
  return previous;
}

// ---------------------------------------------------------------------------
// Parsing.

// A copy of `line` in the parser's buffer, without its last newline. Null
// with ENOMEM.
char* copy_to_line_buffer(const char* line) {
  size_t length = strlen(line);
  if (length + 1 > group_line_size) {
    free(group_line_buffer);
    group_line_buffer = static_cast<char*>(malloc(length + 1000));
    if (group_line_buffer == nullptr) {
      group_line_size = 0;
      errno = ENOMEM;
      return nullptr;
    }
    group_line_size = length + 1000;
  }
  memcpy(group_line_buffer, line, length + 1);
  group_line_length = length;
  char* newline = strrchr(group_line_buffer, '\n');
  if (newline != nullptr) *newline = '\0';
  return group_line_buffer;
}

// The member list of the member field `member` (null: the line has none)
// in the parser's array, cut in place. Members are separated by commas; an
// empty text between two commas is a member, a comma at the end adds none.
// Null with ENOMEM.
char** split_member_field(char* member) {
  for (size_t j = 0;; ++j) {
    if (j >= group_member_capacity) {
      auto* grown = static_cast<char**>(
          realloc(group_members, (j + 100) * sizeof *group_members));
      if (grown == nullptr) {
        free(group_members);
        group_members = nullptr;
        group_member_capacity = 0;
        errno = ENOMEM;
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
  return group_members;
}

}  // namespace

account_db group_db = {
    .file_name = "/etc/group",
    .operations = &group_ops,
    .create_mode = 0644,
};

struct group* parse_group_line(const char* line) {
  char* text = copy_to_line_buffer(line);
  if (text == nullptr) return nullptr;

  // name:password:gid[:members]
  char* fields[4];
  int count = split_fields(text, fields, 4);
  if (count < 3 || fields[2][0] == '\0') return nullptr;
  group_result.gr_name = fields[0];
  group_result.gr_passwd = fields[1];
  if (!parse_gid_field(fields[2], &group_result.gr_gid)) return nullptr;
  group_result.gr_mem = split_member_field(count == 4 ? fields[3] : nullptr);
  if (group_result.gr_mem == nullptr) return nullptr;
  return &group_result;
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

char** copy_member_list_into(db_arena* arena, char* const* list) {
  // One block: the pointers, then the texts one after the other.
  size_t n = count_members(list);
  size_t text_bytes = 0;
  for (size_t i = 0; i < n; ++i) text_bytes += strlen(list[i]) + 1;
  auto* copy = static_cast<char**>(
      db_arena_alloc(arena, (n + 1) * sizeof(char*) + text_bytes));
  if (copy == nullptr) return nullptr;
  char* text = reinterpret_cast<char*>(copy + n + 1);
  for (size_t i = 0; i < n; ++i) {
    size_t size = strlen(list[i]) + 1;
    memcpy(text, list[i], size);
    copy[i] = text;
    text += size;
  }
  copy[n] = nullptr;
  return copy;
}

void free_member_list(char** list) {
  if (list == nullptr) return;
  for (char** p = list; *p != nullptr; ++p) free(*p);
  free(list);
}

int split_fields(char* text, char** fields, int most) {
  int count = 0;
  fields[count++] = text;
  for (char* p = strchr(text, ':'); p != nullptr; p = strchr(p + 1, ':')) {
    if (count == most) return 0;
    *p = '\0';
    fields[count++] = p + 1;
  }
  return count;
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
  try {
    for (db_entry* entry = group_db.first; entry != nullptr;
         entry = db_next_entry(&group_db, entry)) {
      if (!entry->changed || entry->eptr == nullptr) continue;
      size_t count =
          count_members(static_cast<struct group*>(entry->eptr)->gr_mem);
      if (count <= limit) continue;
      entry = split_group_entry(entry, count, limit);
      if (entry == nullptr) return 0;
    }
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return 0;
  }
  return 1;
}

// The group database, one engine operation each.
DB_DEFINE_FORWARDS(grdb_, &group_db, struct group)
const struct group* grdb_next_mentioning(const char* text) {
  return static_cast<const struct group*>(db_next_mentioning(&group_db, text));
}
