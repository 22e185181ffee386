// A tiny binding of "name:value" lines, through which the engine's tests
// and the lock driver drive the engine.
#ifndef TARNIX_TESTS_COMMONIO_TESTING_H
#define TARNIX_TESTS_COMMONIO_TESTING_H

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include <string>

#include "accountdb/commonio.h"
#include "accountdb/commonio_internal.h"

namespace kv {

// One "name:value" line. The name is the key; a line with no ':' or more
// than one, or with an empty name, is not a record.
struct record {
  char* name;
  char* value;
};

inline void* clone(const void* source, db_arena* arena) {
  const record* from = static_cast<const record*>(source);
  record* copy = static_cast<record*>(db_arena_alloc(arena, sizeof(record)));
  if (copy == nullptr) return nullptr;
  copy->name = db_arena_strdup(arena, from->name);
  copy->value = db_arena_strdup(arena, from->value);
  if (copy->name == nullptr || copy->value == nullptr) return nullptr;
  return copy;
}

// How many records the engine dropped before its close.
inline int released_records = 0;
inline void release(void*) { ++released_records; }

inline const char* key(const void* target) {
  return static_cast<const record*>(target)->name;
}

inline void* parse(const char* line) {
  static char buffer[65536];
  static record parsed;
  if (strlen(line) >= sizeof buffer) return nullptr;
  strcpy(buffer, line);
  char* colon = strchr(buffer, ':');
  if (colon == nullptr || colon == buffer || strchr(colon + 1, ':') != nullptr)
    return nullptr;
  *colon = '\0';
  parsed.name = buffer;
  parsed.value = colon + 1;
  return &parsed;
}

// Refuses a field holding ':' or a newline, as the real writers do.
inline int write(const void* target, FILE* stream) {
  const record* r = static_cast<const record*>(target);
  if (strpbrk(r->name, ":\n") != nullptr || strpbrk(r->value, ":\n") != nullptr)
    return -1;
  return fprintf(stream, "%s:%s\n", r->name, r->value) < 0 ? -1 : 0;
}

// What the hooks of hooked_ops answer, and how often they were called.
inline int open_hook_answer = 1;
inline int close_hook_answer = 1;
inline int open_hook_calls = 0;
inline int close_hook_calls = 0;

inline int open_hook() {
  ++open_hook_calls;
  if (!open_hook_answer) errno = EPROTO;
  return open_hook_answer;
}

inline int close_hook() {
  ++close_hook_calls;
  return close_hook_answer;
}

constexpr record_ops ops = {
    .clone_record = clone,
    .free_record = release,
    .record_name = key,
    .parse_record = parse,
    .write_record = write,
    .continued_lines = false,
    .open_hook = nullptr,
    .close_hook = nullptr,
};

constexpr record_ops hooked_ops = {
    .clone_record = clone,
    .free_record = release,
    .record_name = key,
    .parse_record = parse,
    .write_record = write,
    .continued_lines = false,
    .open_hook = open_hook,
    .close_hook = close_hook,
};

// A descriptor of the tiny binding on `path` (path_overridden set).
inline account_db make_db(const std::string& path, mode_t create_mode = 0644,
                          const record_ops* table = &ops) {
  account_db db{};
  db.operations = table;
  db.create_mode = create_mode;
  db_set_name(&db, path.c_str());
  return db;
}

}  // namespace kv

#endif  // TARNIX_TESTS_COMMONIO_TESTING_H
