// Reading an account file into its database: the file's bytes go into
// one buffer, read whole; the line finder splits them into logical lines
// (with continued lines, a backslash directly before a newline goes on
// with the next physical line, unless the file ends there); each line
// becomes an entry whose line is a view of the buffer, and the entries go
// into the name index in file order. A line is parsed at the open only
// when its name cannot be seen by the text before its first ':' (a joined
// line, a continuation cut off by the end of the file, a line without
// such a ':'); the others are parsed when they are first looked at
// (parse_entry), and both parses rely on that rule.
//
// Both parses parse a line of the buffer in place: the byte after the line
// (its newline, or the NUL after the buffer) is set to NUL for the parse
// and put back after it. A joined line is parsed from a scratch text.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "accountdb/commonio_internal.h"
#include "support/report.h"

using engine::append_entry;
using engine::dangling_continuation;
using engine::hash_name;
using engine::index_read_entries;
using engine::indexed;
using engine::new_entry;
using engine::record_key;

namespace {

// Reads the whole file, from its start, into one buffer with a NUL after
// the bytes. 0 with errno.
int read_whole_file(account_db* db) {
  int fd = fileno(db->stream);
  struct stat status;
  if (fstat(fd, &status) != 0) return 0;
  db->state->read_status = status;
  db->state->file_read = true;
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
      // A new block rather than realloc, so that the old one, which holds
      // the file's bytes (password hashes among them), is wiped before it
      // goes back to the allocator.
      char* larger =
          more < 0 ? nullptr
                   : static_cast<char*>(malloc(capacity * 2 + sizeof probe));
      if (larger == nullptr) {
        int saved = more < 0 ? errno : ENOMEM;
        explicit_bzero(probe, sizeof probe);
        explicit_bzero(buffer, length);
        free(buffer);
        errno = saved;
        return 0;
      }
      // The file grew since it was measured; read on.
      memcpy(larger, buffer, length);
      explicit_bzero(buffer, length);
      free(buffer);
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
  db->state->buffer = buffer;
  db->state->buffer_length = length;
  return 1;
}

// The continuation rule of the files with continued lines, which the open
// and the stream reader (db_read_line) share through the line finder and
// the join below: a backslash directly before a newline continues the line
// on the next physical line, and the pair is not part of the line's text;
// when the file ends right after the pair, the continuation is missing,
// and the line ends at that newline without the backslash. A backslash
// anywhere else, one before the file's end without a newline among them,
// is text.
//
// Whether the physical line from `piece` to `newline` (a newline) ends in
// a backslash that continues it.
bool continues_line(const char* piece, const char* newline) {
  return newline > piece && newline[-1] == '\\';
}

// Whether a logical line of `length` bytes, followed by the newline at
// line[length], is a continuation that the end of the file cut off.
bool cut_off(const char* line, size_t length, bool continued) {
  return continued && line[length] == '\n' &&
         continues_line(line, line + length);
}

// Where the logical line that starts at `line` ends (its final newline, or
// the end of the bytes, which end the file), and whether it holds a
// backslash-newline pair.
const char* line_end(const char* line, const char* end, bool continued,
                     bool* joined) {
  const char* piece = line;
  for (;;) {
    auto* newline = static_cast<const char*>(
        memchr(piece, '\n', static_cast<size_t>(end - piece)));
    if (newline == nullptr) return end;
    if (continued && continues_line(piece, newline) && newline + 1 < end) {
      *joined = true;
      piece = newline + 1;
      continue;
    }
    return newline;
  }
}

// Writes the text of a logical line (`length` bytes at `line`, without its
// final newline) to `out`: every backslash-newline pair dropped, and with
// `dangling` (cut off by the end of the file) the last backslash as well.
// `out` may be `line` itself. Returns the length written.
size_t join_pairs(char* out, const char* line, size_t length, bool dangling) {
  char* start = out;
  for (size_t i = 0; i < length; ++i) {
    if (line[i] == '\\' && i + 1 < length && line[i + 1] == '\n') {
      ++i;
      continue;
    }
    *out++ = line[i];
  }
  if (dangling) --out;
  return static_cast<size_t>(out - start);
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

// The text of a continued line (join_pairs), NUL-terminated, in the
// scratch text. Null with ENOMEM.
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
  scratch->text[join_pairs(scratch->text, line, length, dangling)] = '\0';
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
    *record = ops->clone_record(parsed, &db->state->arena);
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
  char* line = db->state->buffer;
  char* end = db->state->buffer + db->state->buffer_length;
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

}  // namespace

namespace engine {

void start_empty(account_db* db) {
  db->first = nullptr;
  db->last = nullptr;
  db->position = nullptr;
  db->modified = 0;
  db->state->buffer = nullptr;
  db->state->buffer_length = 0;
  db->state->arena = db_arena{};
  db->state->entries = db_entry_store{};
  db->state->index = nullptr;
  db->state->plus_minus = nullptr;
  db->state->plus_minus_known = true;  // the empty list has none
  db->state->parse_failed = false;
  db->state->file_read = false;
  db->state->changed_elsewhere = false;
}

int read_opened_file(account_db* db, int fd) {
  db->state->plus_minus_known = false;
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
  void* record = ops->clone_record(parsed, &db->state->arena);
  if (record == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  entry->eptr = record;
  entry->unparsed = 0;
  return 1;
}

int parse_failure(account_db* db) {
  db->state->parse_failed = true;
  errno = ENOMEM;
  return 0;
}

int confirm_chain(account_db* db, uint32_t* link) {
  for (db_entry* e;
       (e = db_entry_numbered(db, *link)) != nullptr && e->unparsed;) {
    if (!parse_entry(db, e)) return parse_failure(db);
  }
  return 1;
}

bool dangling_continuation(const account_db* db, const char* line,
                           size_t length) {
  return cut_off(line, length, db->operations->continued_lines);
}

}  // namespace engine

// The stream is read one physical line at a time, for as long as each
// ends in a backslash that continues it (or the stream ends); what was read
// is then one logical line as the line finder sees the bytes of a file, and
// it is joined in place as the open joins one.
int db_read_line(FILE* stream, char** buffer, size_t* capacity, size_t* length,
                 bool continued) {
  size_t used = 0;
  size_t piece = 0;  // where the physical line being read starts
  for (;;) {
    int c = getc(stream);
    if (c == EOF) {
      if (ferror(stream)) return -1;
      break;
    }
    if (used + 2 > *capacity) {
      // A new block rather than realloc: the old one may hold a password
      // hash and is wiped before it is freed.
      size_t grown = *capacity < 4096 ? 4096 : *capacity * 2;
      auto* larger = static_cast<char*>(malloc(grown));
      if (larger == nullptr) {
        errno = ENOMEM;
        return -1;
      }
      if (*buffer != nullptr) {
        memcpy(larger, *buffer, used);
        explicit_bzero(*buffer, *capacity);
        free(*buffer);
      }
      *buffer = larger;
      *capacity = grown;
    }
    char* text = *buffer;
    text[used++] = static_cast<char>(c);
    if (c != '\n') continue;
    if (!continued || !continues_line(text + piece, text + used - 1)) break;
    piece = used;
  }
  if (used == 0) return 0;
  char* text = *buffer;
  bool joined = false;
  const char* stop = line_end(text, text + used, continued, &joined);
  auto line_length = static_cast<size_t>(stop - text);
  bool newline = stop < text + used;
  bool dangling = newline && cut_off(text, line_length, continued);
  size_t kept = join_pairs(text, text, line_length, dangling);
  if (newline && !dangling) text[kept++] = '\n';
  text[kept] = '\0';
  *length = kept;
  return 1;
}

const struct stat* db_read_status(const account_db* db) {
  if (db->state == nullptr || !db->state->file_read) return nullptr;
  return &db->state->read_status;
}
