// What the engine's own files share, behind the bindings' header: the
// engine's state of a database (db_state, behind account_db::state: the
// entry store, the file's bytes, the arena, the name index, the
// directories held open, the state of the write-back) and where it is
// made; the entry store and the list links, with the inline forms of the
// walk; the file's directory and the names formed in it; the name index;
// the reader and the first-look parse; the release of a database, which
// the open, the close, the write-back and the lock reach; and the db_ names
// that no binding calls. Included by the engine's files
// (accountdb/arena.cpp, accountdb/commonio*.cpp) and by the engine's tests,
// test tools, benchmark and fuzzer only; a binding includes commonio.h.
//
// The state exists from the first call that needs it (engine::need_state:
// db_open, db_lock, db_present, db_file_directory, db_set_name_in_tree),
// so a function that can be called before those copes with none: it has
// nothing open, nothing prepared and no failure to tell. An open database
// always has one.
//
// Rules that hold across these files:
// - The reader (commonio_read.cpp) and the first-look parse (the same file)
//   both end a line for its parse with a NUL put into the file's buffer,
//   at the byte after the line, and restore that byte; and both rely on
//   the rule that a line not parsed yet is indexed under the text before
//   its first ':', which is the name its record would have (line_key).
// - An entry leaves the list and the name index only through take_out or
//   take_out_at (commonio_index.cpp), which keep the cursor, the '+'/'-'
//   mark and the chain of its name true; a record enters only through
//   add_entry (commonio.cpp).
// - The lines read lie in the file's buffer in file order, one after the
//   other with their newlines; a merge in place keeps that, and a line that
//   was joined elsewhere lies outside the buffer. The search for a text in
//   db_next_mentioning (commonio.cpp), which the group passes' walks use,
//   relies on it; the write-back writes runs of such lines in one piece.
#ifndef TARNIX_ACCOUNTDB_COMMONIO_INTERNAL_H
#define TARNIX_ACCOUNTDB_COMMONIO_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <string_view>

#include "accountdb/commonio.h"
#include "support/report.h"

// Where the entries of one open database live: in chunks that never move,
// chunk k holding 1024 << k entries, so that the entry of a number is found
// with one shift. They are released with the database's other memory.
constexpr unsigned kEntryChunkShift = 10;
constexpr unsigned kEntryChunks = 33 - kEntryChunkShift;
struct db_entry_store {
  db_entry* chunks[kEntryChunks];
  uint32_t count;  // entries made so far; the newest has this number
};

// The name index (commonio_index.cpp): an open-addressing table from a
// name to the chain of the entries that hold a record of that name, in file
// order. A slot holds the number of the first entry of its chain, whose
// record (or unparsed line) gives the name, and a tag made of the name's
// hash, so that most probes need no look at the entry; a slot whose chain
// became empty is vacant (a look-up probes on past it, an insertion may
// take it). The table is sized for the names it holds at three quarters
// full, and a hash picks its place by multiplication.
struct db_name_index {
  struct slot {
    uint32_t first;  // 0: vacant or never used
    uint32_t tag;    // 0: never used
  };
  slot* slots;
  size_t capacity;
  size_t used;  // slots ever used
};

// What the engine keeps of one database (account_db::state): made by
// engine::need_state on the first call that needs it, and kept for the
// run: the first six in the engine's static storage (the run's account
// files), any further one allocated. Every state made is on one list
// (engine::state_list), so that the engine reaches all it allocated.
struct db_state {
  db_entry_store entries = {};
  // Set by db_set_name_in_tree: the first top_length bytes of file_name
  // name the top of a tree (the prefix directory), open on top_fd, and the
  // file's directory is resolved in that tree with its top as the root.
  // 0: resolved as the system resolves the path.
  size_t top_length = 0;
  int top_fd = -1;
  // The directory that holds the file's name, opened once, on the first
  // call that needs it, and kept until the database is pointed elsewhere;
  // -1 until then. The lock and temporary files are reached only relative
  // to it.
  int directory_fd = -1;
  // Where the file itself is when its name is a symbolic link: the
  // directory of the file that the links lead to, held open, and that
  // file's path as the messages name it (the top's text, then the path in
  // the tree). Found by every open and presence test; -1 and empty while
  // the file is at its own name. The file, its backup and its new file are
  // reached only relative to it; the link stays as it is.
  int file_directory_fd = -1;
  char file_path[sizeof account_db::file_name] = {};
  // The last operation found something other than a regular file at a
  // name it opens (the file, its lock, temporary, backup or new file), and
  // said so: waiting does not change that.
  bool not_regular = false;
  // The file's bytes as read, with one NUL after them; null when the file
  // did not exist or was empty.
  char* buffer = nullptr;
  size_t buffer_length = 0;
  db_arena arena = {};
  db_name_index* index =
      nullptr;  // first entry of each name; null without names
  // The first entry whose key text begins with '+' or '-' (new records go
  // before it), when plus_minus_known is set.
  db_entry* plus_minus = nullptr;
  bool plus_minus_known = false;
  // A parse after the open ran out of memory: a look-up may have missed a
  // record, so the close fails (ENOMEM) whatever else happened.
  bool parse_failed = false;
  // What the open saw of the file, when it existed: the status taken before
  // its bytes were read.
  bool file_read = false;
  struct stat read_status = {};
  // The last prepare or verify failed because the file was changed since
  // it was read, by a program that took no lock.
  bool changed_elsewhere = false;
  // The new file "FILE+" is written and synced and waits for db_commit;
  // unlocking the database without one removes it.
  bool prepared = false;
  // Where the last prepare, verify or commit failed, when the failure has a
  // known reason: the whole name of the file or directory of the failing
  // call and its error. Empty otherwise.
  char failed_name[sizeof account_db::file_name + 8] = "";
  int failed_error = 0;
  db_state* next_state = nullptr;  // engine::state_list
};

// ---------------------------------------------------------------------------
// The engine's own names of the db_ family: no binding calls them.

// The longest line an entry can hold: the open refuses a longer one, and a
// merge that would make one (EFBIG).
constexpr size_t kMaxLineLength = (size_t{1} << 30) - 1;

// The entry of a number; null for 0. Only on a database that has a state.
inline db_entry* db_entry_numbered(const account_db* db, uint32_t number) {
  if (number == 0) return nullptr;
  uint64_t place = uint64_t{number} - 1 + (uint64_t{1} << kEntryChunkShift);
  unsigned top = 63 - static_cast<unsigned>(__builtin_clzll(place));
  return db->state->entries.chunks[top - kEntryChunkShift] +
         (place - (uint64_t{1} << top));
}
// The entry before `entry` in file order; null when there is none.
inline db_entry* db_previous_entry(const account_db* db,
                                   const db_entry* entry) {
  return db_entry_numbered(db, entry->previous_number);
}

// Overwrites every block of the arena with zeros and releases it
// (arena.cpp).
void db_arena_release(db_arena* arena);

// Releases everything the open database holds at once: the records with
// the arena, the entries, the file's bytes, the index (commonio_close.cpp).
void db_free_entries(account_db* db);

// The lock (commonio_lock.cpp). The number of lock files this process
// holds; whether a write-back was committed since the caches were last
// flushed, which the last unlock then does.
extern int held_lock_count;
extern bool caches_need_flush;
// One attempt at the lock file alone; its failure is printed only when
// `report` is set. 1 or 0 with errno. db_lock makes the attempts.
int db_lock_nowait(account_db* db, bool report);
// The bookkeeping at each release of a lock: the last one flushes the
// name-service caches when a write-back was committed, and releases the
// system password lock.
void release_lock_count();

// The write-back (commonio_writeback.cpp).
// A new, empty plain file `name` in the directory that holds the
// database's file, owned as `status` says, with its mode masked to 0664
// and, unless `attributes_from` is -1, the extended attributes of the file
// open as that descriptor (copy_xattrs). A plain file of one link there is
// replaced; anything else there is refused, and what is no regular file is
// named as such (`shown`: the name in messages). Null with errno.
FILE* open_output_file(account_db* db, const char* name, const char* shown,
                       const struct stat* status, int attributes_from);
// Writes every entry to db->stream: changed records through the binding's
// writer, runs of unchanged lines as their bytes were read. 0 at the first
// failure.
int write_all(const account_db* db);

namespace engine {

// ---------------------------------------------------------------------------
// The engine's state of a database (commonio_state.cpp).

// Every state made, newest first, linked through next_state.
extern db_state* state_list;
// Gives the database its state when it has none yet. 1, or 0 with ENOMEM
// and the database as it was.
int need_state(account_db* db);

// The inline forms of db_next_entry and db_next_namesake, for the engine's
// own walks.
inline db_entry* next_entry(const account_db* db, const db_entry* entry) {
  return db_entry_numbered(db, entry->next_number);
}
inline db_entry* next_namesake(const account_db* db, const db_entry* entry) {
  return db_entry_numbered(db, entry->namesake_number);
}

// ---------------------------------------------------------------------------
// The file's directory and the names in it (commonio_directory.cpp).

// The file's own name in its directory: the text after the last '/' of
// file_name.
const char* base_name(const account_db* db);
// A name derived from file_name and `suffix` ("-", "+", ".lock", ...),
// formatted whole into `buffer` for the messages. Returns its tail, the
// same name in the file's directory, for the calls relative to that
// directory; null with ENAMETOOLONG when the name does not fit, because a
// truncated "%s-" or "%s+" could name the account file itself.
const char* derived_name(const account_db* db, const char* suffix, char* buffer,
                         size_t size);
// Opens the directory that holds the file's name, once (see account_db).
// 1, or 0 with errno.
int open_directory(account_db* db);
// Finds the file itself: follows the symbolic links at its name, as the
// directory is resolved, at most kMaxLinksFollowed of them (then ELOOP),
// and keeps the directory of the file they lead to (file_directory_fd,
// file_path). Nothing at the end of the links (a dangling link) is no
// failure: the file is missing there. 1, or 0 with errno.
int locate_file(account_db* db);
// The directory that holds the file itself, and the file's name there,
// once locate_file has found it.
int file_directory(const account_db* db);
const char* file_base_name(const account_db* db);
// A name derived from the file's own path and `suffix` ("-", "+"), as
// derived_name does, in the directory that holds the file itself.
const char* file_derived_name(const account_db* db, const char* suffix,
                              char* buffer, size_t size);
// Says that `shown` is not a regular file (of mode `mode`), marks the
// database, and returns 0 with EISDIR for a directory, else EINVAL.
int not_regular_file(account_db* db, const char* shown, mode_t mode);
// Opens `name` in the directory `dir_fd` for writing without following a
// symbolic link planted at that name (ELOOP), and refuses anything that is
// not a plain file of one link: a hard link to some other file (EEXIST),
// or no regular file (a device, a fifo, a socket, a directory: *found is
// then its mode, and errno EISDIR or EINVAL; it is never opened). An
// existing plain file is replaced by a new, empty one: whoever made it may
// still hold it open, and what is written here (a backup of the shadow
// file, say) must not reach them. The descriptor, or -1 with errno.
int open_plain_file(int dir_fd, const char* name, mode_t mode, mode_t* found);

// ---------------------------------------------------------------------------
// The entry store, the list links and the '+'/'-' mark
// (commonio_entries.cpp).

// A new entry at the end of the store, all zeros but its record; *number
// is its number. Null with ENOMEM.
db_entry* new_entry(account_db* db, void* record, uint32_t* number_out);
// Releases the store's chunks.
void release_entries(account_db* db);

// The chunk that holds the entry of a number.
inline unsigned entry_chunk(uint32_t number) {
  uint64_t place = uint64_t{number} - 1 + (uint64_t{1} << kEntryChunkShift);
  return 63 - static_cast<unsigned>(__builtin_clzll(place)) - kEntryChunkShift;
}

// The number of an entry of the store. The newest chunk is looked at
// first: that is where entries being linked usually are. Inline, as the
// link below, because the reader links every line it reads.
inline uint32_t entry_number(const account_db* db, const db_entry* entry) {
  auto at = reinterpret_cast<uintptr_t>(entry);
  unsigned newest =
      db->state->entries.count > 0 ? entry_chunk(db->state->entries.count) : 0;
  for (unsigned k = newest + 1; k-- > 0;) {
    const db_entry* chunk = db->state->entries.chunks[k];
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

// Links an entry, number `number`, at the end of the list, before
// `before`, or after `after`. The index is the caller's.
inline void append_entry(account_db* db, db_entry* entry, uint32_t number) {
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
                   uint32_t number);
void insert_after(account_db* db, db_entry* after, db_entry* entry,
                  uint32_t number);
// Takes an entry out of the list, keeping the cursor and the '+'/'-' mark
// true; sets no flag. Called by the take-out functions of the index only.
void unlink_from_list(account_db* db, db_entry* entry);

// Whether the entry's key text begins with '+' or '-': db_update places new
// records before the first such entry.
bool plus_minus_key(const account_db* db, const db_entry* entry);
// The first such entry, or null; found once and kept true.
db_entry* first_plus_minus(account_db* db);
// A new entry went into the list before the first '+'/'-' entry
// (`before_mark`) or at its end.
void note_new_entry(account_db* db, db_entry* entry, bool before_mark);

// ---------------------------------------------------------------------------
// The name index (commonio_index.cpp).

inline const char* record_key(const account_db* db, const db_entry* entry) {
  return db->operations->record_name(entry->eptr);
}

// The name of a line not parsed yet: the text before its first ':' (the
// open made sure there is one, with no NUL byte before it).
inline std::string_view line_key(const db_entry* entry) {
  const auto* colon =
      static_cast<const char*>(memchr(entry->line, ':', entry->line_length));
  return std::string_view(entry->line,
                          static_cast<size_t>(colon - entry->line));
}

// The name under which an entry is indexed.
inline std::string_view entry_key(const account_db* db, const db_entry* entry) {
  if (entry->unparsed) return line_key(entry);
  return std::string_view(record_key(db, entry));
}

inline size_t hash_name(std::string_view name) {
  return std::hash<std::string_view>()(name);
}

// Whether an entry belongs in the index: a table with names, and a record
// or a line not parsed yet.
inline bool indexed(const account_db* db, const db_entry* entry) {
  return db->operations->record_name != nullptr &&
         (entry->eptr != nullptr || entry->unparsed);
}

void index_release(account_db* db);
// The slot of `name`, or null when the name has none.
db_name_index::slot* index_find(const account_db* db, std::string_view name);
// Puts every entry read from the file into the index, in file order;
// `hashes` are the hashes of their names, in file order. 0 with ENOMEM.
int index_read_entries(account_db* db, const size_t* hashes, size_t count);
// Puts a new entry, number `number`, just linked into the list, into its
// chain: at the chain's end (it is the last of its name in file order), or
// at its place in file order. 0 with ENOMEM.
int index_append(account_db* db, db_entry* entry, uint32_t number);
int index_insert(account_db* db, db_entry* entry, uint32_t number);
// The entry leaves its chain (a line found raw when it is parsed); it stays
// in the list.
void index_remove(account_db* db, db_entry* entry);
// The one way an entry leaves the list and the index, keeping the cursor
// and the '+'/'-' mark true; sets no flag. take_out_at is given the link
// of the entry's chain that holds its number (null: it is in no chain);
// take_out searches the chain for it.
void take_out_at(account_db* db, db_entry* entry, uint32_t* link);
void take_out(account_db* db, db_entry* entry);

// ---------------------------------------------------------------------------
// Reading and the parse when a line is first looked at (commonio_read.cpp).

// Sets the descriptor of a database being opened to an empty list, with no
// buffer, arena or index yet.
void start_empty(account_db* db);
// Reads the account file just opened as db->stream (descriptor `fd`) into
// the list and lets the binding accept it. On failure everything read is
// released and the stream closed; 0 with errno.
int read_opened_file(account_db* db, int fd);
// Parses the line of an entry that is not parsed yet; a line found raw
// leaves the index. 1, or 0 with ENOMEM and the entry as it was.
int parse_entry(account_db* db, db_entry* entry);
// A parse after the open that ran out of memory: the database is marked,
// so that it cannot be committed. Returns 0 with ENOMEM.
int parse_failure(account_db* db);
// Parses the entries of a name's chain from *link on until it begins with
// a record or ends; the lines found raw leave it. 1, or 0 with ENOMEM.
int confirm_chain(account_db* db, uint32_t* link);
// Whether a line of the file ends in a backslash whose newline ends the
// file: a continuation that the end of the file cut off, which is read
// without its backslash. `line` lies in the file's buffer, so the byte
// after it can be read.
bool dangling_continuation(const account_db* db, const char* line,
                           size_t length);

// ---------------------------------------------------------------------------
// Closing without a write-back (commonio_close.cpp), which the open's
// failures, the close, the write-back and the lock's release all reach.

// The engine's limit on the names it derives from file_name for the backup
// and the new file.
constexpr size_t kDerivedNameSize = 1024;
// Removes the new file of a database prepared but not committed.
void discard_prepared(account_db* db);
// Closes the account stream of an open database and releases its entries.
void close_open_database(account_db* db);

}  // namespace engine

#endif  // TARNIX_ACCOUNTDB_COMMONIO_INTERNAL_H
