// Build paths, root, the German locale and the host-wide test lock; see
// harness_env.h.
#include "harness_env.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "harness_files.h"

namespace harness {

namespace {

BuildPaths& paths_storage() {
  static BuildPaths paths;
  return paths;
}

// Taken when the tests start, not at load time: listing the tests must
// never wait for another run. A record lock belongs to this process alone:
// the children that the tests fork do not inherit it, so that one left
// behind by a crashed test cannot hold up the next run.
class HostLock : public testing::Environment {
 public:
  explicit HostLock(const std::string& name)
      : path_("/tmp/tarnix-tests-" + name + ".lock") {}
  void SetUp() override {
    // An ordinary user's run has no processes of other users to fear.
    if (!is_root()) return;
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      ADD_FAILURE() << errno_text("open " + path_, errno);
      return;
    }
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    while (fcntl(fd_, F_SETLKW, &whole) != 0) {
      if (errno != EINTR) {
        ADD_FAILURE() << errno_text("lock " + path_, errno);
        return;
      }
    }
  }
  void TearDown() override { close_if_open(fd_); }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

const BuildPaths& build_paths() { return paths_storage(); }

bool register_build_paths(const BuildPaths& paths) {
  paths_storage() = paths;
  const char* installed = getenv("TARNIX_BIN");
  if (installed != nullptr && *installed != '\0') {
    paths_storage().tarnix = installed;
  }
  return true;
}

bool is_root() { return geteuid() == 0; }

std::string strace_refused() {
  static const std::string refusal = [] {
    if (access(kStrace, X_OK) != 0) {
      return errno_text(std::string("no strace to trace the run: ") + kStrace,
                        errno);
    }
    std::string probe =
        std::string(kStrace) + " -qq -o /dev/null /bin/true >/dev/null 2>&1";
    if (system(probe.c_str()) != 0) {
      return std::string("strace cannot trace here: ") + probe;
    }
    return std::string();
  }();
  return refusal;
}

std::string swept_list() {
  std::string list;
  for (const char* name : kSwept) {
    if (!list.empty()) list += ',';
    list += name;
  }
  return list;
}

std::string compile_german_locale(const std::string& dir) {
  const std::string command =
      "localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
  if (system(command.c_str()) != 0) {
    return "localedef cannot build de_DE.UTF-8 (the locales package)";
  }
  return std::string();
}

bool register_host_lock(const std::string& name) {
  testing::AddGlobalTestEnvironment(new HostLock(name));
  return true;
}

}  // namespace harness
