// Shared pieces of the engine's tests and of the lock driver: a tiny binding
// of "name:value" lines, the harness's temporary directory and file helpers
// under the names these tests use, and a runner for code that must live in
// a forked child inside a private mount namespace.
#ifndef TARNIX_TESTS_COMMONIO_TESTING_H
#define TARNIX_TESTS_COMMONIO_TESTING_H

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "accountdb/commonio.h"
#include "harness_files.h"
#include "harness_namespace.h"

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

namespace testing_fs {

// The harness's file helpers (harness_files.h) under the names the engine's
// tests use: read_file gives "<missing>" for a file that cannot be read.
using harness::TempDir;

inline std::string read_file(const std::string& path) {
  return harness::read_file(path).value_or("<missing>");
}

inline bool write_file(const std::string& path, const std::string& content,
                       mode_t mode = 0644) {
  return harness::write_file(path, content, mode);
}

inline bool exists(const std::string& path) {
  return harness::path_exists(path);
}

// Runs `body` in a forked child. When `mounts` is set, the child first
// enters a private mount namespace and calls it (to put a tmpfs over /etc or
// the like) before the body. The body returns "" on success or a
// description of what went wrong, which is handed back here.
inline std::string run_in_child(
    const std::function<std::string()>& body,
    const std::function<std::string()>& mounts = nullptr) {
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) return "pipe failed";
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    close(channel[0]);
    std::string failure;
    if (mounts) {
      if (!harness::private_mount_namespace()) {
        failure = std::string("private mount namespace: ") + strerror(errno);
      } else {
        failure = mounts();
      }
    }
    if (failure.empty()) failure = body();
    if (!failure.empty() &&
        ::write(channel[1], failure.data(), failure.size()) < 0) {
      _exit(2);
    }
    _exit(failure.empty() ? 0 : 1);
  }
  close(channel[1]);
  std::string report;
  char block[512];
  ssize_t got;
  while ((got = read(channel[0], block, sizeof block)) > 0)
    report.append(block, got);
  close(channel[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!report.empty()) return report;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child ended with wait status " + std::to_string(status);
  return "";
}

// Mounts a fresh tmpfs (with optional mount options) over `directory`.
inline std::string mount_tmpfs(const char* directory,
                               const char* options = nullptr) {
  if (mount("tmpfs", directory, "tmpfs", 0, options) != 0)
    return std::string("mount tmpfs on ") + directory + ": " + strerror(errno);
  return "";
}

}  // namespace testing_fs

#endif  // TARNIX_TESTS_COMMONIO_TESTING_H
