// The arena's blocks: pieces are taken from the newest block of 1 MiB, and
// a piece larger than a quarter of that gets a block of its own, linked
// behind the newest so that the newest keeps its free space. Releasing
// walks the blocks once, zeroing the bytes each has handed out.
#include "accountdb/arena.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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
