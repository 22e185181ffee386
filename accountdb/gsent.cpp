// The gshadow line codec and the sequential reader over /etc/gshadow.
//
// Every function shares one result record, its parse buffer and its two
// list arrays, so an entry handed out stays valid only until the next call
// of sgetsgent, fgetsgent, getsgent or getsgnam. Nothing here prints;
// failures show only in the results.
#include "accountdb/gsent.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "accountdb/commonio.h"
#include "accountdb/groupio.h"

namespace {

char* parse_buffer = nullptr;
size_t parse_capacity = 0;
struct sgrp parse_result;
char** admin_array = nullptr;
size_t admin_count = 0;
char** member_array = nullptr;
size_t member_count = 0;

char* read_buffer = nullptr;
size_t read_capacity = 0;

// The stream of setsgent, getsgent and getsgnam; always the system's own
// file, whatever path the gshadow database uses.
FILE* shared_stream = nullptr;
constexpr const char* kGshadowPath = "/etc/gshadow";

// A list array from an earlier parse is released; one that is empty is kept
// for the next parse.
void forget_list(char*** array, size_t* count) {
  if (*count == 0) return;
  free(*array);
  *array = nullptr;
  *count = 0;
}

size_t joined_length(char* const* list) {
  size_t length = 0;
  if (list != nullptr) {
    for (char* const* p = list; *p != nullptr; ++p) length += strlen(*p) + 1;
  }
  return length;
}

char* append_list(char* out, char* const* list) {
  if (list == nullptr) return out;
  for (char* const* p = list; *p != nullptr; ++p) {
    if (p != list) *out++ = ',';
    out = stpcpy(out, *p);
  }
  return out;
}

// A copy of `line` in the parse buffer, without its last newline. Null
// with ENOMEM.
char* copy_to_parse_buffer(const char* line) {
  size_t length = strlen(line);
  if (parse_capacity < length + 1) {
    // A new block rather than realloc: the old one held the previous line,
    // password field and all, and is wiped before it is freed.
    auto* grown = static_cast<char*>(malloc(length + 1));
    if (grown == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
    if (parse_buffer != nullptr) {
      explicit_bzero(parse_buffer, parse_capacity);
      free(parse_buffer);
    }
    parse_buffer = grown;
    parse_capacity = length + 1;
  }
  memcpy(parse_buffer, line, length);
  parse_buffer[length] = '\0';
  char* newline = strrchr(parse_buffer, '\n');
  if (newline != nullptr) *newline = '\0';
  return parse_buffer;
}

}  // namespace

char** split_sg_list(char* text, char** array, size_t* count) {
  size_t i = *count;
  while (text != nullptr && *text != '\0') {
    auto* grown = static_cast<char**>(realloc(array, (i + 1) * sizeof *array));
    if (grown == nullptr) {
      // The caller forgets the array; release it here so that it is not
      // lost.
      free(array);
      *count = 0;
      return nullptr;
    }
    array = grown;
    array[i] = text;
    *count = i + 1;
    text = strchr(text, ',');
    if (text != nullptr) *text++ = '\0';
    ++i;
  }
  auto* grown = static_cast<char**>(realloc(array, (i + 1) * sizeof *array));
  if (grown == nullptr) {
    free(array);
    *count = 0;
    return nullptr;
  }
  grown[i] = nullptr;
  return grown;
}

namespace {

// Splits the administrator and member fields into the two list arrays,
// releasing those of the earlier parse. A list that cannot be had makes the
// line unusable (the caller copies both lists without testing them); 0
// with ENOMEM tells it from a line that is not an entry.
int split_lists(char* administrators, char* members) {
  forget_list(&admin_array, &admin_count);
  forget_list(&member_array, &member_count);
  admin_array = split_sg_list(administrators, admin_array, &admin_count);
  if (admin_array == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  member_array = split_sg_list(members, member_array, &member_count);
  if (member_array == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  return 1;
}

}  // namespace

struct sgrp* sgetsgent(const char* line) {
  char* text = copy_to_parse_buffer(line);
  if (text == nullptr) return nullptr;

  // name:password:administrators:members, exactly four fields.
  char* fields[4];
  if (split_fields(text, fields, 4) != 4) return nullptr;
  if (!split_lists(fields[2], fields[3])) return nullptr;
  parse_result.sg_namp = fields[0];
  parse_result.sg_passwd = fields[1];
  parse_result.sg_adm = admin_array;
  parse_result.sg_mem = member_array;
  return &parse_result;
}

// One logical line through the engine's reader, which joins continued
// lines and keeps reading however long the line is. A line holding a NUL
// byte is parsed up to it, and does not take the next line with it.
struct sgrp* fgetsgent(FILE* stream) {
  if (stream == nullptr) return nullptr;
  size_t length = 0;
  if (db_read_line(stream, &read_buffer, &read_capacity, &length, true) != 1) {
    return nullptr;
  }
  if (length > 0 && read_buffer[length - 1] == '\n') {
    read_buffer[length - 1] = '\0';
  }
  return sgetsgent(read_buffer);
}

void setsgent() {
  if (shared_stream != nullptr) {
    rewind(shared_stream);
  } else {
    shared_stream = fopen(kGshadowPath, "r");
  }
}

void endsgent() {
  if (shared_stream != nullptr) {
    fclose(shared_stream);
    shared_stream = nullptr;
  }
}

struct sgrp* getsgent() {
  if (shared_stream == nullptr) shared_stream = fopen(kGshadowPath, "r");
  return fgetsgent(shared_stream);
}

struct sgrp* getsgnam(const char* name) {
  setsgent();
  for (;;) {
    struct sgrp* entry = fgetsgent(shared_stream);
    if (entry == nullptr) return nullptr;
    if (strcmp(entry->sg_namp, name) == 0) return entry;
  }
}

// An entry without a name or a password text has no line: it is refused
// with EINVAL rather than read through a null pointer.
int putsgent(const struct sgrp* entry, FILE* stream) {
  if (stream == nullptr || entry == nullptr) return -1;
  if (entry->sg_namp == nullptr || entry->sg_passwd == nullptr) {
    errno = EINVAL;
    return -1;
  }
  size_t size = strlen(entry->sg_namp) + strlen(entry->sg_passwd) + 10 +
                joined_length(entry->sg_adm) + joined_length(entry->sg_mem);
  auto* text = static_cast<char*>(malloc(size));
  if (text == nullptr) return -1;
  char* out = stpcpy(text, entry->sg_namp);
  *out++ = ':';
  out = stpcpy(out, entry->sg_passwd);
  *out++ = ':';
  out = append_list(out, entry->sg_adm);
  *out++ = ':';
  out = append_list(out, entry->sg_mem);
  *out++ = '\n';
  *out = '\0';
  int result = write_text(text, stream);
  free(text);
  return result == -1 ? -1 : 0;
}
