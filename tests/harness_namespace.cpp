// Private mount namespaces; see harness_namespace.h.
#include "harness_namespace.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "harness_env.h"
#include "harness_files.h"

namespace harness {

namespace {

// A skip recorded as a test starts ends it before its fixture is made, and
// every test is then reported as skipped with the reason.
class MountNamespaceRequirement : public testing::EmptyTestEventListener {
 public:
  // The probe's answer is cached, so asking before every test costs one fork in the whole
  // executable.
  void OnTestStart(const testing::TestInfo&) override {
    if (!is_root()) return;
    std::string why = mount_namespace_refused();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

}  // namespace

// The order matters: the tmpfs hides the host's devices, so handles to them are taken first and
// bound back into the new /dev afterwards.
bool private_dev(const std::string& dev_log, std::string* failed_step) {
  static const char* const kDevices[] = {"null",   "zero",    "full",
                                         "random", "urandom", "tty"};
  std::vector<std::pair<int, std::string>> kept;
  for (const char* name : kDevices) {
    std::string host = std::string("/dev/") + name;
    // O_PATH takes a handle without opening the device itself, so /dev/tty works even without a
    // controlling terminal. A device that the host lacks is left out.
    int fd = open(host.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) kept.emplace_back(fd, host);
  }
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) {
    *failed_step = "tmpfs on /dev";
    return false;
  }
  for (auto& [fd, path] : kept) {
    // A bind mount needs an existing target, so an empty file is made to be covered by the device.
    int made = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (made < 0) {
      *failed_step = "create " + path;
      return false;
    }
    close(made);
    // The device's own path now names the empty file, so the source is the kept handle: descriptor
    // 7 is reached as /proc/self/fd/7.
    std::string source = "/proc/self/fd/" + std::to_string(fd);
    if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      *failed_step = "bind " + path;
      return false;
    }
    close(fd);
  }
  // The chain stops at the first link that fails, which leaves that link's errno for the caller.
  if (::symlink("/proc/self/fd", "/dev/fd") != 0 ||
      ::symlink("/proc/self/fd/0", "/dev/stdin") != 0 ||
      ::symlink("/proc/self/fd/1", "/dev/stdout") != 0 ||
      ::symlink("/proc/self/fd/2", "/dev/stderr") != 0 ||
      (!dev_log.empty() && ::symlink(dev_log.c_str(), "/dev/log") != 0)) {
    *failed_step = "links in the private /dev";
    return false;
  }
  return true;
}

bool private_mount_namespace() {
  // The unshare must come first, or the change of propagation would hit the host's own mounts.
  // Without the second step, mounts made here could still propagate back where the host's / is
  // shared.
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

void child_setup_failed(int setup_fd, const std::string& what) {
  std::string text = errno_text(what, errno);
  write_all_fd(setup_fd, text.data(), text.size());
  // _exit skips the exit handlers and destructors that the child copied from its parent.
  _exit(125);
}

// child_setup_failed does not return, so each step here runs only when all the earlier ones
// succeeded, and the report names the first failure.
void enter_namespace(const Namespace& ns, int setup_fd) {
  if (!private_mount_namespace()) {
    child_setup_failed(setup_fd, "private mount namespace");
  }
  if (ns.etc.empty()) {
    if (mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) {
      child_setup_failed(setup_fd, "tmpfs on /etc");
    }
  } else if (mount(ns.etc.c_str(), "/etc", nullptr, MS_BIND | MS_REC,
                   nullptr) != 0) {
    child_setup_failed(setup_fd, "bind " + ns.etc + " on /etc");
  }
  if (!ns.usr_sbin.empty() && mount(ns.usr_sbin.c_str(), "/usr/sbin", nullptr,
                                    MS_BIND | MS_REC, nullptr) != 0) {
    child_setup_failed(setup_fd, "bind " + ns.usr_sbin + " on /usr/sbin");
  }
  if (!ns.usr_share_locale.empty() &&
      mount(ns.usr_share_locale.c_str(), "/usr/share/locale", nullptr,
            MS_BIND | MS_REC, nullptr) != 0) {
    child_setup_failed(setup_fd,
                       "bind " + ns.usr_share_locale + " on /usr/share/locale");
  }
  if (!ns.dev_log.empty()) {
    std::string failed_step;
    if (!private_dev(ns.dev_log, &failed_step)) {
      child_setup_failed(setup_fd, failed_step);
    }
  }
}

std::string mount_namespace_refused() {
  static const std::string reason = [] {
    // The child leaves through _exit and so never destroys its copy of this object; only the
    // parent removes the directory. The child's tmpfs is mounted in its own namespace and does not
    // get in the way.
    TempDir scratch;
    int report[2];
    if (scratch.path().empty() || pipe2(report, O_CLOEXEC) != 0) {
      return std::string("cannot probe for mount namespaces");
    }
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      close(report[0]);
      // Nothing is mounted before / is private to this child.
      if (!private_mount_namespace()) {
        child_setup_failed(report[1], "private mount namespace");
      }
      if (mount("tmpfs", scratch.path().c_str(), "tmpfs", 0, "mode=0755") !=
          0) {
        child_setup_failed(report[1], "mount a tmpfs");
      }
      _exit(0);
    }
    // While the parent held this end open, read_to_end would never see end of file. The text is
    // read before the wait, and a child that succeeds writes nothing.
    close(report[1]);
    std::string text = child > 0 ? read_to_end(report[0]) : "fork failed";
    close(report[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    // Silence alone does not prove success: a child killed by a signal reports nothing either, so
    // its exit status must be 0 as well.
    if (text.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      text = "the probe child failed";
    }
    return text.empty() ? text : "no private mount namespace here: " + text;
  }();
  return reason;
}

bool register_root_runs_need_mount_namespaces() {
  // The listener list takes ownership of the object and deletes it.
  testing::UnitTest::GetInstance()->listeners().Append(
      new MountNamespaceRequirement);
  return true;
}

}  // namespace harness
