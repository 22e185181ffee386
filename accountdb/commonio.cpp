#include "accountdb/commonio.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <shadow.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "support/beneath.h"
#include "support/getlong.h"
#include "support/report.h"
#include "support/spawn.h"
#include "support/xattrcopy.h"

int held_lock_count = 0;
bool caches_need_flush = false;

namespace {

// The engine's own limit on the names it derives from file_name for the
// backup and the new file.
constexpr size_t kNameSize = 1024;
// Lock and temporary names: file_name, a dot or ".lock", up to 20 digits.
constexpr size_t kLockNameSize = sizeof(account_db::file_name) + 32;
// Bytes of an existing lock file that are judged.
constexpr size_t kLockTextSize = 31;
// How often db_lock tries the lock file of a rebased tree.
constexpr int kLockAttempts = 15;
// How often one attempt re-judges a lock whose name changed under it.
constexpr int kTakeoverRounds = 8;
// How long one attempt waits for another of our lockers that is judging the
// same lock file (milliseconds).
constexpr int kJudgeWaitMs = 2000;

// Where the file's own name begins in file_name: after its last '/'.
size_t base_offset(const account_db* db) {
  const char* slash = strrchr(db->file_name, '/');
  return slash == nullptr ? 0 : static_cast<size_t>(slash + 1 - db->file_name);
}

// The file's own name in its directory.
const char* base_name(const account_db* db) {
  return db->file_name + base_offset(db);
}

// A name derived from file_name and `suffix` ("-", "+", ".lock", ...),
// formatted whole into `buffer` for the messages. Returns its tail, the
// same name in the file's directory, for the calls relative to that
// directory; null with ENAMETOOLONG when the name does not fit, because a
// truncated "%s-" or "%s+" could name the account file itself.
const char* derived_name(const account_db* db, const char* suffix, char* buffer,
                         size_t size) {
  int length = snprintf(buffer, size, "%s%s", db->file_name, suffix);
  if (length < 0 || static_cast<size_t>(length) >= size) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  return buffer + base_offset(db);
}

// Opens the directory that holds the file, once; see account_db. Under a
// tree's top the directory is resolved beneath the top, else as the system
// resolves the path (after a change of root, inside the new root). 1, or 0
// with errno.
int open_directory(account_db* db) {
  if (db->directory_fd >= 0) return 1;
  // The directory's path is file_name up to the file's own name, its
  // slash included: "/etc/" for "/etc/passwd", "/" for "/passwd".
  char directory[sizeof db->file_name];
  size_t length = base_offset(db);
  if (length == 0) {
    strcpy(directory, ".");
  } else {
    memcpy(directory, db->file_name, length);
    directory[length] = '\0';
  }
  int fd = open_path_beneath(directory, db->top_length,
                             O_RDONLY | O_DIRECTORY | O_NOCTTY);
  if (fd < 0) return 0;
  db->directory_fd = fd;
  return 1;
}

// Forgets the directory of a database that is pointed elsewhere.
void close_directory(account_db* db) {
  if (db->directory_fd >= 0) close(db->directory_fd);
  db->directory_fd = -1;
}

void print_duplicate(const char* name, const char* file_name) {
  int saved = errno;
  fprintf(stderr,
          _("Multiple entries named '%s' in %s. Please fix this with lantor "
            "or mirvel.\n"),
          name, file_name);
  errno = saved;
}

// Opens `name` in the directory `dir_fd` for writing without following a
// symbolic link planted at that name, and refuses anything that is not a plain
// file of one link (a device, a fifo, a hard link to some other file). An
// existing plain file is replaced by a new, empty one: whoever made it may
// still hold it open, and what is written here (a backup of the shadow file,
// say) must not reach them. The descriptor, or -1 with errno.
int open_plain_file(int dir_fd, const char* name, mode_t mode) {
  constexpr int kFlags =
      O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = openat(dir_fd, name, kFlags | O_CREAT | O_EXCL, mode);
  if (fd >= 0 || errno != EEXIST) return fd;

  fd = openat(dir_fd, name, kFlags);
  if (fd < 0) return -1;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  close(fd);
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) {
    errno = EEXIST;
    return -1;
  }
  if (unlinkat(dir_fd, name, 0) != 0) return -1;
  return openat(dir_fd, name, kFlags | O_CREAT | O_EXCL, mode);
}

// ---------------------------------------------------------------------------
// The arena.

}  // namespace

struct db_arena_block {
  db_arena_block* previous;
  size_t size;  // usable bytes after the header
};

namespace {

constexpr size_t kArenaBlock = 1 << 20;
constexpr size_t kAlign = alignof(max_align_t);

size_t round_up(size_t size) { return (size + kAlign - 1) & ~(kAlign - 1); }

char* block_data(db_arena_block* block) {
  return reinterpret_cast<char*>(block) + round_up(sizeof(db_arena_block));
}

// ---------------------------------------------------------------------------
// The entries.

// The chunk that holds the entry of a number.
unsigned chunk_of(uint32_t number) {
  uint64_t place = uint64_t{number} - 1 + (uint64_t{1} << kEntryChunkShift);
  return 63 - static_cast<unsigned>(__builtin_clzll(place)) - kEntryChunkShift;
}

// A new entry at the end of the store, all zeros but its record; *number
// is its number. Null with ENOMEM.
db_entry* new_entry(account_db* db, void* record, uint32_t* number_out) {
  db_entry_store& store = db->entries;
  if (store.count == UINT32_MAX) {
    errno = ENOMEM;
    return nullptr;
  }
  uint32_t number = store.count + 1;
  unsigned k = chunk_of(number);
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

// The number of an entry of the store. The newest chunk is looked at
// first: that is where entries being linked usually are.
uint32_t entry_number(const account_db* db, const db_entry* entry) {
  auto at = reinterpret_cast<uintptr_t>(entry);
  unsigned newest = db->entries.count > 0 ? chunk_of(db->entries.count) : 0;
  for (unsigned k = newest + 1; k-- > 0;) {
    const db_entry* chunk = db->entries.chunks[k];
    size_t size = size_t{1} << (k + kEntryChunkShift);
    auto begin = reinterpret_cast<uintptr_t>(chunk);
    if (at >= begin && at < begin + size * sizeof(db_entry)) {
      size_t place = size + (at - begin) / sizeof(db_entry);
      return static_cast<uint32_t>(place - (size_t{1} << kEntryChunkShift) + 1);
    }
  }
  TARNIX_ASSERT(!"an entry of this database");
  return 0;
}

void release_entries(account_db* db) {
  for (db_entry*& chunk : db->entries.chunks) {
    free(chunk);
    chunk = nullptr;
  }
  db->entries.count = 0;
}

// ---------------------------------------------------------------------------
// The name index: an open-addressing table from a name to the chain of the
// entries that hold a record of that name, in file order. A slot holds the
// number of the first entry of its chain, whose record gives the name, and
// a tag made of the name's hash, so that most probes need no look at the
// entry; a slot whose chain became empty is vacant (a lookup probes on past
// it, an insertion may take it). The table is sized for the names it holds
// at three quarters full, and a hash picks its place by multiplication.

}  // namespace

struct db_name_index {
  struct slot {
    uint32_t first;  // 0: vacant or never used
    uint32_t tag;    // 0: never used
  };
  slot* slots;
  size_t capacity;
  size_t used;  // slots ever used
};

namespace {

const char* record_key(const account_db* db, const db_entry* entry) {
  return db->operations->record_name(entry->eptr);
}

// The name of a line not parsed yet: the text before its first ':' (the
// open made sure there is one, with no NUL byte before it).
std::string_view line_key(const db_entry* entry) {
  const auto* colon =
      static_cast<const char*>(memchr(entry->line, ':', entry->line_length));
  return std::string_view(entry->line,
                          static_cast<size_t>(colon - entry->line));
}

// The name under which an entry is indexed.
std::string_view entry_key(const account_db* db, const db_entry* entry) {
  if (entry->unparsed) return line_key(entry);
  return std::string_view(record_key(db, entry));
}

size_t hash_name(std::string_view name) {
  return std::hash<std::string_view>()(name);
}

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

void index_release(account_db* db) {
  if (db->index == nullptr) return;
  free(db->index->slots);
  free(db->index);
  db->index = nullptr;
}

bool slot_holds(const account_db* db, const db_name_index::slot* slot,
                uint32_t tag, std::string_view name) {
  return slot->tag == tag && slot->first != 0 &&
         entry_key(db, db_entry_numbered(db, slot->first)) == name;
}

// The slot of `name`, or null when the name has none.
db_name_index::slot* index_find(const account_db* db, std::string_view name) {
  db_name_index* index = db->index;
  if (index == nullptr) return nullptr;
  size_t hash = hash_name(name);
  uint32_t tag = hash_tag(hash);
  for (size_t i = home_slot(index, hash);; i = next_slot(index, i)) {
    db_name_index::slot* slot = &index->slots[i];
    if (slot->tag == 0) return nullptr;
    if (slot_holds(db, slot, tag, name)) return slot;
  }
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
  db_name_index* index = db->index;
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
  if (db->index != nullptr) return index_reserve(db, names);
  db->index = static_cast<db_name_index*>(calloc(1, sizeof(db_name_index)));
  if (db->index == nullptr || !index_reserve(db, names)) {
    index_release(db);
    errno = ENOMEM;
    return 0;
  }
  return 1;
}

// The slot of `name`, made (empty) when there is none. Null with ENOMEM.
db_name_index::slot* index_slot(account_db* db, std::string_view name) {
  if (db->index == nullptr && !index_create(db, 0)) return nullptr;
  if (!index_reserve(db, db->index->used + 1)) return nullptr;
  db_name_index* index = db->index;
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

bool indexed(const account_db* db, const db_entry* entry) {
  return db->operations->record_name != nullptr &&
         (entry->eptr != nullptr || entry->unparsed);
}

// Puts an entry, number `number`, at the end of its name's chain: it is the
// last of that name in file order. 0 with ENOMEM.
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

// Puts every entry read from the file into the index, in file order, as
// the last of its name's chain. `hashes` are the hashes of their names, in
// file order, computed as the lines were read; each slot is fetched into
// the cache a few entries before it is needed. A name seen for the first
// time takes a free slot, whose tag tells it from other names nearly
// always without a look at the entries; a name that stands again joins its
// chain after the chain's last entry, which a side table keeps for the
// names that stand more than once. 0 with ENOMEM.
int index_read_entries(account_db* db, const size_t* hashes, size_t count) {
  if (db->operations->record_name == nullptr || count == 0) return 1;
  if (!index_create(db, count)) return 0;
  constexpr size_t kAhead = 16;
  db_name_index* index = db->index;
  uint32_t* tails = nullptr;
  size_t i = 0;
  uint32_t number = 0;
  for (db_entry* e = db->first; e != nullptr; e = db_next_entry(db, e)) {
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

void index_remove(account_db* db, db_entry* entry) {
  if (!indexed(db, entry)) return;
  db_name_index::slot* slot = index_find(db, entry_key(db, entry));
  if (slot == nullptr) return;
  uint32_t* link = &slot->first;
  while (*link != 0) {
    db_entry* e = db_entry_numbered(db, *link);
    if (e == entry) {
      *link = entry->namesake_number;
      entry->namesake_number = 0;
      return;
    }
    link = &e->namesake_number;
  }
}

// Puts a new entry, number `number`, just linked into the list, into its
// chain at its place in file order. 0 with ENOMEM.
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

// ---------------------------------------------------------------------------
// The list.

// Links an entry, number `number`, at the end of the list.
void append_entry(account_db* db, db_entry* entry, uint32_t number) {
  entry->next_number = 0;
  entry->previous_number = 0;
  if (db->last != nullptr) {
    entry->previous_number = entry_number(db, db->last);
    db->last->next_number = number;
  } else {
    db->first = entry;
  }
  db->last = entry;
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
  db_entry* next = db_next_entry(db, after);
  if (next != nullptr) {
    next->previous_number = number;
  } else {
    db->last = entry;
  }
  after->next_number = number;
}

// Takes an entry out of the list, keeping the cursor and the '+'/'-' mark
// true; sets no flag. The index is the caller's.
void unlink_from_list(account_db* db, db_entry* entry) {
  db_entry* previous = db_previous_entry(db, entry);
  db_entry* next = db_next_entry(db, entry);
  if (db->position == entry) db->position = next;
  if (db->plus_minus == entry) db->plus_minus_known = false;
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

// Takes an entry out of the list and the index, keeping the cursor and the
// '+'/'-' mark true; sets no flag.
void take_out(account_db* db, db_entry* entry) {
  index_remove(db, entry);
  unlink_from_list(db, entry);
}

// The text by which db_update places new records before '+' and '-' lines.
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
  if (!db->plus_minus_known) {
    db->plus_minus = nullptr;
    for (db_entry* e = db->first; e != nullptr; e = db_next_entry(db, e)) {
      if (plus_minus_key(db, e)) {
        db->plus_minus = e;
        break;
      }
    }
    db->plus_minus_known = true;
  }
  return db->plus_minus;
}

// A new entry went into the list before the first '+'/'-' entry or at its
// end.
void note_new_entry(account_db* db, db_entry* entry, bool before_mark) {
  if (!db->plus_minus_known || !plus_minus_key(db, entry)) return;
  if (before_mark || db->plus_minus == nullptr) db->plus_minus = entry;
}

// ---------------------------------------------------------------------------
// Parsing when a line is first looked at.

// Parses the line of an entry that is not parsed yet; a line found raw
// leaves the index. 1, or 0 with ENOMEM and the entry as it was.
int parse_entry(account_db* db, db_entry* entry) {
  if (!entry->unparsed) return 1;
  const record_ops* ops = db->operations;
  // Parsed in place, as at the open: such a line lies in the file's buffer,
  // and the byte after it (its newline, or the NUL after the buffer) ends
  // it for the parse.
  char* line = const_cast<char*>(entry->line);
  char after = line[entry->line_length];
  line[entry->line_length] = '\0';
  int saved = errno;
  errno = 0;
  void* parsed = ops->parse_record(line);
  line[entry->line_length] = after;
  if (parsed == nullptr && errno == ENOMEM) return 0;
  errno = saved;
  if (parsed == nullptr) {
    index_remove(db, entry);
    entry->unparsed = 0;
    return 1;
  }
  // The index holds the line under the text before its first ':'; the
  // record's name must be that text.
  TARNIX_ASSERT(ops->record_name == nullptr ||
                line_key(entry) == std::string_view(ops->record_name(parsed)));
  void* record = ops->clone_record(parsed, &db->arena);
  if (record == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  entry->eptr = record;
  entry->unparsed = 0;
  return 1;
}

// A parse after the open that ran out of memory: the database is marked,
// so that it cannot be committed. Returns 0 with ENOMEM.
int parse_failure(account_db* db) {
  db->parse_failed = true;
  errno = ENOMEM;
  return 0;
}

// Parses the entries of a name's chain from *link on until it begins with
// a record or ends; the lines found raw leave it. 1, or 0 with ENOMEM.
int confirm_chain(account_db* db, uint32_t* link) {
  for (db_entry* e;
       (e = db_entry_numbered(db, *link)) != nullptr && e->unparsed;) {
    if (!parse_entry(db, e)) return parse_failure(db);
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Reading.

// Reads the whole file, from its start, into one buffer with a NUL after
// the bytes. 0 with errno.
int read_whole_file(account_db* db) {
  int fd = fileno(db->stream);
  struct stat status;
  if (fstat(fd, &status) != 0) return 0;
  db->read_status = status;
  db->file_read = true;
  size_t capacity = status.st_size > 0 ? static_cast<size_t>(status.st_size) + 1
                                       : size_t{64} * 1024;
  char* buffer = static_cast<char*>(malloc(capacity));
  if (buffer == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  size_t length = 0;
  for (;;) {
    if (length + 1 == capacity) {
      // The buffer is full. The end of the file is found with a small read
      // of its own, so that a file that did not grow since it was measured
      // costs no second buffer.
      char probe[4096];
      ssize_t more = read(fd, probe, sizeof probe);
      if (more < 0 && errno == EINTR) continue;
      if (more == 0) break;
      char* larger = more < 0 ? nullptr
                              : static_cast<char*>(realloc(
                                    buffer, capacity * 2 + sizeof probe));
      if (larger == nullptr) {
        int saved = more < 0 ? errno : ENOMEM;
        explicit_bzero(probe, sizeof probe);
        explicit_bzero(buffer, length);
        free(buffer);
        errno = saved;
        return 0;
      }
      // The file grew since it was measured; read on.
      buffer = larger;
      capacity = capacity * 2 + sizeof probe;
      memcpy(buffer + length, probe, static_cast<size_t>(more));
      explicit_bzero(probe, sizeof probe);
      length += static_cast<size_t>(more);
      continue;
    }
    ssize_t got = read(fd, buffer + length, capacity - 1 - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int saved = errno;
      explicit_bzero(buffer, length);
      free(buffer);
      errno = saved;
      return 0;
    }
    if (got == 0) break;
    length += static_cast<size_t>(got);
  }
  buffer[length] = '\0';
  db->buffer = buffer;
  db->buffer_length = length;
  return 1;
}

// Whether a line of the file ends in a backslash whose newline ends the
// file: a continuation that the end of the file cut off, which is read
// without its backslash. `line` lies in the file's buffer, so the byte
// after it can be read.
bool dangling_continuation(const account_db* db, const char* line,
                           size_t length) {
  return db->operations->continued_lines && length > 0 &&
         line[length - 1] == '\\' && line[length] == '\n';
}

// Where the logical line that starts at `line` ends (its final newline, or
// the end of the bytes), and whether it holds a backslash-newline pair.
const char* line_end(const char* line, const char* end, bool continued,
                     bool* joined) {
  const char* piece = line;
  for (;;) {
    auto* newline = static_cast<const char*>(
        memchr(piece, '\n', static_cast<size_t>(end - piece)));
    if (newline == nullptr) return end;
    // A backslash directly before a newline continues the line, unless the
    // file ends there: the continuation is missing.
    if (continued && newline > piece && newline[-1] == '\\' &&
        newline + 1 < end) {
      *joined = true;
      piece = newline + 1;
      continue;
    }
    return newline;
  }
}

// The scratch text of the logical lines that need joining.
struct scratch_text {
  char* text = nullptr;
  size_t size = 0;
  ~scratch_text() {
    if (text != nullptr) explicit_bzero(text, size);
    free(text);
  }
};

// The logical line of a continued line: every backslash-newline pair
// dropped, and a last backslash whose newline ends the file (a missing
// continuation) as well. Null with ENOMEM.
const char* join_line(scratch_text* scratch, const char* line, size_t length,
                      bool dangling) {
  if (length + 1 > scratch->size) {
    if (scratch->text != nullptr) explicit_bzero(scratch->text, scratch->size);
    free(scratch->text);
    scratch->size = length + 1 > 4096 ? length + 1 : 4096;
    scratch->text = static_cast<char*>(malloc(scratch->size));
    if (scratch->text == nullptr) {
      scratch->size = 0;
      errno = ENOMEM;
      return nullptr;
    }
  }
  char* out = scratch->text;
  for (size_t i = 0; i < length; ++i) {
    if (line[i] == '\\' && i + 1 < length && line[i + 1] == '\n') {
      ++i;
      continue;
    }
    *out++ = line[i];
  }
  if (dangling) --out;
  *out = '\0';
  return scratch->text;
}

// Parses one line of the buffer into *record, a clone in the database's
// arena, or null when the binding refuses the line (kept raw). A joined
// line, or a continued one whose newline ends the file (`dangling`), is
// parsed from `scratch`. 0 with ENOMEM.
int parse_line(account_db* db, char* line, size_t length, bool joined,
               bool dangling, scratch_text* scratch, void** record) {
  const record_ops* ops = db->operations;
  void* parsed;
  errno = 0;
  if (joined || dangling) {
    const char* text = join_line(scratch, line, length, dangling);
    if (text == nullptr) return 0;
    parsed = ops->parse_record(text);
  } else {
    // Parsed in place: the byte after the line (its newline, or the NUL
    // after the buffer) becomes the line's end for the parse.
    char after = line[length];
    line[length] = '\0';
    parsed = ops->parse_record(line);
    line[length] = after;
  }
  if (parsed == nullptr && errno == ENOMEM) return 0;
  *record = nullptr;
  if (parsed != nullptr) {
    *record = ops->clone_record(parsed, &db->arena);
    if (*record == nullptr) {
      errno = ENOMEM;
      return 0;
    }
  }
  return 1;
}

// Whether a line can wait for its parse: its name is the text before its
// first ':', and that text holds no NUL byte (every parser stops there).
// *name is that text.
bool name_visible(const char* line, size_t length, std::string_view* name) {
  const auto* colon = static_cast<const char*>(memchr(line, ':', length));
  if (colon == nullptr) return false;
  *name = std::string_view(line, static_cast<size_t>(colon - line));
  return memchr(line, '\0', name->size()) == nullptr;
}

// The hashes of the names of the entries read, in file order, for the
// index that is made from them.
struct name_hashes {
  size_t* hashes = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  ~name_hashes() { free(hashes); }
  // 0 with ENOMEM.
  int add(size_t hash) {
    if (count == capacity) {
      size_t larger = capacity == 0 ? 1024 : capacity * 2;
      auto* grown =
          static_cast<size_t*>(realloc(hashes, larger * sizeof *hashes));
      if (grown == nullptr) {
        errno = ENOMEM;
        return 0;
      }
      hashes = grown;
      capacity = larger;
    }
    hashes[count++] = hash;
    return 1;
  }
};

// Turns one line of the buffer into an entry at the end of the list; a line
// that begins with '+' or '-' stays raw, and a line whose name is visible
// waits for its parse until it is first looked at. 0 with ENOMEM.
// The hash of the name of each entry that goes into the index is added to
// `hashes`.
int add_line(account_db* db, char* line, size_t length, bool joined,
             scratch_text* scratch, name_hashes* hashes) {
  void* record = nullptr;
  bool unparsed = false;
  std::string_view name;
  if (length == 0 || (line[0] != '+' && line[0] != '-')) {
    // A continued line whose newline ends the file lost its continuation.
    bool dangling = dangling_continuation(db, line, length);
    unparsed = !joined && !dangling && name_visible(line, length, &name);
    if (!unparsed &&
        !parse_line(db, line, length, joined, dangling, scratch, &record)) {
      return 0;
    }
  }
  uint32_t number = 0;
  db_entry* entry = new_entry(db, record, &number);
  if (entry == nullptr) {
    if (record != nullptr) db->operations->free_record(record);
    errno = ENOMEM;
    return 0;
  }
  entry->line = line;
  entry->line_length = static_cast<unsigned int>(length);
  entry->unparsed = unparsed;
  append_entry(db, entry, number);
  if (!indexed(db, entry)) return 1;
  return hashes->add(hash_name(unparsed ? name : record_key(db, entry)));
}

// Reads the open stream's file into the buffer and its lines into the
// list. 0 with errno.
int read_entries(account_db* db) {
  if (!read_whole_file(db)) return 0;
  bool continued = db->operations->continued_lines;
  scratch_text scratch;
  name_hashes hashes;
  char* line = db->buffer;
  char* end = db->buffer + db->buffer_length;
  while (line < end) {
    bool joined = false;
    char* stop = const_cast<char*>(line_end(line, end, continued, &joined));
    if (static_cast<size_t>(stop - line) > kMaxLineLength) {
      errno = EFBIG;
      return 0;
    }
    if (!add_line(db, line, static_cast<size_t>(stop - line), joined, &scratch,
                  &hashes)) {
      return 0;
    }
    line = stop < end ? stop + 1 : end;
  }
  return index_read_entries(db, hashes.hashes, hashes.count);
}

// Sets the descriptor of a database being opened to an empty list, with no
// buffer, arena or index yet.
void start_empty(account_db* db) {
  db->first = nullptr;
  db->last = nullptr;
  db->position = nullptr;
  db->modified = 0;
  db->buffer = nullptr;
  db->buffer_length = 0;
  db->arena = db_arena{};
  db->entries = db_entry_store{};
  db->index = nullptr;
  db->plus_minus = nullptr;
  db->plus_minus_known = true;  // the empty list has none
  db->parse_failed = false;
  db->file_read = false;
  db->changed_elsewhere = false;
}

// Reads the account file just opened as db->stream (descriptor `fd`) into
// the list and lets the binding accept it. On failure everything read is
// released and the stream closed; 0 with errno.
int read_opened_file(account_db* db, int fd) {
  db->plus_minus_known = false;
  int ok = fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && read_entries(db);
  if (ok && db->operations->open_hook != nullptr &&
      db->operations->open_hook() == 0) {
    ok = 0;
  }
  if (!ok) {
    int saved = errno;
    db_free_entries(db);
    fclose(db->stream);
    db->stream = nullptr;
    errno = saved;
    return 0;
  }
  return 1;
}

// Writes all of `data` to `fd`. 0 with errno.
int write_bytes(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t wrote = write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return 0;
    if (wrote == 0) {
      errno = ENOSPC;
      return 0;
    }
    data += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return 1;
}

// Writes the bytes read from the account file into the backup, `backup_name`
// in the file's directory.
int make_backup(const account_db* db, const char* backup_name,
                const struct stat* status) {
  FILE* backup = open_output_file(db->directory_fd, backup_name, status,
                                  fileno(db->stream));
  if (backup == nullptr) return 0;
  int fd = fileno(backup);
  int ok = 1;
  int saved = 0;
  if (!write_bytes(fd, db->buffer, db->buffer_length) || fsync(fd) != 0) {
    ok = 0;
    saved = errno;
  }
  if (ok) {
    // The backup keeps the old file's times, in whole seconds. Set through
    // the descriptor, so that a name swapped in the meantime is not touched.
    struct timespec times[2] = {{status->st_atime, 0}, {status->st_mtime, 0}};
    futimens(fd, times);
  }
  if (fclose(backup) != 0 && ok) {
    ok = 0;
    saved = errno;
  }
  if (!ok) errno = saved;
  return ok;
}

// Whether a file's status shows it as it was read: the same file, neither
// written (size, modification time) nor changed otherwise (change time)
// since.
bool same_as_read(const account_db* db, const struct stat* now) {
  const struct stat& then = db->read_status;
  return db->file_read && now->st_dev == then.st_dev &&
         now->st_ino == then.st_ino && now->st_size == then.st_size &&
         now->st_mtim.tv_sec == then.st_mtim.tv_sec &&
         now->st_mtim.tv_nsec == then.st_mtim.tv_nsec &&
         now->st_ctim.tv_sec == then.st_ctim.tv_sec &&
         now->st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

// The file was changed by a program that took no lock. Returns 0 with
// ESTALE.
int changed_since_read(account_db* db) {
  db->changed_elsewhere = true;
  errno = ESTALE;
  return 0;
}

// Backs up the account file, leaving in *status the owner and mode for the
// new file: the old file's, or the creation ones when the file did not
// exist. The open file must be as it was read. The account file stays open
// as db->stream, for the new file to take its attributes from. 0 with
// errno.
int back_up_old_file(account_db* db, const char* backup_name,
                     struct stat* status) {
  if (db->stream == nullptr) {
    memset(status, 0, sizeof *status);
    status->st_uid = db->create_owner;
    status->st_gid = db->create_group;
    status->st_mode = db->create_mode;
    return 1;
  }
  if (fstat(fileno(db->stream), status) != 0) return 0;
  if (!same_as_read(db, status)) return changed_since_read(db);
  return make_backup(db, backup_name, status);
}

// Writes every entry into a new file `new_name` in the file's directory,
// owned as `status` says and with the attributes of the account file
// (db->stream, null when the file did not exist), which is closed once the
// new file has them. Then flushes, syncs and closes the new file;
// db->stream is null afterwards. On a failure after it was made, the new
// file is removed; 0 with errno.
int write_new_file(account_db* db, const char* new_name,
                   const struct stat* status) {
  FILE* account = db->stream;
  FILE* created = open_output_file(db->directory_fd, new_name, status,
                                   account == nullptr ? -1 : fileno(account));
  if (created == nullptr) return 0;
  db->stream = created;
  if (account != nullptr && fclose(account) != 0) {
    int saved = errno;
    fclose(created);
    db->stream = nullptr;
    unlinkat(db->directory_fd, new_name, 0);
    errno = saved;
    return 0;
  }
  // Changed records go through the buffer; runs of unchanged lines larger
  // than it are written straight from the file's buffer.
  setvbuf(db->stream, nullptr, _IOFBF, size_t{64} * 1024);

  int ok = write_all(db);
  int saved = ok ? 0 : errno;
  if (fflush(db->stream) != 0 && ok) {
    ok = 0;
    saved = errno;
  }
  FILE* written = db->stream;
  db->stream = nullptr;
  if (fsync(fileno(written)) != 0 && ok) {
    ok = 0;
    saved = errno;
  }
  if (fclose(written) != 0 && ok) {
    ok = 0;
    saved = errno;
  }
  if (!ok) {
    unlinkat(db->directory_fd, new_name, 0);
    errno = saved;
    return 0;
  }
  return 1;
}

// The first phase of the write-back of an open, writable, modified
// database (already marked closed): the backup and the new file, written
// and synced. May leave db->stream open on failure; db_prepare closes it.
int write_back(account_db* db) {
  const record_ops* ops = db->operations;
  if (ops->close_hook != nullptr && ops->close_hook() == 0) return 0;

  char backup_buffer[kNameSize];
  char new_buffer[kNameSize];
  const char* backup_name =
      derived_name(db, "-", backup_buffer, sizeof backup_buffer);
  const char* new_name = derived_name(db, "+", new_buffer, sizeof new_buffer);
  if (backup_name == nullptr || new_name == nullptr) return 0;

  struct stat status;
  if (!back_up_old_file(db, backup_name, &status)) return 0;
  if (!write_new_file(db, new_name, &status)) return 0;
  db->prepared = true;
  return 1;
}

// The status of the account file's own name; a symbolic link there is not
// followed. 0, or -1 with errno.
int stat_file_name(const account_db* db, struct stat* status) {
  return fstatat(db->directory_fd, base_name(db), status, AT_SYMLINK_NOFOLLOW);
}

// Renames the new file, `new_name` in the file's directory, onto the
// account file's own name there.
int rename_onto_file_name(const account_db* db, const char* new_name) {
  return renameat(db->directory_fd, new_name, db->directory_fd, base_name(db));
}

// The directory part of a path, as the text before its last '/' ("/" for
// a file in the root, "." without a '/').
std::string_view directory_of(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string_view(path, static_cast<size_t>(slash - path));
}

account_db* first_to_sync = nullptr;

// Removes `name` from the directory `dir_fd`, keeping errno.
void remove_quietly(int dir_fd, const char* name) {
  int saved = errno;
  unlinkat(dir_fd, name, 0);
  errno = saved;
}

// The names of one locking attempt: whole, for the messages, and as they
// stand in the file's directory, for the calls.
struct lock_names {
  int dir_fd;
  char temp[kLockNameSize];  // "FILE.PID"
  char lock[kLockNameSize];  // "FILE.lock"
  const char* temp_in_dir;
  const char* lock_in_dir;
};

// The lock and temporary names of the database, whose directory is open.
void name_lock_files(const account_db* db, lock_names* names) {
  char pid_suffix[32];
  snprintf(pid_suffix, sizeof pid_suffix, ".%lu",
           static_cast<unsigned long>(getpid()));
  names->dir_fd = db->directory_fd;
  // file_name leaves room for both suffixes: neither is ever cut.
  names->temp_in_dir =
      derived_name(db, pid_suffix, names->temp, sizeof names->temp);
  names->lock_in_dir =
      derived_name(db, ".lock", names->lock, sizeof names->lock);
}

// Waits, bounded, for the advisory lock that our own lockers hold while
// they judge and replace a stale lock file.
int lock_for_judging(int fd) {
  for (int waited = 0;; ++waited) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
    if (errno != EWOULDBLOCK && errno != EINTR) return 0;
    if (waited >= kJudgeWaitMs) {
      errno = EWOULDBLOCK;
      return 0;
    }
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

enum class Judgement { taken, retry, failed };

// Ends a judgement that failed: closes the judged file (fd -1: none is
// open), prints the message when `report` is set, and leaves `error` in
// errno.
Judgement judgement_failed(int fd, int error, bool report, const char* format,
                           ...) __attribute__((format(printf, 4, 5)));
Judgement judgement_failed(int fd, int error, bool report, const char* format,
                           ...) {
  if (fd >= 0) close(fd);
  if (report) {
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
  }
  errno = error;
  return Judgement::failed;
}

// Reads the process id that the judged lock file `fd` holds into *owner.
// A file without one fails the judgement: `fd` is closed, the message
// printed when `report` is set, and false returned with EINVAL.
bool read_lock_owner(int fd, const char* lock_name, bool report, pid_t* owner) {
  char text[kLockTextSize + 1];
  ssize_t got = read(fd, text, kLockTextSize);
  if (got <= 0) {
    judgement_failed(fd, EINVAL, report,
                     "%s: existing lock file %s without a PID\n", prog_name,
                     lock_name);
    return false;
  }
  text[got] = '\0';
  // Zero and negative numbers name no single process: probed, they would
  // reach whole process groups and make the file look held for ever.
  if (!text_to_pid(text, owner) || *owner <= 0) {
    judgement_failed(fd, EINVAL, report,
                     "%s: existing lock file %s with an invalid PID '%s'\n",
                     prog_name, lock_name, text);
    return false;
  }
  return true;
}

// Whether the owner named in a lock file keeps it held. Only "no such
// process" makes a lock stale: a probe refused for lack of permission means
// that its owner runs. A file naming this very process is stale too: the
// descriptor does not hold it, so an earlier process with the same id left
// it (a crash before a reboot, or in a container whose ids start afresh
// each time), and no one else can be its owner.
bool owner_runs(pid_t owner) {
  return owner != getpid() && (kill(owner, 0) == 0 || errno != ESRCH);
}

// Replaces the stale lock file `fd` (whose status is *judged) by our
// temporary file, provided the lock name still refers to that very file;
// closes `fd`. Judgement::retry when the name vanished or another locker
// replaced the file first.
Judgement replace_stale_lock(int fd, const struct stat* judged,
                             const lock_names& names, bool report) {
  struct stat current;
  if (fstatat(names.dir_fd, names.lock_in_dir, &current, AT_SYMLINK_NOFOLLOW) !=
      0) {
    int saved = errno;
    close(fd);
    if (saved == ENOENT) return Judgement::retry;
    errno = saved;
    return Judgement::failed;
  }
  if (current.st_dev != judged->st_dev || current.st_ino != judged->st_ino) {
    // Another locker replaced the stale file after we opened it.
    close(fd);
    return Judgement::retry;
  }
  if (unlinkat(names.dir_fd, names.lock_in_dir, 0) != 0 ||
      linkat(names.dir_fd, names.temp_in_dir, names.dir_fd, names.lock_in_dir,
             0) != 0) {
    int saved = errno;
    return judgement_failed(fd, saved, report, "%s: cannot get lock %s: %s\n",
                            prog_name, names.lock, strerror(saved));
  }
  close(fd);
  return Judgement::taken;
}

// The lock name exists: judge the file it names and, when its owner is gone,
// replace it by our temporary file. The judging and the replacement happen
// under an advisory lock on the judged file, and the name is removed only
// while it still refers to that very file, so two lockers that judged the
// same stale file cannot both end up believing they hold the lock.
Judgement judge_existing_lock(const lock_names& names, bool name_existed,
                              bool report) {
  const char* lock_name = names.lock;
  // A lock file is only ever made by a hard link, so a symbolic link or a
  // fifo at its name was planted: neither is followed nor waited on.
  int fd = openat(names.dir_fd, names.lock_in_dir,
                  O_RDWR | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // The lock name existed when our link failed; gone now, it was released
  // in between and the link is worth another try.
  if (fd < 0 && errno == ENOENT && name_existed) return Judgement::retry;
  if (fd < 0) {
    return judgement_failed(-1, EINVAL, report, "%s: %s: %s\n", prog_name,
                            lock_name, strerror(errno));
  }
  struct stat judged;
  if (!lock_for_judging(fd) || fstat(fd, &judged) != 0) {
    int saved = errno;
    return judgement_failed(fd, saved, report, "%s: cannot get lock %s: %s\n",
                            prog_name, lock_name, strerror(saved));
  }

  pid_t owner;
  if (!read_lock_owner(fd, lock_name, report, &owner)) return Judgement::failed;
  if (owner_runs(owner)) {
    return judgement_failed(fd, EEXIST, report,
                            "%s: lock %s already used by PID %lu\n", prog_name,
                            lock_name, static_cast<unsigned long>(owner));
  }
  return replace_stale_lock(fd, &judged, names, report);
}

// Creates the temporary lock file holding our process id and its NUL.
int write_temp_file(const lock_names& names, bool report) {
  const char* temp_name = names.temp;
  int fd = open_plain_file(names.dir_fd, names.temp_in_dir, 0600);
  if (fd < 0) {
    int saved = errno;
    if (report) {
      fprintf(stderr, "%s: %s: %s\n", prog_name, temp_name, strerror(saved));
    }
    errno = saved;
    return 0;
  }
  char text[32];
  int length =
      snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(getpid()));
  ssize_t size = length + 1;
  errno = 0;
  ssize_t wrote = write(fd, text, static_cast<size_t>(size));
  int closed = close(fd);
  if (wrote != size || closed != 0) {
    int saved = errno != 0 ? errno : ENOSPC;
    if (report) {
      fprintf(stderr, "%s: %s: %s\n", prog_name, temp_name, strerror(saved));
    }
    unlinkat(names.dir_fd, names.temp_in_dir, 0);
    errno = saved;
    return 0;
  }
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading and in-memory edits.

int db_open(account_db* db, int open_flags) {
  if (db->opened || db->prepared) {
    errno = EINVAL;
    return 0;
  }
  if ((open_flags & ~(O_RDWR | O_CREAT)) != 0) {
    errno = EINVAL;
    return 0;
  }
  db->read_only = (open_flags & ~O_CREAT) == O_RDONLY;
  if (!db->read_only && !db->lock_held) {
    errno = EACCES;
    return 0;
  }
  start_empty(db);

  int fd = -1;
  if (open_directory(db)) {
    fd = openat(db->directory_fd, base_name(db),
                (db->read_only ? O_RDONLY : O_RDWR) | O_NOCTTY | O_NONBLOCK |
                    O_NOFOLLOW);
  }
  db->stream = nullptr;
  if (fd < 0) {
    if ((open_flags & O_CREAT) != 0 && errno == ENOENT) {
      db->opened = 1;
      return 1;
    }
    return 0;
  }
  db->stream = fdopen(fd, db->read_only ? "r" : "r+");
  if (db->stream == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
    return 0;
  }

  if (!read_opened_file(db, fd)) return 0;
  db->opened = 1;
  return 1;
}

namespace {

// Closes the account stream of an open database and releases its entries.
void close_open_database(account_db* db) {
  if (db->stream != nullptr) {
    fclose(db->stream);
    db->stream = nullptr;
  }
  db_free_entries(db);
  db->opened = 0;
}

}  // namespace

int db_prepare(account_db* db) {
  if (!db->opened) {
    errno = EINVAL;
    return 0;
  }
  // Read-only: opened so, or prepared already.
  if (db->read_only) return 1;
  db->changed_elsewhere = false;
  int ok = 1;
  if (db->parse_failed) {
    // A look-up may have missed its record: what was done cannot be
    // trusted to be all that was asked.
    ok = 0;
    errno = ENOMEM;
  } else if (db->modified) {
    ok = write_back(db);
  }
  int saved = errno;
  if (ok) {
    // What is committed is what was prepared: no more edits.
    db->read_only = 1;
    if (db->stream != nullptr) {
      fclose(db->stream);
      db->stream = nullptr;
    }
  } else {
    close_open_database(db);
  }
  errno = saved;
  return ok;
}

int db_verify(account_db* db) {
  if (!db->prepared) return 1;
  db->changed_elsewhere = false;
  struct stat now;
  if (stat_file_name(db, &now) != 0) {
    if (errno != ENOENT) return 0;
    // Gone: another program removed or renamed it. A file that did not
    // exist at the open may still be missing.
    return db->file_read ? changed_since_read(db) : 1;
  }
  if (!same_as_read(db, &now)) return changed_since_read(db);
  return 1;
}

int db_commit(account_db* db) {
  if (!db->prepared) return 1;
  char new_buffer[kNameSize];
  const char* new_name = derived_name(db, "+", new_buffer, sizeof new_buffer);
  if (new_name == nullptr || rename_onto_file_name(db, new_name) != 0) {
    return 0;
  }
  db->prepared = false;
  caches_need_flush = true;
  if (!db->sync_pending) {
    db->sync_pending = true;
    db->next_to_sync = first_to_sync;
    first_to_sync = db;
  }
  return 1;
}

void db_sync_committed() {
  // A handful of databases: each directory is compared with those of the
  // databases synced before it.
  for (account_db* db = first_to_sync; db != nullptr; db = db->next_to_sync) {
    std::string_view directory = directory_of(db->file_name);
    bool synced = false;
    for (account_db* earlier = first_to_sync; earlier != db && !synced;
         earlier = earlier->next_to_sync) {
      synced = directory_of(earlier->file_name) == directory;
    }
    // The files are in place already: a failure here is not reported.
    if (!synced) {
      int saved = errno;
      fsync(db->directory_fd);
      errno = saved;
    }
  }
  while (first_to_sync != nullptr) {
    account_db* db = first_to_sync;
    first_to_sync = db->next_to_sync;
    db->next_to_sync = nullptr;
    db->sync_pending = false;
  }
}

int db_close(account_db* db) {
  if (!db->opened) {
    errno = EINVAL;
    return 0;
  }
  int ok = db_prepare(db) && db_verify(db) && db_commit(db);
  int saved = errno;
  db_sync_committed();
  if (db->opened) close_open_database(db);
  errno = saved;
  return ok;
}

namespace {

// The first entry holding a record of that name, or null (ENOENT). A table
// without names has none (EINVAL).
db_entry* first_named(account_db* db, const char* name) {
  if (db->operations->record_name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  db_name_index::slot* slot = index_find(db, name);
  if (slot != nullptr && !confirm_chain(db, &slot->first)) return nullptr;
  if (slot == nullptr || slot->first == 0) {
    errno = ENOENT;
    return nullptr;
  }
  return db_entry_numbered(db, slot->first);
}

// Puts `copy`, a record of the same name, in place of the entry's record;
// the cursor moves to the entry.
void replace_record(account_db* db, db_entry* entry, void* copy) {
  // The name stays, so the entry keeps its place in the index.
  db->operations->free_record(entry->eptr);
  entry->eptr = copy;
  entry->changed = 1;
  db->modified = 1;
  db->position = entry;
}

// Adds a changed entry holding `copy`, a record of a new name, before the
// first '+' or '-' entry, at the end when there is none. 0 with ENOMEM,
// `copy` dropped and nothing changed.
int add_record(account_db* db, void* copy) {
  const record_ops* ops = db->operations;
  uint32_t number = 0;
  db_entry* entry = new_entry(db, copy, &number);
  if (entry == nullptr) {
    ops->free_record(copy);
    errno = ENOMEM;
    return 0;
  }
  entry->changed = 1;
  db_entry* before = first_plus_minus(db);
  if (before != nullptr) {
    insert_before(db, before, entry, number);
  } else {
    append_entry(db, entry, number);
  }
  if (!index_insert(db, entry, number)) {
    take_out(db, entry);
    ops->free_record(copy);
    errno = ENOMEM;
    return 0;
  }
  note_new_entry(db, entry, before != nullptr);
  db->modified = 1;
  return 1;
}

// Whether a second record of the name follows `entry`, the first. 1 or 0;
// -1 with ENOMEM.
int has_namesake(account_db* db, db_entry* entry) {
  if (!confirm_chain(db, &entry->namesake_number)) return -1;
  return entry->namesake_number != 0;
}

}  // namespace

db_entry* db_first_entry_named(account_db* db, const char* name) {
  db_name_index::slot* slot = index_find(db, name);
  if (slot == nullptr || !confirm_chain(db, &slot->first)) return nullptr;
  return db_entry_numbered(db, slot->first);
}

const void* db_locate(account_db* db, const char* name) {
  if (!db->opened) {
    errno = EINVAL;
    return nullptr;
  }
  db_entry* entry = first_named(db, name);
  if (entry == nullptr) return nullptr;
  db->position = entry;
  return entry->eptr;
}

int db_update(account_db* db, const void* record) {
  if (!db->opened || db->read_only || db->operations->record_name == nullptr) {
    errno = EINVAL;
    return 0;
  }
  const record_ops* ops = db->operations;
  void* copy = ops->clone_record(record, &db->arena);
  if (copy == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  const char* name = ops->record_name(record);
  db_entry* entry = first_named(db, name);
  if (entry == nullptr && errno == ENOMEM) {
    ops->free_record(copy);
    errno = ENOMEM;
    return 0;
  }
  if (entry == nullptr) return add_record(db, copy);
  int twice = has_namesake(db, entry);
  if (twice != 0) {
    int saved = ENOMEM;
    if (twice > 0) {
      print_duplicate(name, db->file_name);
      saved = errno;
    }
    ops->free_record(copy);
    errno = saved;
    return 0;
  }
  replace_record(db, entry, copy);
  return 1;
}

int db_append(account_db* db, const void* record) {
  if (!db->opened || db->read_only) {
    errno = EINVAL;
    return 0;
  }
  void* copy = db->operations->clone_record(record, &db->arena);
  if (copy == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  uint32_t number = 0;
  db_entry* entry = new_entry(db, copy, &number);
  if (entry == nullptr) {
    db->operations->free_record(copy);
    errno = ENOMEM;
    return 0;
  }
  entry->changed = 1;
  append_entry(db, entry, number);
  if (!index_append(db, entry, number)) {
    take_out(db, entry);
    db->operations->free_record(copy);
    errno = ENOMEM;
    return 0;
  }
  note_new_entry(db, entry, false);
  db->modified = 1;
  return 1;
}

int db_remove(account_db* db, const char* name) {
  if (!db->opened || db->read_only) {
    errno = EINVAL;
    return 0;
  }
  db_entry* entry = first_named(db, name);
  if (entry == nullptr) return 0;
  int twice = has_namesake(db, entry);
  if (twice < 0) return 0;
  if (twice > 0) {
    print_duplicate(name, db->file_name);
    return 0;
  }
  db_unlink_entry(db, entry);
  db_free_entry(db, entry);
  return 1;
}

void db_unlink_entry(account_db* db, db_entry* entry) {
  take_out(db, entry);
  db->modified = 1;
}

void db_free_entry(account_db* db, db_entry* entry) {
  if (entry->eptr != nullptr) db->operations->free_record(entry->eptr);
  entry->eptr = nullptr;
}

void db_mark_changed(account_db* db, db_entry* entry) {
  entry->changed = 1;
  db->modified = 1;
}

db_entry* db_insert_after(account_db* db, db_entry* after, const void* record) {
  void* copy = db->operations->clone_record(record, &db->arena);
  if (copy == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  uint32_t number = 0;
  db_entry* entry = new_entry(db, copy, &number);
  if (entry == nullptr) {
    db->operations->free_record(copy);
    errno = ENOMEM;
    return nullptr;
  }
  entry->changed = 1;
  insert_after(db, after, entry, number);
  if (!index_insert(db, entry, number)) {
    take_out(db, entry);
    db->operations->free_record(copy);
    errno = ENOMEM;
    return nullptr;
  }
  // Its place among the '+'/'-' entries is not known here.
  if (plus_minus_key(db, entry)) db->plus_minus_known = false;
  db->modified = 1;
  return entry;
}

namespace {

// Room for the numbers of the parts of one merge, sorted, and for which of
// them left the head's chain.
struct part_scratch {
  uint32_t* sorted = nullptr;
  bool* unchained = nullptr;
  ~part_scratch() {
    free(sorted);
    free(unchained);
  }
  // 0 with ENOMEM.
  int reserve(size_t count) {
    sorted = static_cast<uint32_t*>(malloc(count * sizeof *sorted));
    unchained = static_cast<bool*>(calloc(count, sizeof *unchained));
    if (sorted == nullptr || unchained == nullptr) {
      errno = ENOMEM;
      return 0;
    }
    return 1;
  }
};

// Takes the parts of a merge out of the list and the index. The parts of
// the head's name follow the head in its chain: they leave it in one walk
// from the head to the last of them, instead of a walk from the chain's
// start for each, which for a name that stands many times in several
// merge sets would cost time in the square of their number.
void take_out_parts(account_db* db, db_entry* head, db_entry* const* parts,
                    size_t count, part_scratch* scratch) {
  uint32_t* sorted = scratch->sorted;
  for (size_t i = 0; i < count; ++i) sorted[i] = entry_number(db, parts[i]);
  std::sort(sorted, sorted + count);
  size_t found = 0;
  for (uint32_t* link = indexed(db, head) ? &head->namesake_number : nullptr;
       link != nullptr && *link != 0 && found < count;) {
    db_entry* e = db_entry_numbered(db, *link);
    uint32_t* at = std::lower_bound(sorted, sorted + count, *link);
    if (at == sorted + count || *at != *link) {
      link = &e->namesake_number;
      continue;
    }
    scratch->unchained[at - sorted] = true;
    ++found;
    *link = e->namesake_number;
    e->namesake_number = 0;
  }
  for (size_t i = 0; i < count; ++i) {
    db_entry* part = db_entry_numbered(db, sorted[i]);
    if (!scratch->unchained[i]) index_remove(db, part);
    unlink_from_list(db, part);
  }
}

// Whether the lines of `parts` follow the line of `head` directly in the
// file's buffer, one newline between each.
bool lines_stand_together(const account_db* db, const db_entry* head,
                          db_entry* const* parts, size_t count) {
  const char* begin = db->buffer;
  const char* end = db->buffer + db->buffer_length;
  if (begin == nullptr || head->line < begin || head->line >= end) return false;
  const char* next = head->line + head->line_length;
  for (size_t i = 0; i < count; ++i) {
    if (next >= end || *next != '\n' || parts[i]->line != next + 1) {
      return false;
    }
    next = parts[i]->line + parts[i]->line_length;
  }
  return true;
}

}  // namespace

int db_merge_lines(account_db* db, db_entry* head, db_entry* const* parts,
                   size_t count) {
  if (count == 0) return 1;
  // A part whose continuation the end of the file cut off is joined as it
  // was read, without that backslash: written with a line after it, the
  // backslash would continue the joined text onto that line.
  bool cut_off = false;
  size_t length = head->line_length;
  for (size_t i = 0; i < count; ++i) {
    length += 1 + parts[i]->line_length;
    if (dangling_continuation(db, parts[i]->line, parts[i]->line_length)) {
      cut_off = true;
      --length;
    }
  }
  if (length > kMaxLineLength) {
    errno = EFBIG;
    return 0;
  }
  // Each part follows the head: merged away, it leaves the head behind.
  for (size_t i = 0; i < count; ++i) {
    TARNIX_ASSERT(parts[i]->previous_number != 0);
  }
  part_scratch scratch;
  if (!scratch.reserve(count)) return 0;
  if (!cut_off && lines_stand_together(db, head, parts, count)) {
    // The joined text is already in the buffer, from the head's first byte
    // to the last part's last; the byte after it stays what it was.
    head->line_length = static_cast<unsigned int>(length);
    take_out_parts(db, head, parts, count, &scratch);
    return 1;
  }
  auto* joined = static_cast<char*>(db_arena_alloc(&db->arena, length + 1));
  if (joined == nullptr) return 0;
  char* out = joined;
  memcpy(out, head->line, head->line_length);
  out += head->line_length;
  for (size_t i = 0; i < count; ++i) {
    size_t part_length = parts[i]->line_length;
    if (dangling_continuation(db, parts[i]->line, part_length)) --part_length;
    *out++ = '\n';
    memcpy(out, parts[i]->line, part_length);
    out += part_length;
  }
  // What followed the last part: its newline, or nothing at the end of a
  // file without a final newline.
  const db_entry* last = parts[count - 1];
  *out = last->line[last->line_length] == '\n' ? '\n' : '\0';
  head->line = joined;
  head->line_length = static_cast<unsigned int>(length);
  take_out_parts(db, head, parts, count, &scratch);
  return 1;
}

int db_rewind(account_db* db) {
  if (!db->opened) {
    errno = EINVAL;
    return 0;
  }
  db->position = nullptr;
  return 1;
}

namespace {

// Tells which lines hold a text. The lines read lie in the file's buffer
// in file order, so one search runs through the buffer from a line to the
// next place of the text, and the lines before that place need no search
// of their own.
class text_finder {
 public:
  text_finder(const account_db* db, const char* text)
      : text_(text),
        length_(strlen(text)),
        buffer_(db->buffer),
        end_(db->buffer + db->buffer_length) {}

  bool holds(const db_entry* entry) {
    if (length_ == 0) return true;
    const char* line = entry->line;
    const char* line_end = line + entry->line_length;
    if (buffer_ == nullptr || line < buffer_ || line_end > end_) {
      return memmem(line, entry->line_length, text_, length_) != nullptr;
    }
    if (found_ == nullptr || found_ < line) {
      const void* at =
          memmem(line, static_cast<size_t>(end_ - line), text_, length_);
      found_ = at != nullptr ? static_cast<const char*>(at) : end_;
    }
    // found_ is the first place of the text at or after the line's start:
    // the line holds the text when that place lies wholly within it.
    return found_ + length_ <= line_end;
  }

 private:
  const char* text_;
  size_t length_;
  const char* buffer_;
  const char* end_;
  const char* found_ = nullptr;
};

}  // namespace

const void* db_next(account_db* db) { return db_next_mentioning(db, ""); }

const void* db_next_mentioning(account_db* db, const char* text) {
  if (!db->opened) {
    errno = EINVAL;
    return nullptr;
  }
  text_finder finder(db, text);
  db_entry* entry =
      db->position != nullptr ? db_next_entry(db, db->position) : db->first;
  for (; entry != nullptr; entry = db_next_entry(db, entry)) {
    db->position = entry;
    // A record's texts are pieces of its line: a line still unparsed that
    // does not hold the text cannot give a record that does.
    if (entry->unparsed && !finder.holds(entry)) continue;
    if (!parse_entry(db, entry)) {
      parse_failure(db);
      return nullptr;
    }
    if (entry->eptr != nullptr) return entry->eptr;
  }
  db->position = nullptr;
  return nullptr;
}

const void* db_entry_record(account_db* db, db_entry* entry) {
  if (!parse_entry(db, entry)) {
    parse_failure(db);
    return nullptr;
  }
  if (entry->eptr == nullptr) errno = EINVAL;
  return entry->eptr;
}

int db_set_name(account_db* db, const char* path) {
  size_t length = strnlen(path, sizeof db->file_name - 1);
  close_directory(db);
  memcpy(db->file_name, path, length);
  db->file_name[length] = '\0';
  db->top_length = 0;
  db->path_overridden = 1;
  return 1;
}

int db_set_name_beneath(account_db* db, const char* path, size_t top_length) {
  size_t length = strlen(path);
  if (length >= sizeof db->file_name) {
    errno = ENAMETOOLONG;
    return 0;
  }
  TARNIX_ASSERT(top_length > 0 && top_length < length &&
                path[top_length] == '/');
  db_set_name(db, path);
  db->top_length = top_length;
  return 1;
}

const char* db_name(account_db* db) { return db->file_name; }

bool db_present(account_db* db) {
  struct stat status;
  if (open_directory(db) && fstatat(db->directory_fd, base_name(db), &status,
                                    AT_SYMLINK_NOFOLLOW) == 0) {
    return true;
  }
  return errno != ENOENT && errno != ENOTDIR;
}

// Releases everything the open database holds at once: the records with
// the arena, the entries, the file's bytes, the index. Records and lines
// hold password texts, so their bytes are overwritten first.
void db_free_entries(account_db* db) {
  db->first = nullptr;
  db->last = nullptr;
  db->position = nullptr;
  db->plus_minus = nullptr;
  db->plus_minus_known = false;
  db_arena_release(&db->arena);
  release_entries(db);
  index_release(db);
  if (db->buffer != nullptr) {
    explicit_bzero(db->buffer, db->buffer_length);
    free(db->buffer);
  }
  db->buffer = nullptr;
  db->buffer_length = 0;
}

namespace {

// A large piece gets a block of its own behind the newest one, which keeps
// its free space. Null with ENOMEM.
void* take_own_block(db_arena* arena, size_t size) {
  size_t header = round_up(sizeof(db_arena_block));
  auto* block = static_cast<db_arena_block*>(malloc(header + size));
  if (block == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  block->size = size;
  if (arena->blocks != nullptr) {
    block->previous = arena->blocks->previous;
    arena->blocks->previous = block;
  } else {
    // Alone, it is the newest block, with no space left.
    block->previous = nullptr;
    arena->blocks = block;
    arena->free_space = block_data(block) + size;
    arena->free_size = 0;
  }
  return block_data(block);
}

// Makes a new block of kArenaBlock bytes the newest, all of it free. 0 with
// ENOMEM.
int start_block(db_arena* arena) {
  size_t header = round_up(sizeof(db_arena_block));
  auto* block = static_cast<db_arena_block*>(malloc(header + kArenaBlock));
  if (block == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  block->size = kArenaBlock;
  block->previous = arena->blocks;
  arena->blocks = block;
  arena->free_space = block_data(block);
  arena->free_size = kArenaBlock;
  return 1;
}

// `size` bytes at a multiple of `align` (a power of two at most kAlign).
void* arena_take(db_arena* arena, size_t size, size_t align) {
  size_t skip =
      (0 - reinterpret_cast<uintptr_t>(arena->free_space)) & (align - 1);
  if (arena->free_space == nullptr || skip + size > arena->free_size) {
    if (size > kArenaBlock / 4) return take_own_block(arena, size);
    if (!start_block(arena)) return nullptr;
    skip = 0;
  }
  char* piece = arena->free_space + skip;
  arena->free_space += skip + size;
  arena->free_size -= skip + size;
  return piece;
}

}  // namespace

void* db_arena_alloc(db_arena* arena, size_t size) {
  return arena_take(arena, size == 0 ? 1 : size, alignof(void*));
}

char* db_arena_strdup(db_arena* arena, const char* text) {
  size_t size = strlen(text) + 1;
  auto* copy = static_cast<char*>(arena_take(arena, size, 1));
  if (copy != nullptr) memcpy(copy, text, size);
  return copy;
}

void db_arena_release(db_arena* arena) {
  db_arena_block* block = arena->blocks;
  while (block != nullptr) {
    db_arena_block* previous = block->previous;
    size_t used =
        block == arena->blocks ? block->size - arena->free_size : block->size;
    explicit_bzero(block_data(block), used);
    free(block);
    block = previous;
  }
  *arena = db_arena{};
}

int db_read_line(FILE* stream, char** buffer, size_t* capacity, size_t* length,
                 bool continued) {
  size_t used = 0;
  size_t piece = 0;  // where the current physical line starts
  bool read_any = false;
  for (;;) {
    int c = getc(stream);
    if (c == EOF) {
      if (ferror(stream)) return -1;
      break;
    }
    read_any = true;
    if (used + 2 > *capacity) {
      size_t grown = *capacity < 4096 ? 4096 : *capacity * 2;
      auto* larger = static_cast<char*>(realloc(*buffer, grown));
      if (larger == nullptr) {
        errno = ENOMEM;
        return -1;
      }
      *buffer = larger;
      *capacity = grown;
    }
    (*buffer)[used++] = static_cast<char>(c);
    if (c != '\n') continue;
    if (continued && used - piece >= 2 && (*buffer)[used - 2] == '\\') {
      used -= 2;
      piece = used;
      continue;
    }
    break;
  }
  if (!read_any) return 0;
  (*buffer)[used] = '\0';
  *length = used;
  return 1;
}

// ---------------------------------------------------------------------------
// Locking.

namespace {

// Makes the lock name a second link to our temporary file, judging a lock
// file found at that name and replacing it when its owner is gone. On
// failure the temporary file is removed; 0 with errno.
int link_lock_name(const lock_names& names, bool report) {
  for (int round = 0;; ++round) {
    if (linkat(names.dir_fd, names.temp_in_dir, names.dir_fd, names.lock_in_dir,
               0) == 0) {
      return 1;
    }
    if (round == kTakeoverRounds) {
      int saved = errno;
      if (report) {
        fprintf(stderr, "%s: cannot get lock %s: %s\n", prog_name, names.lock,
                strerror(saved));
      }
      remove_quietly(names.dir_fd, names.temp_in_dir);
      errno = saved;
      return 0;
    }
    bool name_existed = errno == EEXIST;
    switch (judge_existing_lock(names, name_existed, report)) {
      case Judgement::taken:
        return 1;
      case Judgement::retry:
        break;
      case Judgement::failed:
        remove_quietly(names.dir_fd, names.temp_in_dir);
        return 0;
    }
  }
}

// Opens the directory of the lock files, or reports why it cannot be had
// (the account file's name and the reason) when `report` is set. 1, or 0
// with errno.
int open_lock_directory(account_db* db, bool report) {
  if (open_directory(db)) return 1;
  int saved = errno;
  if (report) {
    fprintf(stderr, "%s: %s: %s\n", prog_name, db->file_name, strerror(saved));
  }
  errno = saved;
  return 0;
}

}  // namespace

int db_lock_nowait(account_db* db, bool report) {
  if (db->lock_held) return 1;
  if (!open_lock_directory(db, report)) return 0;
  lock_names names;
  name_lock_files(db, &names);

  if (!write_temp_file(names, report)) return 0;
  if (!link_lock_name(names, report)) return 0;

  // The lock name must now be a second link to our own temporary file.
  struct stat status;
  if (fstatat(names.dir_fd, names.temp_in_dir, &status, AT_SYMLINK_NOFOLLOW) ==
          0 &&
      status.st_nlink == 2) {
    unlinkat(names.dir_fd, names.temp_in_dir, 0);
    ++held_lock_count;
    db->lock_held = 1;
    return 1;
  }
  int saved = errno;
  if (report) {
    fprintf(stderr, "%s: %s: lock file already used\n", prog_name, names.temp);
  }
  remove_quietly(names.dir_fd, names.temp_in_dir);
  errno = saved;
  return 0;
}

int db_lock(account_db* db) {
  if (db->path_overridden) {
    // A directory that cannot be reached (missing, or leading out of the
    // tree) does not come back by waiting: it fails at once, reported.
    if (!db->lock_held && !open_lock_directory(db, true)) return 0;
    // A rebased tree has no system lock to wait in; root retries the lock
    // file once a second, and only the last failure is reported.
    for (int attempt = 1;; ++attempt) {
      bool last = attempt == kLockAttempts;
      if (db_lock_nowait(db, last)) return 1;
      if (geteuid() != 0) {
        fprintf(stderr, "%s: Permission denied.\n", prog_name);
        return 0;
      }
      if (last) return 0;
      sleep(1);
    }
  }

  if (held_lock_count == 0 && lckpwdf() == -1) {
    int saved = errno;
    if (geteuid() != 0) fprintf(stderr, "%s: Permission denied.\n", prog_name);
    errno = saved;
    return 0;
  }
  if (db->lock_held) return 1;
  if (db_lock_nowait(db, true)) return 1;
  int saved = errno;
  ulckpwdf();
  errno = saved;
  return 0;
}

int db_unlock(account_db* db) {
  int saved = errno;
  if (db->opened) close_open_database(db);
  // A prepared or locked database has its directory open.
  if (db->prepared) {
    db->prepared = false;
    char new_buffer[kNameSize];
    const char* new_name = derived_name(db, "+", new_buffer, sizeof new_buffer);
    if (new_name != nullptr) unlinkat(db->directory_fd, new_name, 0);
  }
  int released = 0;
  if (db->lock_held) {
    db->lock_held = 0;
    char lock_buffer[kLockNameSize];
    const char* lock_name =
        derived_name(db, ".lock", lock_buffer, sizeof lock_buffer);
    unlinkat(db->directory_fd, lock_name, 0);
    release_lock_count();
    released = 1;
  }
  errno = saved;
  return released;
}

void release_lock_count() {
  if (held_lock_count <= 0) return;
  if (--held_lock_count > 0) return;
  if (caches_need_flush) {
    flush_account_caches();
    caches_need_flush = false;
  }
  ulckpwdf();
}

// ---------------------------------------------------------------------------
// Write-back.

FILE* open_output_file(int dir_fd, const char* name, const struct stat* status,
                       int attributes_from) {
  // Created with no permission bits; they are set once the owner is right,
  // and the attributes once the mode is, so that it cannot clear an ACL.
  int fd = open_plain_file(dir_fd, name, 0);
  if (fd < 0) return nullptr;
  mode_t mode = status->st_mode & 0664;
  if (fchown(fd, status->st_uid, status->st_gid) != 0 ||
      fchmod(fd, mode) != 0 ||
      (attributes_from >= 0 && copy_xattrs(attributes_from, fd, mode) != 0)) {
    int saved = errno;
    close(fd);
    unlinkat(dir_fd, name, 0);
    errno = saved;
    return nullptr;
  }
  FILE* stream = fdopen(fd, "w");
  if (stream == nullptr) {
    int saved = errno;
    close(fd);
    unlinkat(dir_fd, name, 0);
    errno = saved;
    return nullptr;
  }
  return stream;
}

namespace {

// Runs of unchanged lines that lie one after the other in the file's
// buffer, newlines included, are written in one piece.
struct byte_run {
  const char* start = nullptr;
  size_t length = 0;
};

int flush_run(byte_run* run, FILE* stream) {
  if (run->length > 0 &&
      fwrite(run->start, 1, run->length, stream) != run->length) {
    return 0;
  }
  run->length = 0;
  return 1;
}

// Writes the run so far, then the entry's record through the binding's
// writer. 0 with errno.
int write_changed_entry(const account_db* db, const db_entry* entry,
                        byte_run* run) {
  const void* eptr = entry->eptr;
  // The write-back must never silently skip an entry it was told to write.
  TARNIX_ASSERT(NULL != eptr);
  if (!flush_run(run, db->stream)) return 0;
  errno = 0;
  if (db->operations->write_record(eptr, db->stream) != 0) {
    // Keep what the writer left; a refusal that says nothing is EINVAL.
    if (errno == 0) errno = EINVAL;
    return 0;
  }
  return 1;
}

// Adds an unchanged line, with its newline, to the run, writing the run
// first when the line does not follow it in the buffer. The file's last
// line gets a newline it lacked. 0 with errno.
int write_unchanged_line(const account_db* db, const db_entry* entry,
                         byte_run* run) {
  const char* line = entry->line;
  size_t length = entry->line_length;
  // In a file with continuations, a line that ends in a backslash can only
  // be the last: the file's last line without a newline (the backslash is
  // text), or a continuation that the file's end cut off. Any line written
  // after it would be read as its continuation, so that cannot be written.
  bool ends_in_backslash =
      db->operations->continued_lines && length > 0 && line[length - 1] == '\\';
  if (ends_in_backslash && entry->next_number != 0) {
    errno = EINVAL;
    return 0;
  }
  if (run->length > 0 && run->start + run->length != line &&
      !flush_run(run, db->stream)) {
    return 0;
  }
  if (run->length == 0) run->start = line;
  run->length += length;
  if (line[length] == '\n') {
    ++run->length;
    return 1;
  }
  // The file's last line had no newline: it gets one, unless it ends in a
  // backslash, which would then lose its meaning as text.
  if (!flush_run(run, db->stream)) return 0;
  if (!ends_in_backslash && putc('\n', db->stream) == EOF) return 0;
  return 1;
}

}  // namespace

int write_all(const account_db* db) {
  byte_run run;
  for (const db_entry* entry = db->first; entry != nullptr;
       entry = db_next_entry(db, entry)) {
    if (entry->changed) {
      if (!write_changed_entry(db, entry, &run)) return 0;
    } else if (entry->line != nullptr) {
      if (!write_unchanged_line(db, entry, &run)) return 0;
    }
  }
  return flush_run(&run, db->stream);
}
