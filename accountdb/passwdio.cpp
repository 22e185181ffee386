// The /etc/passwd binding: line parser, record copy and release, writer,
// and the field helpers shared with the other bindings.
#include "accountdb/passwdio.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The parser's result lives here until the next call; the engine clones it
// at once. The buffer grows to the longest line parsed so far, so that an
// account is an account at any length of its line, as every other reader
// of the file takes it.
char* passwd_line_buffer = nullptr;
size_t passwd_line_size = 0;
struct passwd passwd_result;

// Room for `size` bytes in the line buffer; 0 with ENOMEM. The old buffer
// held a password field: it is wiped before it goes.
int reserve_line_buffer(size_t size) {
  if (size <= passwd_line_size) return 1;
  size_t larger = size < 1024 ? 1024 : size;
  auto* grown = static_cast<char*>(malloc(larger));
  if (grown == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  if (passwd_line_buffer != nullptr) {
    explicit_bzero(passwd_line_buffer, passwd_line_size);
  }
  free(passwd_line_buffer);
  passwd_line_buffer = grown;
  passwd_line_size = larger;
  return 1;
}

// Shared by both id parsers: a whole decimal number from 0 to 4294967295.
// strtoll accepts leading blanks and one sign, which is kept for
// compatibility with files other tools wrote.
int parse_id_field(const char* text, unsigned int* out) {
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // refuse a good number.
  errno = 0;
  char* end = nullptr;
  long long value = strtoll(text, &end, 10);
  // Empty text needs its own test: strtoll converts nothing, leaves end at the terminator and
  // returns 0, so "" would pass as id 0. "12x" stops at the x and is refused.
  if (text[0] == '\0' || *end != '\0' || errno == ERANGE) return 0;
  // The unsigned shift tests both bounds at once: 4294967295 gives 0 and passes, 4294967296 gives
  // 1, and -1 turns into 2^64 - 1, whose upper half is nonzero too.
  if ((static_cast<unsigned long long>(value) >> 32) != 0) return 0;
  *out = static_cast<unsigned int>(value);
  return 1;
}

// The engine's copy: the record and its texts in the database's arena.
void* clone_passwd_record(const void* record, db_arena* arena) {
  const auto* from = static_cast<const struct passwd*>(record);
  auto* copy =
      static_cast<struct passwd*>(db_arena_alloc(arena, sizeof(struct passwd)));
  if (copy == nullptr) return nullptr;
  *copy = *from;
  // The assignment above brought over the ids but also five pointers into the source, which may be
  // the parser's static buffer. Each must be replaced before the copy is handed out; after a
  // failure the copy is not returned.
  if ((copy->pw_name = db_arena_strdup(arena, from->pw_name)) == nullptr ||
      (copy->pw_passwd = db_arena_strdup(arena, from->pw_passwd)) == nullptr ||
      (copy->pw_gecos = db_arena_strdup(arena, from->pw_gecos)) == nullptr ||
      (copy->pw_dir = db_arena_strdup(arena, from->pw_dir)) == nullptr ||
      (copy->pw_shell = db_arena_strdup(arena, from->pw_shell)) == nullptr) {
    return nullptr;
  }
  return copy;
}
void free_passwd_record(void* record) {
  wipe_text(static_cast<struct passwd*>(record)->pw_passwd);
}
const char* passwd_record_name(const void* record) {
  return passwd_key(static_cast<const struct passwd*>(record));
}
void* parse_passwd_record(const char* line) { return parse_passwd_line(line); }
int write_passwd_record(const void* record, FILE* stream) {
  return write_passwd_entry(static_cast<const struct passwd*>(record), stream);
}

// A backslash at the end of a line is ordinary text in this file, so write_passwd_entry needs no
// test for one.
constexpr record_ops passwd_ops = {
    .clone_record = clone_passwd_record,
    .free_record = free_passwd_record,
    .record_name = passwd_record_name,
    .parse_record = parse_passwd_record,
    .write_record = write_passwd_record,
    .continued_lines = false,
    .open_hook = nullptr,
    .close_hook = nullptr,
};

}  // namespace

account_db passwd_db = {
    .file_name = "/etc/passwd",
    .operations = &passwd_ops,
    .create_mode = 0644,
};

void wipe_text(char* text) {
  // explicit_bzero is needed because a compiler may drop a plain memset on memory that is about to
  // be freed.
  if (text != nullptr) explicit_bzero(text, strlen(text));
}

void wipe_and_free(char* text) {
  wipe_text(text);
  free(text);
}

int check_field(const char* text, const char* forbidden) {
  if (text == nullptr) return -1;
  if (text[0] == '\0') return 0;
  // Forbidden characters are looked for before unprintable ones, so a text with both, such as a
  // tab and a colon, yields -1 and not 1.
  if (strpbrk(text, forbidden) != nullptr) return -1;
  for (const char* p = text; *p != '\0'; ++p) {
    // Without the cast, bytes above 127 are negative where char is signed, and isprint is
    // undefined for those.
    if (!isprint(static_cast<unsigned char>(*p))) return 1;
  }
  return 0;
}

int parse_uid_field(const char* text, uid_t* out) {
  unsigned int value;
  if (!parse_id_field(text, &value)) return 0;
  *out = value;
  return 1;
}

int parse_gid_field(const char* text, gid_t* out) {
  unsigned int value;
  if (!parse_id_field(text, &value)) return 0;
  *out = value;
  return 1;
}

struct passwd* parse_passwd_line(const char* line) {
  // errno is ENOMEM only when the line could not be held.
  errno = 0;
  size_t length = strlen(line);
  if (!reserve_line_buffer(length + 1)) return nullptr;
  memcpy(passwd_line_buffer, line, length + 1);

  // Seven fields, no more and no fewer.
  char* fields[7];
  int count = 0;
  char* p = passwd_line_buffer;
  fields[count++] = p;
  for (; *p != '\0'; ++p) {
    if (*p != ':') continue;
    if (count == 7) return nullptr;
    *p = '\0';
    fields[count++] = p + 1;
  }
  if (count != 7) return nullptr;
  if (fields[2][0] == '\0' || fields[3][0] == '\0') return nullptr;

  passwd_result.pw_name = fields[0];
  passwd_result.pw_passwd = fields[1];
  if (!parse_uid_field(fields[2], &passwd_result.pw_uid)) return nullptr;
  if (!parse_gid_field(fields[3], &passwd_result.pw_gid)) return nullptr;
  passwd_result.pw_gecos = fields[4];
  passwd_result.pw_dir = fields[5];
  passwd_result.pw_shell = fields[6];
  return &passwd_result;
}

struct passwd* copy_passwd(const struct passwd* record) {
  // calloc leaves the texts null until they are copied, so free_passwd can release a copy that
  // failed halfway.
  auto* copy = static_cast<struct passwd*>(calloc(1, sizeof(struct passwd)));
  if (copy == nullptr) return nullptr;
  copy->pw_uid = record->pw_uid;
  copy->pw_gid = record->pw_gid;
  if ((copy->pw_name = strdup(record->pw_name)) == nullptr ||
      (copy->pw_passwd = strdup(record->pw_passwd)) == nullptr ||
      (copy->pw_gecos = strdup(record->pw_gecos)) == nullptr ||
      (copy->pw_dir = strdup(record->pw_dir)) == nullptr ||
      (copy->pw_shell = strdup(record->pw_shell)) == nullptr) {
    int saved = errno;
    free_passwd(copy);
    errno = saved;
    return nullptr;
  }
  return copy;
}

// The record and each text must be separate heap blocks, as copy_passwd makes them; records from
// the parser or the engine must not come here.
void free_passwd(struct passwd* record) {
  free(record->pw_name);
  wipe_and_free(record->pw_passwd);
  free(record->pw_gecos);
  free(record->pw_dir);
  free(record->pw_shell);
  free(record);
}

const char* passwd_key(const struct passwd* record) { return record->pw_name; }

int write_passwd_entry(const struct passwd* record, FILE* stream) {
  if (record == nullptr) return -1;
  // The id 4294967295 is refused here although parse_passwd_line accepts it. It equals (uid_t)-1,
  // which calls such as chown take as "leave unchanged".
  if (check_field(record->pw_name, ":\n") == -1 ||
      check_field(record->pw_passwd, ":\n") == -1 ||
      record->pw_uid == static_cast<uid_t>(-1) ||
      record->pw_gid == static_cast<gid_t>(-1) ||
      check_field(record->pw_gecos, ":\n") == -1 ||
      check_field(record->pw_dir, ":\n") == -1 ||
      check_field(record->pw_shell, ":\n") == -1) {
    return -1;
  }
  // Success means that the stream took the line; buffered output can still fail at a later flush
  // or close.
  return putpwent(record, stream) == -1 ? -1 : 0;
}

// The passwd database, one engine operation each.
DB_DEFINE_FORWARDS(pwdb_, &passwd_db, struct passwd)
