// Helpers for the account file binding tests: a temporary directory that
// removes itself, whole-file reads and writes, a login.defs of the test's
// own, and a child process with a private tmpfs over /etc for the code
// paths that read the system's fixed paths.
#ifndef TARNIX_TESTS_BINDINGS_FIXTURE_H
#define TARNIX_TESTS_BINDINGS_FIXTURE_H

#include <fcntl.h>
#include <ftw.h>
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
#include "support/logindefs.h"

namespace bindings_test {

inline int remove_one(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

// A fresh directory under /tmp, removed with its content at the end.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tarnix-bindings-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    path_ = made;
  }
  ~TempDir() {
    if (!path_.empty()) nftw(path_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& content,
                       mode_t mode = 0644) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f) << path;
  ASSERT_EQ(content.size(), fwrite(content.data(), 1, content.size(), f)) << path;
  ASSERT_EQ(0, fclose(f)) << path;
  ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

// The whole content, or "<missing>" when the file cannot be opened.
inline std::string read_file(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return "<missing>";
  std::string content;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) content.append(chunk, n);
  fclose(f);
  return content;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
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

inline bool running_as_root() { return geteuid() == 0; }

// Runs `body` in a child process that has its own mount namespace with an
// empty tmpfs over /etc, so that code reading the system's fixed paths sees
// only the files the test writes there. The host's /etc is never touched.
// Returns true when the child ran the body without a test failure.
inline bool in_private_etc(const std::function<void()>& body) {
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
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
