// Small helpers shared by the tests of the host services: the harness's
// scratch directory and file helpers under the names these tests use,
// capture of the standard streams, and forked children that run with a
// private mount namespace.
#ifndef TARNIX_TESTS_SUPPORT_TESTING_H
#define TARNIX_TESTS_SUPPORT_TESTING_H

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
#include <optional>
#include <string>

#include "harness_env.h"
#include "harness_files.h"
#include "harness_namespace.h"

namespace support_testing {

// The harness's helpers (harness_env.h, harness_files.h) under the names
// the tests of the host services use.
using harness::is_root;
using harness::read_file;

inline bool write_file(const std::string& path, const std::string& bytes,
                       mode_t mode = 0644) {
  return harness::write_file(path, bytes, mode);
}

inline bool exists(const std::string& path) {
  return harness::path_exists(path);
}

// A harness TempDir; remove_path is harness::remove_tree.
class ScratchDir : public harness::TempDir {
 public:
  ScratchDir() : TempDir("support-test") {}
  static void remove_path(const std::string& path) {
    harness::remove_tree(path);
  }
};

// What a call printed on the standard streams (the descriptors 1 and 2,
// so output of child processes is caught as well).
struct Output {
  std::string out;
  std::string err;
};

inline Output capture(const std::function<void()>& body) {
  fflush(stdout);
  fflush(stderr);
  FILE* out_file = tmpfile();
  FILE* err_file = tmpfile();
  int saved_out = dup(1);
  int saved_err = dup(2);
  dup2(fileno(out_file), 1);
  dup2(fileno(err_file), 2);
  body();
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  Output output;
  for (auto [file, text] :
       {std::pair{out_file, &output.out}, std::pair{err_file, &output.err}}) {
    rewind(file);
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
      text->append(buffer, got);
    }
    fclose(file);
  }
  return output;
}

// Runs `body` in a forked child and gives its exit status (-1 when it did
// not exit normally). Test assertions made in the child are not seen by the
// parent: the child reports through its status or through files.
inline int in_child(const std::function<int()>& body) {
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child == 0) _exit(body());
  if (child < 0) return -1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using harness::private_mount_namespace;

// Exit statuses of children that could not set up their namespace.
constexpr int kSetupFailed = 90;

}  // namespace support_testing

#endif  // TARNIX_TESTS_SUPPORT_TESTING_H
