// Helpers for the account file binding tests: the harness's temporary
// directory and whole-file reads and writes under the names these tests
// use, a login.defs of the test's own, and a child process with a private
// tmpfs over /etc for the code paths that read the system's fixed paths.
#ifndef TARNIX_TESTS_BINDINGS_FIXTURE_H
#define TARNIX_TESTS_BINDINGS_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "accountdb/commonio.h"
#include "harness_env.h"
#include "harness_files.h"
#include "harness_namespace.h"
#include "support/logindefs.h"

namespace bindings_test {

// The harness's temporary directory and file helpers (harness_files.h)
// under the names the binding tests use: read_file gives "<missing>" for a
// file that cannot be read; write_file records a test failure when it
// cannot write.
using harness::TempDir;

inline bool write_file(const std::string& path, const std::string& content,
                       mode_t mode = 0644) {
  return harness::write_file(path, content, mode);
}

inline std::string read_file(const std::string& path) {
  return harness::read_file(path).value_or("<missing>");
}

inline bool exists(const std::string& path) {
  return harness::path_exists(path);
}

// Points the login definitions reader at a file with `content`; the reader
// forgets what it read before.
class LoginDefs {
 public:
  explicit LoginDefs(const std::string& content) {
    path_ = dir_.file("login.defs");
    write_file(path_, content);
    defs_reset();
    defs_set_file(path_.c_str());
  }
  ~LoginDefs() { defs_reset(); }

 private:
  TempDir dir_;
  std::string path_;
};

// Commits and releases a database that a test locked and opened. The cache
// flush of the last unlock is not wanted in unit tests.
inline int close_and_unlock(account_db* db) {
  int closed = db_close(db);
  caches_need_flush = false;
  db_unlock(db);
  return closed;
}

inline bool running_as_root() { return harness::is_root(); }

// Runs `body` in a child process that has its own mount namespace with an
// empty tmpfs over /etc, so that code reading the system's fixed paths sees
// only the files the test writes there. The host's /etc is never touched.
// Returns true when the child ran the body without a test failure.
inline bool in_private_etc(const std::function<void()>& body) {
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    if (!harness::private_mount_namespace() ||
        mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) {
      perror("private /etc");
      _exit(2);
    }
    body();
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bindings_test

#endif  // TARNIX_TESTS_BINDINGS_FIXTURE_H
