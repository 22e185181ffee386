// Small helpers shared by the tests of the host services: a scratch
// directory, capture of the standard streams, and forked children that run
// with a private mount namespace.
#ifndef TARNIX_TESTS_SUPPORT_TESTING_H
#define TARNIX_TESTS_SUPPORT_TESTING_H

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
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

namespace support_testing {

inline bool is_root() { return geteuid() == 0; }

inline std::optional<std::string> read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, got);
  close(fd);
  if (got < 0) return std::nullopt;
  return bytes;
}

inline bool write_file(const std::string& path, const std::string& bytes,
                       mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) ==
            static_cast<ssize_t>(bytes.size());
  ok = fchmod(fd, mode) == 0 && ok;
  return close(fd) == 0 && ok;
}

inline bool exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// A scratch directory under $TMPDIR (or /tmp), removed with everything in it
// (without following links) when the object goes away.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
        "/support-test-XXXXXX";
    char* made = mkdtemp(pattern.data());
    if (made != nullptr) path_ = made;
  }
  ~ScratchDir() {
    if (!path_.empty()) remove_path(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const {
    return path_ + "/" + rel;
  }

  // Removes `path` and everything below it without following links.
  static void remove_path(const std::string& path) {
    nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
  }

 private:
  static int remove_one(const char* path, const struct stat*, int type,
                        FTW*) {
    if (type == FTW_DP) {
      chmod(path, 0700);
      rmdir(path);
    } else {
      unlink(path);
    }
    return 0;
  }
  std::string path_;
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
  for (auto [file, text] : {std::pair{out_file, &output.out},
                            std::pair{err_file, &output.err}}) {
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

// In the calling (child) process: a mount namespace of its own in which no
// mount propagates back to the host. Returns false when it cannot be had.
inline bool private_mount_namespace() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Exit statuses of children that could not set up their namespace.
constexpr int kSetupFailed = 90;

}  // namespace support_testing

#endif  // TARNIX_TESTS_SUPPORT_TESTING_H
