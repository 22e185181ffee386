// Private mount namespaces; see harness_namespace.h.
#include "harness_namespace.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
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
  void OnTestStart(const testing::TestInfo&) override {
    if (!is_root()) return;
    // The first test to start pays for the probe; later ones get the stored answer.
    std::string why = mount_namespace_refused();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

// Whether a --prefix or --root value names a tree other than the host's
// root: an empty value or one that resolves to "/" does not.
bool another_tree(const std::string& value) {
  if (value.empty()) return false;
  char resolved[PATH_MAX];
  // Resolving first means that "/etc/.." counts as "/" and gives false.
  if (realpath(value.c_str(), resolved) != nullptr) {
    return std::string(resolved) != "/";
  }
  // A path that cannot be resolved is judged by its text: "/missing" names another tree, a value
  // made only of slashes does not.
  return value.find_first_not_of('/') != std::string::npos;
}

// Writes `bytes` to a new file `path`. False with errno.
bool write_new_file(const std::string& path, const std::string& bytes) {
  // O_EXCL makes an existing file, or a link at that name, an error instead of overwriting it.
  int fd = open(path.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all_fd(fd, bytes.data(), bytes.size());
  // close may change errno, which the caller reports through child_setup_failed.
  int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

}  // namespace

std::string fixture_marker(const std::string& etc_dir) {
  std::string path = etc_dir + "/" + kFixtureMarker;
  struct stat st;
  // Requiring a regular file also keeps read_file from blocking on a FIFO of that name.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // An empty marker file gives the same answer as no marker.
  return read_file(path).value_or("");
}

bool names_another_tree(const std::vector<std::string>& args) {
  // As the command's own pre-pass reads them: every argument that is the
  // option itself, also after "--", with the next argument as its value.
  // A value joined to the option, or an abbreviation, is no such option.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string& arg = args[i];
    bool option =
        arg == "-P" || arg == "--prefix" || arg == "-R" || arg == "--root";
    // A value that means "/" does not end the search: {"-P", "/", "-R", "/missing"} is still true
    // through its second option. An option that is the last argument has no value and is not
    // looked at.
    if (option && another_tree(args[i + 1])) return true;
  }
  return false;
}

std::string foreign_etc_refusal(const std::string& expected,
                                const std::string& where) {
  const std::string refused =
      "refused to run without --prefix or --root: /etc is not the test "
      "tree's (";
  // This must come before the comparison: with an empty `expected`, an /etc without a marker would
  // otherwise count as a match.
  if (expected.empty()) {
    return refused + where + " holds no marker " + kFixtureMarker + ")";
  }
  // This reads /etc as the calling process sees it, so the check means something only after
  // enter_namespace has set up the mounts.
  std::string found = fixture_marker("/etc");
  if (found.empty()) {
    return refused + "it holds no marker " + kFixtureMarker + ", while " +
           where + " was to be /etc)";
  }
  if (found != expected) {
    return refused + "it holds the marker of another tree, while " + where +
           " was to be /etc)";
  }
  return "";
}

bool join_namespace(pid_t holder, std::string* failed_step) {
  const std::string proc = "/proc/" + std::to_string(holder);
  // All three are opened up front because, after setns, a /proc path would be looked up in the
  // holder's mounts, which may show a different /proc or none. The order after that matters too:
  // setns resets root and working directory, and the chroot step moves the working directory, so
  // the holder's cwd is entered last.
  int ns_fd = open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  int root_fd =
      open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  int cwd_fd = open((proc + "/cwd").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  bool ok = false;
  if (ns_fd < 0 || root_fd < 0 || cwd_fd < 0) {
    *failed_step = "open the namespace, root and cwd of " + proc;
  } else if (setns(ns_fd, CLONE_NEWNS) != 0) {
    *failed_step = "setns to " + proc + "/ns/mnt";
  } else if (fchdir(root_fd) != 0 || chroot(".") != 0) {
    // Entering a mount namespace sets the root to the namespace's own:
    // only the holder's root keeps a chroot's processes inside it.
    *failed_step = "chroot to " + proc + "/root";
  } else if (fchdir(cwd_fd) != 0) {
    *failed_step = "chdir to " + proc + "/cwd";
  } else {
    ok = true;
  }
  // The closes below could overwrite the errno that the caller turns into text.
  int saved = errno;
  for (int fd : {ns_fd, root_fd, cwd_fd}) {
    if (fd >= 0) close(fd);
  }
  errno = saved;
  return ok;
}

bool private_dev(const std::string& dev_log, std::string* failed_step) {
  static const char* const kDevices[] = {"null",   "zero",    "full",
                                         "random", "urandom", "tty"};
  std::vector<std::pair<int, std::string>> kept;
  for (const char* name : kDevices) {
    std::string host = std::string("/dev/") + name;
    // The host's nodes must be held before the tmpfs hides them. O_PATH refers to a node without
    // opening the device, so "tty" works even without a controlling terminal. A node that is
    // missing is left out.
    int fd = open(host.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) kept.emplace_back(fd, host);
  }
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) {
    *failed_step = "tmpfs on /dev";
    return false;
  }
  for (auto& [fd, path] : kept) {
    // A bind mount needs an existing target, so an empty file is made to carry the device node.
    int made = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (made < 0) {
      *failed_step = "create " + path;
      return false;
    }
    close(made);
    // The host path now leads into the new tmpfs; the /proc link of the kept descriptor, such as
    // /proc/self/fd/7, still reaches the original node.
    std::string source = "/proc/self/fd/" + std::to_string(fd);
    if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      *failed_step = "bind " + path;
      return false;
    }
    close(fd);
  }
  // The links through /proc/self are resolved by whichever process opens them, so each program
  // gets its own descriptors.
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
  // unshare alone copies the mounts with their propagation, and a shared one would pass new mounts
  // back to the host. MS_REC extends the change to every mount below "/".
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

void child_setup_failed(int setup_fd, const std::string& what) {
  // errno is read here, so the helpers that clean up after a failed step restore it before they
  // return.
  child_refused(setup_fd, errno_text(what, errno));
}

void child_refused(int setup_fd, const std::string& text) {
  write_all_fd(setup_fd, text.data(), text.size());
  // _exit skips exit handlers, destructors and the flushing of stdio buffers, which in a forked
  // child are copies of the test process's own.
  _exit(125);
}

void enter_namespace(const Namespace& ns, int setup_fd,
                     const std::string& private_marker) {
  // A joined namespace already has its mounts, so the function returns without adding any; the
  // default of -1 goes on to build a new one.
  if (ns.join > 0) {
    std::string failed_step;
    if (!join_namespace(ns.join, &failed_step)) {
      child_setup_failed(setup_fd, failed_step);
    }
    return;
  }
  // No mount may come before this step, or it could show up on the host.
  if (!private_mount_namespace()) {
    child_setup_failed(setup_fd, "private mount namespace");
  }
  if (ns.etc.empty()) {
    if (mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) {
      child_setup_failed(setup_fd, "tmpfs on /etc");
    }
    // Only the tmpfs gets a marker here; a directory bound as /etc must bring its own. With an
    // empty `private_marker` nothing is written.
    if (!private_marker.empty() &&
        !write_new_file(std::string("/etc/") + kFixtureMarker,
                        private_marker)) {
      child_setup_failed(setup_fd, "the marker of the private /etc");
    }
  } else if (mount(ns.etc.c_str(), "/etc", nullptr, MS_BIND | MS_REC,
                   nullptr) != 0) {
    child_setup_failed(setup_fd, "bind " + ns.etc + " on /etc");
  }
  // Source paths are looked up after /etc has been covered, so one that lies below /etc would be
  // sought in the new /etc.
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
    // The parent's copy removes the directory when the lambda ends. The child leaves through
    // _exit, so its copy of the object does not delete it early.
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
    // Without this close the parent would hold a write end itself, and read_to_end would never see
    // end of file.
    close(report[1]);
    std::string text = child > 0 ? read_to_end(report[0]) : "fork failed";
    close(report[0]);
    int status = 0;
    // Waiting comes after reading, so the child cannot get stuck writing to a pipe that nobody
    // empties.
    if (child > 0) waitpid(child, &status, 0);
    // This catches a child that died without a word, for instance by a signal. After a failed fork
    // the text is already set, so the unused status of 0 does not matter.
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
