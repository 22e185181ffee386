/* Test-only allocator wrapper, preloaded into the binary under test. It
 * counts every allocation (malloc, calloc, realloc and the aligned forms)
 * made after it was loaded, hands each to the next allocator (the C
 * library's, or the sanitizer runtime's), and makes chosen ones fail with
 * ENOMEM:
 *
 *   TARNIX_ALLOC_FAIL_AT=N       the N-th allocation fails (1 is the first);
 *                                0 or unset fails none
 *   TARNIX_ALLOC_FAIL_FROM=1     every allocation from the N-th on fails
 *   TARNIX_ALLOC_MIN_SIZE=S      only allocations of at least S bytes are
 *                                counted (and may fail)
 *   TARNIX_ALLOC_COUNT_FILE=PATH at exit, the number of allocations counted
 *                                is written to PATH
 *
 * The variables are taken out of the environment when the wrapper starts,
 * so the programs the command runs are not affected. */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void* (*next_malloc)(size_t);
static void* (*next_calloc)(size_t, size_t);
static void* (*next_realloc)(void*, size_t);
static void (*next_free)(void*);
static int (*next_posix_memalign)(void**, size_t, size_t);
static void* (*next_aligned_alloc)(size_t, size_t);
static void* (*next_memalign)(size_t, size_t);

/* dlsym may allocate while the next functions are looked up; those blocks
 * come from here and are never released. */
static _Alignas(16) char arena[8192];
static size_t arena_used;
static int resolving;

static int active;
static unsigned long counted;
static unsigned long fail_at;
static int fail_from;
static size_t min_size;
static pid_t owner_pid;
static char count_file[4096];

static void* arena_alloc(size_t size) {
  size = (size + 15) & ~(size_t)15;
  if (size > sizeof arena - arena_used) return NULL;
  void* block = arena + arena_used;
  arena_used += size;
  return block;
}

static int in_arena(const void* block) {
  return (const char*)block >= arena &&
         (const char*)block < arena + sizeof arena;
}

static void resolve(void) {
  if (next_malloc != NULL) return;
  resolving = 1;
  next_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
  next_calloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
  next_realloc = (void* (*)(void*, size_t))dlsym(RTLD_NEXT, "realloc");
  next_free = (void (*)(void*))dlsym(RTLD_NEXT, "free");
  next_posix_memalign =
      (int (*)(void**, size_t, size_t))dlsym(RTLD_NEXT, "posix_memalign");
  next_aligned_alloc =
      (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "aligned_alloc");
  next_memalign = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "memalign");
  resolving = 0;
}

/* Counts one allocation of `size` bytes; true when it must fail. */
static int must_fail(size_t size) {
  if (!active || size < min_size) return 0;
  ++counted;
  if (fail_at == 0) return 0;
  return fail_from ? counted >= fail_at : counted == fail_at;
}

__attribute__((constructor)) static void start(void) {
  resolve();
  const char* at = getenv("TARNIX_ALLOC_FAIL_AT");
  const char* from = getenv("TARNIX_ALLOC_FAIL_FROM");
  const char* file = getenv("TARNIX_ALLOC_COUNT_FILE");
  const char* smallest = getenv("TARNIX_ALLOC_MIN_SIZE");
  if (at != NULL) fail_at = strtoul(at, NULL, 10);
  if (smallest != NULL) min_size = strtoul(smallest, NULL, 10);
  fail_from = from != NULL && strcmp(from, "1") == 0;
  if (file != NULL && strlen(file) < sizeof count_file) {
    strcpy(count_file, file);
  }
  unsetenv("TARNIX_ALLOC_FAIL_AT");
  unsetenv("TARNIX_ALLOC_FAIL_FROM");
  unsetenv("TARNIX_ALLOC_COUNT_FILE");
  unsetenv("TARNIX_ALLOC_MIN_SIZE");
  owner_pid = getpid();
  active = 1;
}

__attribute__((destructor)) static void finish(void) {
  if (count_file[0] == '\0' || getpid() != owner_pid) return;
  active = 0;
  int fd = open(count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char text[32];
  int length = snprintf(text, sizeof text, "%lu\n", counted);
  if (length > 0) (void)!write(fd, text, (size_t)length);
  close(fd);
}

void* malloc(size_t size) {
  if (resolving) return arena_alloc(size);
  resolve();
  if (must_fail(size)) {
    errno = ENOMEM;
    return NULL;
  }
  return next_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (resolving) return arena_alloc(count * size); /* the arena is zeroed */
  resolve();
  if (must_fail(count * size)) {
    errno = ENOMEM;
    return NULL;
  }
  return next_calloc(count, size);
}

void* realloc(void* block, size_t size) {
  if (resolving) return arena_alloc(size);
  resolve();
  if (must_fail(size)) {
    errno = ENOMEM;
    return NULL;
  }
  if (in_arena(block)) {
    void* moved = next_malloc(size);
    size_t left = (size_t)(arena + sizeof arena - (char*)block);
    if (moved != NULL) memcpy(moved, block, size < left ? size : left);
    return moved;
  }
  return next_realloc(block, size);
}

void free(void* block) {
  if (block == NULL || in_arena(block)) return;
  resolve();
  next_free(block);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  resolve();
  if (must_fail(size)) return ENOMEM;
  return next_posix_memalign(out, alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  resolve();
  if (must_fail(size)) {
    errno = ENOMEM;
    return NULL;
  }
  return next_aligned_alloc(alignment, size);
}

void* memalign(size_t alignment, size_t size) {
  resolve();
  if (must_fail(size)) {
    errno = ENOMEM;
    return NULL;
  }
  return next_memalign(alignment, size);
}
