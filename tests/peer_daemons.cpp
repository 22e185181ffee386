// Private mount namespaces and daemons for the peer tests; see
// peer_daemons.h.
#include "peer_daemons.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace harness {

namespace {

// Ties the two processes together: the holder begins its report with this text when the overlay
// mount fails, and the PeerNamespace constructor recognises that case by the same prefix. Text put
// in front of it would break the match.
constexpr const char kOverlayFailure[] = "overlay on /etc";
// The host's account files and their backups: hidden inside unless the
// test wrote them.
constexpr const char* kHostAccountFiles[] = {
    "passwd",  "shadow",  "group",  "gshadow",  "subuid",  "subgid",
    "passwd-", "shadow-", "group-", "gshadow-", "subuid-", "subgid-"};

// Reads errno when called, so it has to come directly after the call that failed.
std::string errno_text(const std::string& what) {
  return what + ": " + strerror(errno);
}

// Takes names relative to /etc, as they appear in the layout: "audit/auditd.conf" gets 0640,
// "passwd" gets 0644.
mode_t etc_file_mode(const std::string& name) {
  if (name == "shadow" || name == "gshadow" || name == "audit/auditd.conf") {
    return 0640;
  }
  return 0644;
}

// Mounts a tmpfs over `path` (created when missing) in the holder.
bool private_tmpfs(const std::string& path, const char* mode,
                   std::string* why) {
  // Creates only the last component, so the parent directory must exist. A directory that is
  // already there is fine, since the mount covers it.
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    *why = errno_text("mkdir " + path);
    return false;
  }
  std::string options = std::string("mode=") + mode;
  if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
            options.c_str()) != 0) {
    *why = errno_text("tmpfs on " + path);
    return false;
  }
  return true;
}

// A /dev of the namespace's own (see harness::private_dev), with a private
// /dev/shm.
bool peer_dev(const std::string& dev_log, std::string* why) {
  std::string failed_step;
  if (!private_dev(dev_log, &failed_step)) {
    *why = errno_text(failed_step);
    return false;
  }
  return private_tmpfs("/dev/shm", "1777", why);
}

// The holder's set-up, in the forked child: the namespace, with a tmpfs
// for the overlay's layers at `layers`. Pauses for the parent to write the
// upper layer, then mounts the rest.
bool build_namespace(HelperProcess& holder, const std::string& layers,
                     const PeerNamespaceLayout& layout, std::string* why) {
  // From here on the mounts of this process are its own copy; it must come before any mount, or
  // that mount would land in the namespace of the test process.
  if (unshare(CLONE_NEWNS) != 0) {
    *why = errno_text("unshare(CLONE_NEWNS)");
    return false;
  }
  // Nothing mounted below may propagate back to the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = errno_text("make / private");
    return false;
  }
  // A tmpfs takes an overlay's upper layer wherever the temporary
  // directory lives (itself on an overlay, in a container).
  std::string upper = layers + "/upper";
  // Overlayfs wants its work directory empty and on the same file system as the upper layer, which
  // is why both are made inside the one tmpfs.
  std::string work = layers + "/work";
  if (!private_tmpfs(layers, "0755", why)) return false;
  if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0700) != 0) {
    *why = errno_text("the overlay's layers");
    return false;
  }
  // The upper layer has to be complete before the overlay is mounted, because changing a layer
  // underneath a mounted overlay has undefined results. The parent fills it during this pause.
  if (!holder.pause_for_parent()) {
    *why = "the parent went away";
    return false;
  }
  // The lower layer is the host's /etc, which overlayfs only reads; whatever is changed inside
  // goes to the upper layer.
  std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
    *why = errno_text(kOverlayFailure + (" (" + options + ")"));
    return false;
  }
  if (!private_tmpfs("/run", "0755", why) ||
      !private_tmpfs("/var/log", "0755", why) ||
      !private_tmpfs("/var/cache/nscd", "0755", why) ||
      !peer_dev(layout.dev_log, why)) {
    return false;
  }
  // Made after the tmpfs mounts, so that a directory below /run or /var/log lands in the private
  // file system. An existing directory counts as a failure, and a parent must be listed before its
  // children.
  for (const std::string& dir : layout.private_dirs) {
    if (mkdir(dir.c_str(), 0700) != 0) {
      *why = errno_text("mkdir " + dir);
      return false;
    }
  }
  return true;
}

}  // namespace

// Runs the set-up as a handshake with the holder: the child makes its namespace and the tmpfs and
// pauses, this side writes the upper layer, and the child is resumed to mount the rest. A failure
// is left in error_ instead of being thrown.
PeerNamespace::PeerNamespace(const PeerNamespaceLayout& layout) {
  if (tree_.root().empty() || !tree_.mkdir("layers")) {
    error_ = "no temporary tree";
    return;
  }
  std::string layers = tree_.path("layers");
  // The child passes its error text back through this file. It lies beside the layers directory,
  // not in it, because the tmpfs mounted there is visible only to the holder.
  std::string report = tree_.path("holder-error");
  holder_ = std::make_unique<HelperProcess>([=](HelperProcess& holder) {
    std::string why;
    if (build_namespace(holder, layers, layout, &why)) return true;
    int fd =
        open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t ignored = write(fd, why.data(), why.size());
      (void)ignored;
      close(fd);
    }
    return false;
  });
  // Used for a failure on either side of the pause. A refused overlay is flagged separately from
  // other errors, so that callers can tell the two apart.
  auto failed = [&] {
    std::string why = read_file(report).value_or("no report");
    overlay_refused_ = why.starts_with(kOverlayFailure);
    error_ = "the namespace holder failed: " + why;
  };
  if (!holder_->paused()) {
    failed();
    return;
  }
  // The upper layer, written through the holder's view of its tmpfs.
  std::string upper = path(layers + "/upper");
  // A failed write is remembered and not acted on at once, so that the holder is still resumed and
  // can finish its set-up. After the first failure the remaining directories and files are
  // skipped.
  bool written = true;
  for (const std::string& dir : layout.etc_dirs) {
    written = written && make_dirs(upper + "/" + dir);
  }
  for (const auto& [name, bytes] : layout.etc) {
    written =
        written && write_file(upper + "/" + name, bytes, etc_file_mode(name));
  }
  // The marker identifies this /etc as a test's own. PeerDaemon reads it before forking and has it
  // checked in the child before a daemon is started.
  written = written && write_file(upper + "/" + kFixtureMarker,
                                  new_fixture_marker(), 0644);
  // The host's account files that the test did not write are hidden
  // (whiteouts), so that no host account shows inside.
  for (const char* name : kHostAccountFiles) {
    if (layout.etc.count(name) != 0) continue;
    std::string whiteout = upper + "/" + name;
    // A character device numbered 0/0 in the upper layer is overlayfs's sign for a deleted file:
    // the host's file of that name then looks absent inside.
    if (mknod(whiteout.c_str(), S_IFCHR | 0000, makedev(0, 0)) != 0) {
      ADD_FAILURE() << errno_text("whiteout " + whiteout);
      written = false;
    }
  }
  holder_->resume();
  // The holder's own failure is reported first; a write error is mentioned only when the namespace
  // did come up.
  if (!holder_->ready()) {
    failed();
  } else if (!written) {
    error_ = "cannot write the overlay's upper layer";
  }
}

PeerNamespace::~PeerNamespace() = default;

// Without a holder the path is /proc/-1/ns/mnt, which does not exist, so opening it fails and does
// not lead to the host's namespace.
std::string PeerNamespace::mount_ns() const {
  return "/proc/" + std::to_string(holder_ ? holder_->pid() : -1) + "/ns/mnt";
}

// The argument must start with a slash: with holder 42, "/etc" becomes "/proc/42/root/etc".
std::string PeerNamespace::path(const std::string& inside) const {
  return "/proc/" + std::to_string(holder_ ? holder_->pid() : -1) + "/root" +
         inside;
}

Namespace PeerNamespace::joined() const {
  Namespace ns;
  ns.join = holder_ ? holder_->pid() : -1;
  return ns;
}

Result PeerNamespace::run(const Invocation& run) const {
  Namespace ns = joined();
  // Qualified because the parameter has the same name as the function.
  return harness::run(run, &ns);
}

Result PeerNamespace::run_tool(const std::vector<std::string>& argv) const {
  Invocation tool;
  // An empty argv throws here, before the iterator arithmetic on the next line.
  tool.program = argv.at(0);
  tool.args.assign(argv.begin() + 1, argv.end());
  tool.audit_stub = false;
  tool.timeout_seconds = 20;
  return run(tool);
}

// ---------------------------------------------------------------------------

PeerDaemon::PeerDaemon(const PeerNamespace& ns,
                       const std::vector<std::string>& argv) {
  // Numbers the daemons of the whole test process, so that two in the same namespace do not share
  // an output file.
  static int serial = 0;
  output_path_ = ns.scratch("daemon-" + std::to_string(++serial) + ".out");
  const Namespace way_in = ns.joined();
  const std::string holder_etc = ns.path("/etc");
  const std::string marker = fixture_marker(holder_etc);
  int out_fd = open(output_path_.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  // Close-on-exec makes this pipe the signal for a successful start: execve closes the child's end
  // without a word, while a failure before it writes its reason first.
  int report[2] = {-1, -1};
  if (out_fd < 0 || pipe2(report, O_CLOEXEC) != 0) {
    error_ = errno_text("daemon set-up");
    if (out_fd >= 0) close(out_fd);
    return;
  }
  // execve takes pointers to non-const characters, so they point into this copy. It must not be
  // changed after the pointers are collected, and all of it is prepared before the fork.
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (std::string& arg : args) arg_ptrs.push_back(arg.data());
  arg_ptrs.push_back(nullptr);
  std::string path_env = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  std::string lang_env = "LANG=C";
  // The daemon gets only these two variables and nothing of the test's own environment, so its
  // search path and messages do not depend on who runs the tests.
  char* envp[] = {path_env.data(), lang_env.data(), nullptr};
  pid_t parent = getpid();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    // Reads errno first, then leaves with _exit, so that the exit handlers and static destructors
    // inherited from the test process do not run in the child.
    auto fail = [&](const char* what) {
      std::string text = errno_text(what);
      ssize_t ignored = write(report[1], text.data(), text.size());
      (void)ignored;
      _exit(127);
    };
    // Ended with the test process, should that die before it stops us.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail("PR_SET_PDEATHSIG");
    // If the parent died between the fork and the prctl, its death signal has been missed and will
    // not come; a changed parent id reveals that.
    if (getppid() != parent) _exit(127);
    std::string failed_step;
    if (!join_namespace(way_in.join, &failed_step)) fail(failed_step.c_str());
    // Checked after joining and before the exec: any text returned means that the daemon must not
    // run against this /etc, and the text goes to the parent as the reason.
    std::string refusal = foreign_etc_refusal(marker, holder_etc);
    if (!refusal.empty()) {
      ssize_t ignored = write(report[1], refusal.data(), refusal.size());
      (void)ignored;
      _exit(127);
    }
    if (chdir("/") != 0) fail("chdir /");
    // Opened after the namespace is joined, so this is the private /dev. The descriptors that dup2
    // makes are not close-on-exec, so they survive into the daemon while the original out_fd does
    // not.
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
        dup2(out_fd, 2) < 0) {
      fail("standard streams");
    }
    // When descriptor 0 was free, open may have returned a standard number itself; closing it then
    // would take away a stream just set up.
    if (null_fd > 2) close(null_fd);
    setsid();
    execve(arg_ptrs[0], arg_ptrs.data(), envp);
    fail(arg_ptrs[0]);
  }
  // The parent has to drop its own write end, or the read loop below would wait for an end of file
  // that cannot come.
  close(report[1]);
  close(out_fd);
  if (pid < 0) {
    error_ = errno_text("fork");
    close(report[0]);
    return;
  }
  pid_ = pid;
  // The report pipe closes on a successful execve.
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(report[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(report[0]);
  if (!text.empty()) {
    // An empty report counts as started. Otherwise stop() collects the child, which has written
    // its reason and is on its way out.
    error_ = "cannot start " + argv.at(0) + ": " + text;
    stop();
  }
}

PeerDaemon::~PeerDaemon() { stop(); }

bool PeerDaemon::running() {
  // Once the child is reaped its pid may be reused, so it must not be waited for again. The status
  // from that one successful wait stays in status_ for stop() to describe.
  if (pid_ <= 0 || reaped_) return false;
  pid_t done = waitpid(pid_, &status_, WNOHANG);
  if (done == pid_) reaped_ = true;
  return !reaped_;
}

bool PeerDaemon::wait_until(const std::function<bool()>& ready,
                            int timeout_ms) {
  bool ok = false;
  // The poll also ends when the daemon does, so its own result cannot tell readiness from death;
  // only the last answer of ready() is returned.
  poll_until(
      [&] {
        ok = ready();
        return ok || !running();
      },
      timeout_ms);
  return ok;
}

std::string PeerDaemon::output() const {
  return read_file(output_path_).value_or("");
}

// Can be called again, as the destructor does: once the child is reaped, it only describes the
// saved status. A daemon ended by SIGTERM gives "signal 15", one that catches it and leaves
// cleanly "exit status 0".
std::string PeerDaemon::stop() {
  if (pid_ <= 0) return "not started";
  if (running()) {
    kill(pid_, SIGTERM);
    // Calling running() is also what reaps the child. After five seconds without an end SIGKILL
    // follows, which cannot be caught, so the blocking wait is sure to finish.
    if (!poll_until([&] { return !running(); }, 5000)) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
  }
  if (WIFEXITED(status_)) {
    return "exit status " + std::to_string(WEXITSTATUS(status_));
  }
  return "signal " + std::to_string(WTERMSIG(status_));
}

// ---------------------------------------------------------------------------

bool poll_until(const std::function<bool()>& condition, int timeout_ms) {
  struct timespec begin;
  clock_gettime(CLOCK_MONOTONIC, &begin);
  for (;;) {
    // Tested before the clock is looked at, so the condition gets one try even with a timeout of
    // 0.
    if (condition()) return true;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s it is 1000 - 800
    // = 200 ms. The monotonic clock keeps a change of the system time out of the result.
    long elapsed = (now.tv_sec - begin.tv_sec) * 1000 +
                   (now.tv_nsec - begin.tv_nsec) / 1000000;
    if (elapsed > timeout_ms) return false;
    struct timespec pause = {0, 20 * 1000000};
    nanosleep(&pause, nullptr);
  }
}

std::map<std::string, std::string> host_files_fingerprint() {
  // The host's own audit log (/var/log/audit/audit.log) is not here: the
  // audit daemon registered with the kernel writes every audit event of the
  // host to it, by design and at any time, and a daemon other than the
  // test's may be registered or take the kernel's connection while a test
  // runs. The test's daemon writes the namespace's private /var/log; the
  // audit test checks that its probe record is not in the host's log.
  static const char* const kFiles[] = {"/etc/passwd",
                                       "/etc/shadow",
                                       "/etc/group",
                                       "/etc/gshadow",
                                       "/etc/subuid",
                                       "/etc/subgid",
                                       "/etc/login.defs",
                                       "/etc/nsswitch.conf",
                                       "/etc/nscd.conf",
                                       "/etc/rsyslog.conf",
                                       "/etc/audit/auditd.conf",
                                       "/dev/log",
                                       "/run/nscd/socket",
                                       "/run/nscd/nscd.pid",
                                       "/run/rsyslogd.pid",
                                       "/run/auditd.pid",
                                       "/var/log/auth.log"};
  // These are recorded by status instead of content, so no password hash enters the map. The inode
  // and change time also reveal a rewrite with identical bytes; the access time is left out
  // because mere reading would alter it.
  static const char* const kAccountFiles[] = {"/etc/passwd", "/etc/shadow",
                                              "/etc/group",  "/etc/gshadow",
                                              "/etc/subuid", "/etc/subgid"};
  std::map<std::string, std::string> files;
  for (const char* name : kFiles) {
    struct stat st;
    bool account_file =
        std::find_if(std::begin(kAccountFiles), std::end(kAccountFiles),
                     [&](const char* file) {
                       return strcmp(file, name) == 0;
                     }) != std::end(kAccountFiles);
    // Does not follow links, so a /dev/log that is a symbolic link is recorded as the link itself.
    if (lstat(name, &st) != 0) {
      files[name] = "<absent>";
    } else if (account_file) {
      files[name] = "<status: device " + std::to_string(st.st_dev) +
                    ", inode " + std::to_string(st.st_ino) + ", mode " +
                    std::to_string(st.st_mode) + ", size " +
                    std::to_string(st.st_size) + ", modified " +
                    std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec) + ", changed " +
                    std::to_string(st.st_ctim.tv_sec) + "." +
                    std::to_string(st.st_ctim.tv_nsec) + ">";
    } else if (S_ISREG(st.st_mode)) {
      files[name] = read_file(name).value_or("<unreadable>");
    } else {
      // Sockets and links are compared by type and permissions alone.
      files[name] = "<mode " + std::to_string(st.st_mode) + ">";
    }
  }
  return files;
}

const std::vector<std::string>& audit_daemon_files() {
  static const std::vector<std::string> files = {"/run/auditd.pid"};
  return files;
}

namespace {

// One line as a report shows it: a line of a file that holds password
// hashes by its name alone, any line cut to a readable width.
std::string shown_line(const std::string& line, bool secret) {
  constexpr size_t kWidth = 160;
  std::string shown = line;
  if (secret) {
    // "ann:hash:1" is shown as "ann:<hidden>". A line without a colon is hidden whole, since
    // nothing marks where a name would end.
    size_t colon = line.find(':');
    shown = colon == std::string::npos ? "<hidden>"
                                       : line.substr(0, colon) + ":<hidden>";
  }
  if (shown.size() > kWidth) shown = shown.substr(0, kWidth) + "...";
  return shown;
}

// The changed stretch of one file: the lines between the first and the
// last that differ, at most a few of each side.
std::string short_diff(const std::string& before, const std::string& after,
                       bool secret) {
  constexpr size_t kShown = 6;
  std::vector<std::string> old_lines = lines_of(before);
  std::vector<std::string> new_lines = lines_of(after);
  size_t head = 0;
  while (head < old_lines.size() && head < new_lines.size() &&
         old_lines[head] == new_lines[head]) {
    ++head;
  }
  size_t tail = 0;
  // The limit keeps a line from being counted in both head and tail. With lines a, a before and a
  // single a after, head is 1 and the new side has nothing left, so tail stays 0 and one removed
  // line is shown.
  while (tail < old_lines.size() - head && tail < new_lines.size() - head &&
         old_lines[old_lines.size() - 1 - tail] ==
             new_lines[new_lines.size() - 1 - tail]) {
    ++tail;
  }
  std::string diff = "  @@ line " + std::to_string(head + 1) + "\n";
  auto side = [&](const std::vector<std::string>& lines, char mark) {
    // Cannot wrap below zero, because the loops above keep head plus tail within the size of both
    // lists.
    size_t count = lines.size() - head - tail;
    for (size_t i = 0; i < count && i < kShown; ++i) {
      diff +=
          std::string("  ") + mark + shown_line(lines[head + i], secret) + "\n";
    }
    if (count > kShown) {
      diff += std::string("  ") + mark + "... (" +
              std::to_string(count - kShown) + " more lines)\n";
    }
  };
  side(old_lines, '-');
  side(new_lines, '+');
  // The caller passes only texts that differ, so equal lines leave just the final newline as the
  // difference.
  if (old_lines == new_lines) {
    diff += "  only the newline at the end differs\n";
  }
  return diff;
}

}  // namespace

std::string host_file_changes(const std::map<std::string, std::string>& before,
                              const std::map<std::string, std::string>& after) {
  // Joining both maps by name also covers a file present in only one of them: its other side is an
  // empty text. An empty report means that nothing changed.
  std::map<std::string, std::pair<std::string, std::string>> both;
  for (const auto& [name, bytes] : before) both[name].first = bytes;
  for (const auto& [name, bytes] : after) both[name].second = bytes;
  std::string report;
  for (const auto& [name, texts] : both) {
    if (texts.first == texts.second) continue;
    bool secret = name == "/etc/shadow" || name == "/etc/gshadow";
    report +=
        name + " changed:\n" + short_diff(texts.first, texts.second, secret);
  }
  return report;
}

}  // namespace harness
