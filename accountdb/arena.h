// The arena of one open database: the records the engine keeps while the
// database is open, and the texts it joins, are carved from large blocks
// and released all at once when the database closes, after their bytes
// were overwritten with zeros (records hold password texts). A binding's
// clone_record builds its copy here; nothing in an arena is freed alone.
#ifndef TARNIX_ACCOUNTDB_ARENA_H
#define TARNIX_ACCOUNTDB_ARENA_H

#include <stddef.h>

struct db_arena_block;
struct db_arena {
  db_arena_block* blocks;  // the newest first
  char* free_space;        // the unused end of the newest block
  size_t free_size;
};

// `size` bytes aligned for pointers and longs, or null with ENOMEM.
void* db_arena_alloc(db_arena* arena, size_t size);
// A copy of `text` (with its NUL), or null with ENOMEM.
char* db_arena_strdup(db_arena* arena, const char* text);
// Overwrites every block with zeros and releases it.
void db_arena_release(db_arena* arena);

#endif  // TARNIX_ACCOUNTDB_ARENA_H
