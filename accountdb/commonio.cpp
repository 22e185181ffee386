// The operations the bindings call on an open database: the open, the
// look-ups by name, the edits, the walk and the close. The file is read by
// commonio_read.cpp, locked by commonio_lock.cpp, written back by
// commonio_writeback.cpp and released by commonio_close.cpp; the entries
// (commonio_entries.cpp) and the name index (commonio_index.cpp) are changed
// here only through add_entry and the index's take-out functions.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "accountdb/commonio_internal.h"
#include "support/report.h"

using engine::append_entry;
using engine::close_open_database;
using engine::confirm_chain;
using engine::first_plus_minus;
using engine::index_append;
using engine::index_find;
using engine::index_insert;
using engine::insert_after;
using engine::insert_before;
using engine::new_entry;
using engine::note_new_entry;
using engine::parse_entry;
using engine::parse_failure;
using engine::plus_minus_key;
using engine::read_opened_file;
using engine::start_empty;
using engine::take_out;

namespace {

void print_duplicate(const char* name, const char* file_name) {
  int saved = errno;
  fprintf(stderr,
          _("Multiple entries named '%s' in %s. Please fix this with lantor "
            "or mirvel.\n"),
          name, file_name);
  errno = saved;
}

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

// Where add_entry links a new entry.
enum class placement {
  before_plus_minus,  // before the first '+' or '-' entry, else at the end
  at_end,             // at the very end
  after,              // directly after a given entry
};

// Clones `record` into a new, changed entry, links it into the list at
// `where` (after `after` for placement::after) and into the name index,
// and keeps the '+'/'-' mark true: the one way a record enters the
// database. The new entry, or null with ENOMEM and nothing changed (a
// clone already made is dropped, an entry already linked taken out).
db_entry* add_entry(account_db* db, const void* record, placement where,
                    db_entry* after = nullptr) {
  const record_ops* ops = db->operations;
  void* copy = ops->clone_record(record, &db->state->arena);
  if (copy == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  uint32_t number = 0;
  db_entry* entry = new_entry(db, copy, &number);
  if (entry == nullptr) {
    ops->free_record(copy);
    errno = ENOMEM;
    return nullptr;
  }
  entry->changed = 1;
  db_entry* mark = nullptr;
  switch (where) {
    case placement::before_plus_minus:
      mark = first_plus_minus(db);
      if (mark != nullptr) {
        insert_before(db, mark, entry, number);
      } else {
        append_entry(db, entry, number);
      }
      break;
    case placement::at_end:
      append_entry(db, entry, number);
      break;
    case placement::after:
      insert_after(db, after, entry, number);
      break;
  }
  // At the end of the list, the entry is also the last of its name.
  int in_index = where == placement::at_end ? index_append(db, entry, number)
                                            : index_insert(db, entry, number);
  if (!in_index) {
    take_out(db, entry);
    ops->free_record(copy);
    errno = ENOMEM;
    return nullptr;
  }
  if (where == placement::after) {
    // Its place among the '+'/'-' entries is not known here.
    if (plus_minus_key(db, entry)) db->state->plus_minus_known = false;
  } else {
    note_new_entry(db, entry, mark != nullptr);
  }
  db->modified = 1;
  return entry;
}

// Whether a second record of the name follows `entry`, the first. 1 or 0;
// -1 with ENOMEM.
int has_namesake(account_db* db, db_entry* entry) {
  if (!confirm_chain(db, &entry->namesake_number)) return -1;
  return entry->namesake_number != 0;
}

// Tells which lines hold a text. The lines read lie in the file's buffer
// in file order (the reader's rule, which a merge in place keeps; see
// commonio_internal.h), so one search runs through the buffer from a line
// to the next place of the text, and the lines before that place need no
// search of their own. A line that lies elsewhere is searched alone.
class text_finder {
 public:
  text_finder(const account_db* db, const char* text)
      : text_(text),
        length_(strlen(text)),
        buffer_(db->state->buffer),
        end_(db->state->buffer + db->state->buffer_length) {}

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

int db_open(account_db* db, int open_flags) {
  if (db->opened || (db->state != nullptr && db->state->prepared)) {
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
  if (!engine::need_state(db)) return 0;
  start_empty(db);

  db->state->not_regular = false;
  const char* shown = db->file_name;
  int fd = -1;
  if (engine::locate_file(db)) {
    if (db->state->file_path[0] != '\0') shown = db->state->file_path;
    // What stands there is looked at first, without opening it: opening a
    // device can be an action of its own.
    struct stat found;
    if (fstatat(engine::file_directory(db), engine::file_base_name(db), &found,
                AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(found.st_mode) && !S_ISLNK(found.st_mode)) {
      return engine::not_regular_file(db, shown, found.st_mode);
    }
    // Without waiting on a fifo, and not through a link planted after the
    // links at the name were followed.
    fd = openat(engine::file_directory(db), engine::file_base_name(db),
                (db->read_only ? O_RDONLY : O_RDWR) | O_NOCTTY | O_NONBLOCK |
                    O_NOFOLLOW | O_CLOEXEC);
  }
  db->stream = nullptr;
  if (fd < 0) {
    if ((open_flags & O_CREAT) != 0 && errno == ENOENT) {
      db->opened = 1;
      return 1;
    }
    return 0;
  }
  // Not a byte is read from what is no regular file: a device could give
  // without end, a socket or a fifo whatever someone writes into it.
  struct stat status;
  if (fstat(fd, &status) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return 0;
  }
  if (!S_ISREG(status.st_mode)) {
    close(fd);
    return engine::not_regular_file(db, shown, status.st_mode);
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

int db_close(account_db* db) {
  if (!db->opened) {
    errno = EINVAL;
    return 0;
  }
  int ok = db_prepare(db) && db_verify(db) && db_commit(db);
  int saved = errno;
  if (db->opened) close_open_database(db);
  errno = saved;
  return ok;
}

db_entry* db_first_entry_named(account_db* db, const char* name) {
  if (db->state == nullptr) return nullptr;  // never opened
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
  const char* name = ops->record_name(record);
  db_entry* entry = first_named(db, name);
  if (entry == nullptr && errno == ENOMEM) return 0;
  if (entry == nullptr) {
    return add_entry(db, record, placement::before_plus_minus) != nullptr;
  }
  int twice = has_namesake(db, entry);
  if (twice < 0) return 0;
  if (twice > 0) {
    // The name comes from the record, read from the file.
    print_duplicate(shown_text(name), db->file_name);
    return 0;
  }
  void* copy = ops->clone_record(record, &db->state->arena);
  if (copy == nullptr) {
    errno = ENOMEM;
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
  return add_entry(db, record, placement::at_end) != nullptr;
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
  return add_entry(db, record, placement::after, after);
}

int db_rewind(account_db* db) {
  if (!db->opened) {
    errno = EINVAL;
    return 0;
  }
  db->position = nullptr;
  return 1;
}

const void* db_next(account_db* db) { return db_next_mentioning(db, ""); }

const void* db_next_mentioning(account_db* db, const char* text) {
  if (!db->opened) {
    errno = EINVAL;
    return nullptr;
  }
  text_finder finder(db, text);
  db_entry* entry = db->position != nullptr
                        ? engine::next_entry(db, db->position)
                        : db->first;
  for (; entry != nullptr; entry = engine::next_entry(db, entry)) {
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

void* db_allocate(account_db* db, size_t size) {
  // The open hook allocates too, before the database counts as opened.
  if (db->state == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return db_arena_alloc(&db->state->arena, size);
}
