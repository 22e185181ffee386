// Shared test harness; see harness.h.
#include "harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace harness {

namespace {

BuildPaths& paths_storage() {
  // Built on first use, so a registration made while other source files initialize their globals
  // still finds a constructed object.
  static BuildPaths paths;
  return paths;
}

// Live captures, drained while a run is waited for: a datagram sender
// blocks once the socket's queue is full (often only ten datagrams), so
// the capture must keep reading while the command runs.
std::set<SyslogCapture*>& live_captures() {
  static std::set<SyslogCapture*> captures;
  return captures;
}

// Takes the error number as an argument so that a caller can save errno before a cleanup call
// changes it.
std::string errno_text(const std::string& what, int err) {
  return what + ": " + strerror(err);
}

// "//etc/passwd" becomes "etc/passwd", and a string of slashes alone becomes empty, which
// TempTree::path takes as the root of the tree.
std::string strip_slashes(const std::string& rel) {
  size_t start = rel.find_first_not_of('/');
  return start == std::string::npos ? std::string() : rel.substr(start);
}

// Repeats after short writes and interruptions until all bytes are out. On failure errno is still
// that of the write, for the caller's message.
bool write_all_fd(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads by explicit offset. The descriptor shares its file position with the child that wrote
// through it, so a plain read would start at the end of the output and find nothing.
std::string read_fd_from_start(int fd) {
  std::string text;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

// Returns only when every copy of the write end is closed, so the caller must close its own first.
std::string read_pipe(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// The close-on-exec flag stays with this descriptor; the copies made by dup2 in the child lack it
// and survive the exec.
int make_memfd(const char* name) { return memfd_create(name, MFD_CLOEXEC); }

// Whether a file made for the caller must be given to uid:gid. Without
// root the default owner root:root means the caller itself: an ordinary
// user cannot give files away, and the tests that need other owners skip.
bool wants_owner(uid_t uid, gid_t gid) {
  return geteuid() == 0 || uid != 0 || gid != 0;
}

// Leaves -1 behind, so a second call on the same variable does nothing.
void close_if_open(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The fixed descriptor through which the audit stand-in writes its records;
// inherited across the change of root that -R makes.
constexpr int kAuditFd = 63;

// Builds the environment from nothing, so settings of the shell that started the tests do not
// reach the command. Entries of run.env come last and replace defaults of the same name.
std::vector<std::string> base_environment(const Invocation& run) {
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                  "LANG=C"};
  if (run.audit_stub) {
    env.push_back("LD_PRELOAD=" + build_paths().audit_stub);
    env.push_back("TARNIX_AUDIT_FD=" + std::to_string(kAuditFd));
    if (!run.audit_errno.empty()) {
      env.push_back("TARNIX_AUDIT_OPEN_ERRNO=" + run.audit_errno);
    }
  }
#if defined(__SANITIZE_ADDRESS__)
  // The stand-in is preloaded ahead of the sanitizer runtime. Sanitizer
  // reports get their own exit codes so that they are never mistaken for a
  // status of the command.
  env.push_back(std::string("ASAN_OPTIONS=verify_asan_link_order=0:"
                            "exitcode=99:detect_leaks=") +
                (run.detect_leaks ? "1" : "0"));
  env.push_back("UBSAN_OPTIONS=print_stacktrace=1:exitcode=98");
#endif
  for (const std::string& entry : run.env) {
    std::string name = entry.substr(0, entry.find('='));
    // Compares the name together with its '=', so setting "PATH=/x" drops the default PATH but
    // would keep a "PATH_INFO=". Among repeated names in run.env the last one wins.
    std::erase_if(env, [&](const std::string& e) {
      return e.compare(0, name.size() + 1, name + "=") == 0;
    });
    env.push_back(entry);
  }
  return env;
}

// In the child: report a set-up failure to the parent and end.
[[noreturn]] void child_fail(int setup_fd, const std::string& what) {
  std::string text = errno_text(what, errno);
  write_all_fd(setup_fd, text.data(), text.size());
  // Ends without running exit handlers or flushing stdio, both of which are copies of the
  // parent's. The parent goes by the text in the pipe, not by this status.
  _exit(125);
}

// Sets up the namespace of one run inside the forked child.
void enter_namespace(const Namespace& ns, int setup_fd) {
  if (unshare(CLONE_NEWNS) != 0) child_fail(setup_fd, "unshare(CLONE_NEWNS)");
  // A new namespace can still pass mounts on to the one it came from. Making everything below /
  // private first keeps the mounts that follow inside this child.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    child_fail(setup_fd, "make / private");
  }
  // Without a source directory /etc becomes an empty tmpfs, so the command sees no account files
  // at all.
  if (ns.etc.empty()) {
    if (mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) {
      child_fail(setup_fd, "tmpfs on /etc");
    }
  } else if (mount(ns.etc.c_str(), "/etc", nullptr, MS_BIND | MS_REC,
                   nullptr) != 0) {
    child_fail(setup_fd, "bind " + ns.etc + " on /etc");
  }
  if (!ns.usr_sbin.empty() && mount(ns.usr_sbin.c_str(), "/usr/sbin", nullptr,
                                    MS_BIND | MS_REC, nullptr) != 0) {
    child_fail(setup_fd, "bind " + ns.usr_sbin + " on /usr/sbin");
  }
  if (!ns.usr_share_locale.empty() &&
      mount(ns.usr_share_locale.c_str(), "/usr/share/locale", nullptr,
            MS_BIND | MS_REC, nullptr) != 0) {
    child_fail(setup_fd,
               "bind " + ns.usr_share_locale + " on /usr/share/locale");
  }
  // To redirect /dev/log the whole of /dev is replaced, so the usual devices have to be carried
  // over into the new one.
  if (!ns.dev_log.empty()) {
    static const char* const kDevices[] = {"null",   "zero",    "full",
                                           "random", "urandom", "tty"};
    std::vector<std::pair<int, std::string>> kept;
    for (const char* name : kDevices) {
      std::string host = std::string("/dev/") + name;
      // The devices are opened before the tmpfs covers them, since afterwards their paths lead
      // into the empty directory. A device the host lacks is left out.
      int fd = open(host.c_str(), O_PATH | O_CLOEXEC);
      if (fd >= 0) kept.emplace_back(fd, host);
    }
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) {
      child_fail(setup_fd, "tmpfs on /dev");
    }
    for (auto& [fd, path] : kept) {
      // A bind mount needs an existing target, so an empty file is made first. The source is named
      // through /proc/self/fd, the only way left to reach the covered device.
      int made = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      if (made < 0) child_fail(setup_fd, "create " + path);
      close(made);
      std::string source = "/proc/self/fd/" + std::to_string(fd);
      if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        child_fail(setup_fd, "bind " + path);
      }
      close(fd);
    }
    if (::symlink("/proc/self/fd", "/dev/fd") != 0 ||
        ::symlink("/proc/self/fd/0", "/dev/stdin") != 0 ||
        ::symlink("/proc/self/fd/1", "/dev/stdout") != 0 ||
        ::symlink("/proc/self/fd/2", "/dev/stderr") != 0 ||
        ::symlink(ns.dev_log.c_str(), "/dev/log") != 0) {
      child_fail(setup_fd, "links in the private /dev");
    }
  }
}

void pump_captures() {
  // Called for its side effect: lines() empties the socket's queue into the capture, which frees a
  // blocked sender.
  for (SyslogCapture* capture : live_captures()) capture->lines();
}

}  // namespace

// ---------------------------------------------------------------------------

const BuildPaths& build_paths() { return paths_storage(); }

// Returns true in every case, so that a call can initialize a global variable and thereby run
// before main.
bool register_build_paths(const BuildPaths& paths) {
  paths_storage() = paths;
  return true;
}

bool is_root() { return geteuid() == 0; }

std::string mount_namespace_refused() {
  // The probe runs once and its answer is kept for the whole process. An empty string means that
  // private namespaces work; otherwise it is the reason for a skip.
  static const std::string reason = [] {
    TempTree scratch;
    int report[2];
    if (scratch.root().empty() || pipe2(report, O_CLOEXEC) != 0) {
      return std::string("cannot probe for mount namespaces");
    }
    // Empties the stdio buffers before the fork, so that the child holds no copy of pending
    // output.
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      close(report[0]);
      // Nothing is mounted before / is private to this child.
      if (unshare(CLONE_NEWNS) != 0) {
        child_fail(report[1], "unshare(CLONE_NEWNS)");
      }
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        child_fail(report[1], "make / private");
      }
      if (mount("tmpfs", scratch.root().c_str(), "tmpfs", 0, "mode=0755") !=
          0) {
        child_fail(report[1], "mount a tmpfs");
      }
      // The namespace and its tmpfs vanish with the child, so nothing needs unmounting in the
      // parent.
      _exit(0);
    }
    // While the parent held this end open, read_pipe would never see the end of the data.
    close(report[1]);
    std::string text = child > 0 ? read_pipe(report[0]) : "fork failed";
    close(report[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    // Covers a child that died without a message, such as one ended by a signal.
    if (text.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      text = "the probe child failed";
    }
    return text.empty() ? text : "no private mount namespace here: " + text;
  }();
  return reason;
}

namespace {

// A skip recorded as a test starts ends it before its fixture is made, and
// every test is then reported as skipped with the reason.
class MountNamespaceRequirement : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override {
    // start() makes a namespace by default only for root, so an ordinary user's tests can run
    // without one.
    if (!is_root()) return;
    std::string why = mount_namespace_refused();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

}  // namespace

bool register_root_runs_need_mount_namespaces() {
  // The listener list takes ownership and deletes the object at the end.
  testing::UnitTest::GetInstance()->listeners().Append(
      new MountNamespaceRequirement);
  return true;
}

// Gives nullopt when the file cannot be opened or a read fails, dropping any part already read. An
// empty file gives an empty string, so the two can be told apart.
std::optional<std::string> read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// Creates each missing level from the left: "/a/b" makes "/a" with 0755 and then "/a/b" with the
// requested mode. Mode and owner are applied to the last level only.
bool make_dirs(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    partial = path.substr(0, next);
    pos = next;
    // A leading slash or a doubled one at the start yields "/" here, which needs no creating.
    if (partial.empty() || partial == "/") continue;
    bool last = next == std::string::npos;
    if (::mkdir(partial.c_str(), last ? mode : 0755) != 0 && errno != EEXIST) {
      ADD_FAILURE() << errno_text("mkdir " + partial, errno);
      return false;
    }
  }
  // mkdir reduces the mode by the umask and leaves an existing directory as it was, so the mode is
  // set explicitly.
  if (chmod(path.c_str(), mode) != 0 ||
      (wants_owner(uid, gid) && lchown(path.c_str(), uid, gid) != 0)) {
    ADD_FAILURE() << errno_text("chmod/chown " + path, errno);
    return false;
  }
  return true;
}

bool write_file(const std::string& path, const std::string& bytes, mode_t mode,
                uid_t uid, gid_t gid) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    // Missing parents are made with make_dirs' default mode and owner, not with those asked for
    // the file.
    if (!path_exists(dir) && !make_dirs(dir)) return false;
  }
  // A symbolic link as the last part of the path makes the open fail instead of redirecting the
  // write. A new file starts as 0600 and gets its real mode once the content is in.
  int fd = open(path.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << errno_text("create " + path, errno);
    return false;
  }
  // The owner is set before the mode, because a change of owner can clear set-user-ID and
  // set-group-ID bits.
  bool ok = write_all_fd(fd, bytes.data(), bytes.size()) &&
            (!wants_owner(uid, gid) || fchown(fd, uid, gid) == 0) &&
            fchmod(fd, mode) == 0;
  // Saved before close, which may change errno.
  int err = errno;
  close(fd);
  if (!ok) ADD_FAILURE() << errno_text("write " + path, err);
  return ok;
}

bool path_exists(const std::string& path) {
  struct stat st;
  // Looks at the link itself, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

bool set_immutable(const std::string& path, bool on) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  // The flags are read first so that only the immutable bit changes. On a file system without
  // these flags the call fails and the function returns false.
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

// Removes as much as it can and reports nothing. Symbolic links are unlinked, never followed, so a
// link out of the tree does not lead the removal there.
void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  // An immutable file cannot be unlinked, nor can entries be removed from an immutable directory.
  // Other file types are not opened for this.
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) set_immutable(path, false);
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  // A test may have left the directory without permissions, and an ordinary user needs all three
  // to list and empty it.
  chmod(path.c_str(), 0700);
  DIR* dir = opendir(path.c_str());
  if (dir != nullptr) {
    // The names are collected first, so the directory is not changed while it is read and no
    // directory stays open during the recursion.
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(dir)) {
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
        continue;
      names.emplace_back(entry->d_name);
    }
    closedir(dir);
    for (const std::string& name : names) remove_tree(path + "/" + name);
  }
  rmdir(path.c_str());
}

// The shared starting set of accounts, with some irregular entries: ann is listed twice in wheel,
// which gshadow does not repeat, and has two ranges in subuid plus one under her number 41000. The
// subuid ranges adjoin without overlap: 100000 + 65536 = 165536, then 231072, then 296608.
AccountFiles standard_accounts() {
  AccountFiles files;
  files.passwd =
      "root:x:0:0:root:/root:/bin/sh\n"
      "ann:x:41000:41000:Ann:/home/ann:/bin/sh\n"
      "bob:x:41001:41001:Bob:/home/bob:/bin/sh\n";
  files.shadow =
      "root:*:19000:0:99999:7:::\n"
      "ann:$6$a$annhash:19000:0:99999:7:::\n"
      "bob:$6$b$bobhash:19000:0:99999:7:::\n";
  files.group =
      "root:x:0:\n"
      "ann:x:41000:\n"
      "bob:x:41001:\n"
      "users:x:100:bob,ann\n"
      "wheel:x:10:ann,root,ann\n"
      "audio:x:29:ann\n";
  files.gshadow =
      "root:*::\n"
      "ann:!::\n"
      "bob:!::\n"
      "users:!:ann:bob,ann\n"
      "wheel:!::ann,root\n"
      "audio:!:ann:\n";
  files.subuid =
      "ann:100000:65536\n"
      "bob:165536:65536\n"
      "ann:231072:65536\n"
      "41000:296608:65536\n";
  files.subgid =
      "ann:100000:65536\n"
      "bob:165536:65536\n";
  files.login_defs = "USERGROUPS_ENAB yes\n";
  return files;
}

// ---------------------------------------------------------------------------

TempTree::TempTree() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/tarnix-e2e.XXXXXX";
  // mkdtemp writes the chosen name into its argument, so it gets a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << errno_text("mkdtemp " + pattern, errno);
    return;
  }
  root_ = buffer.data();
  // Other users (runs with dropped ids, processes of test accounts) must be
  // able to walk into the tree.
  chmod(root_.c_str(), 0755);
}

TempTree::~TempTree() {
  // root_ stays empty when the constructor failed, and then there is nothing to remove.
  if (!root_.empty()) remove_tree(root_);
}

// "/etc/passwd" and "etc/passwd" name the same file below the root, so tests can use the path as
// the command sees it.
std::string TempTree::path(const std::string& rel) const {
  std::string tail = strip_slashes(rel);
  return tail.empty() ? root_ : root_ + "/" + tail;
}

bool TempTree::write(const std::string& rel, const std::string& bytes,
                     mode_t mode, uid_t uid, gid_t gid) const {
  return write_file(path(rel), bytes, mode, uid, gid);
}

bool TempTree::mkdir(const std::string& rel, mode_t mode, uid_t uid,
                     gid_t gid) const {
  return make_dirs(path(rel), mode, uid, gid);
}

// The target is stored exactly as given, not placed below the root; only the link's own path is. A
// missing parent directory is created.
bool TempTree::symlink(const std::string& target,
                       const std::string& rel) const {
  std::string link = path(rel);
  size_t slash = link.rfind('/');
  std::string dir = link.substr(0, slash);
  if (!path_exists(dir) && !make_dirs(dir)) return false;
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    ADD_FAILURE() << errno_text("symlink " + link, errno);
    return false;
  }
  return true;
}

std::optional<std::string> TempTree::read(const std::string& rel) const {
  return read_file(path(rel));
}

bool TempTree::exists(const std::string& rel) const {
  return path_exists(path(rel));
}

struct stat TempTree::stat(const std::string& rel) const {
  struct stat st;
  if (lstat(path(rel).c_str(), &st) != 0) {
    // A missing file gives all zeros. Its mode then matches no file type, so a caller checking the
    // type notices the absence.
    memset(&st, 0, sizeof st);
  }
  return st;
}

void TempTree::write_accounts(const AccountFiles& files) const {
  // Made first, so that etc exists even if no file is set.
  mkdir("etc");
  struct Item {
    // Refers to the caller's struct without copying; the array lives only during this call.
    const std::optional<std::string>& bytes;
    const char* name;
    mode_t mode;
  };
  const Item items[] = {{files.passwd, "etc/passwd", 0644},
                        {files.shadow, "etc/shadow", 0640},
                        {files.group, "etc/group", 0644},
                        {files.gshadow, "etc/gshadow", 0640},
                        {files.subuid, "etc/subuid", 0644},
                        {files.subgid, "etc/subgid", 0644},
                        {files.login_defs, "etc/login.defs", 0644}};
  for (const Item& item : items) {
    // An unset member leaves the file out, while one set to an empty string creates an empty file.
    if (item.bytes) write(item.name, *item.bytes, item.mode);
  }
}

// Maps the regular files directly in the directory to their content, so that two snapshots can be
// compared. Subdirectories and links are skipped, and a missing directory gives an empty map.
std::map<std::string, std::string> TempTree::snapshot(
    const std::string& rel_dir) const {
  std::map<std::string, std::string> files;
  std::string dir_path = path(rel_dir);
  DIR* dir = opendir(dir_path.c_str());
  if (dir == nullptr) return files;
  while (struct dirent* entry = readdir(dir)) {
    std::string file = dir_path + "/" + entry->d_name;
    struct stat st;
    if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file that cannot be read still appears, with a marker in place of its content.
    files[entry->d_name] = read_file(file).value_or("<unreadable>");
  }
  closedir(dir);
  return files;
}

// Lists by name alone what an update may leave behind: "passwd.lock", "passwd+" and "passwd.1234"
// are reported, ".pwd.lock" is not.
std::vector<std::string> TempTree::leftovers(const std::string& rel_dir) const {
  std::vector<std::string> found;
  DIR* dir = opendir(path(rel_dir).c_str());
  if (dir == nullptr) return found;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || name == ".pwd.lock") continue;
    bool lock = name.size() > 5 && name.ends_with(".lock");
    bool fresh = name.ends_with("+");
    size_t dot = name.rfind('.');
    // Needs at least one character before the last dot and only digits, one or more, after it;
    // "passwd.12a" and "passwd." do not match.
    bool temporary =
        dot != std::string::npos && dot > 0 && dot + 1 < name.size() &&
        std::all_of(name.begin() + static_cast<long>(dot) + 1, name.end(),
                    [](char c) { return c >= '0' && c <= '9'; });
    if (lock || fresh || temporary) found.push_back(name);
  }
  closedir(dir);
  // readdir returns names in no fixed order, so they are sorted for comparison.
  std::sort(found.begin(), found.end());
  return found;
}

// ---------------------------------------------------------------------------

void PrintTo(const AuditRecord& record, std::ostream* os) {
  *os << "{" << record.type << ", \"" << record.op << "\", \"" << record.name
      << "\", " << record.id << ", " << record.result << "}";
}

std::vector<AuditRecord> parse_audit_log(const std::string& text) {
  std::vector<AuditRecord> records;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    AuditRecord record;
    // Each search starts at the previous key, which fixes the order of the keys. Once one is
    // missing, the searches after it fail too, because a search starting at npos finds nothing.
    size_t op = line.find(" op=");
    size_t name = line.find(" name=", op);
    size_t id = line.find(" id=", name);
    size_t result = line.find(" result=", id);
    if (op == std::string::npos || name == std::string::npos ||
        id == std::string::npos || result == std::string::npos) {
      // An odd line becomes a record that carries its text, so a comparison with the expected
      // records fails visibly instead of passing over it.
      record.op = "<unparsed: " + line + ">";
      records.push_back(record);
      continue;
    }
    record.type = atoi(line.substr(0, op).c_str());
    // A value runs up to the next key and may contain spaces. In "7 op=add x name=y id=5 result=1"
    // the type is 7, the op "add x", the name "y". The added 4, 6, 4 and 8 are the lengths of the
    // keys with their leading space and '='.
    record.op = line.substr(op + 4, name - op - 4);
    record.name = line.substr(name + 6, id - name - 6);
    record.id = static_cast<unsigned int>(
        strtoul(line.substr(id + 4, result - id - 4).c_str(), nullptr, 10));
    record.result = atoi(line.c_str() + result + 8);
    records.push_back(record);
  }
  return records;
}

// ---------------------------------------------------------------------------

void PrintTo(const SyslogLine& line, std::ostream* os) {
  *os << "{<" << line.priority << "> " << line.ident << "[" << line.pid
      << "]: " << testing::PrintToString(line.text) << "}";
}

// Parsing stops at the first part that does not fit and returns what is known so far. The raw
// datagram is always kept, so a test can still show it.
SyslogLine parse_syslog_datagram(const std::string& datagram) {
  SyslogLine line;
  line.raw = datagram;
  if (datagram.empty() || datagram[0] != '<') return line;
  size_t close = datagram.find('>');
  if (close == std::string::npos) return line;
  line.priority = atoi(datagram.substr(1, close - 1).c_str());
  // "Mmm dd hh:mm:ss " follows the priority.
  size_t ident = close + 1 + 16;
  if (ident > datagram.size()) return line;
  // The search starts behind the timestamp, whose colons are thus not considered. For "<86>Jan  1
  // 00:00:00 prog[42]: hi" the ident begins at 20, the head is "prog[42]", and the result is ident
  // "prog", pid 42 and text "hi".
  size_t colon = datagram.find(": ", ident);
  if (colon == std::string::npos) return line;
  std::string head = datagram.substr(ident, colon - ident);
  size_t bracket = head.find('[');
  if (bracket != std::string::npos && head.ends_with("]")) {
    line.ident = head.substr(0, bracket);
    line.pid = atol(head.c_str() + bracket + 1);
  } else {
    line.ident = head;
  }
  line.text = datagram.substr(colon + 2);
  return line;
}

SyslogCapture::SyslogCapture(const std::string& socket_path)
    : path_(socket_path) {
  // Non-blocking, so that lines() can stop when the queue is empty instead of waiting for the next
  // message.
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The address field has a fixed size and must also hold the terminating NUL, so a path of
  // exactly that size is already too long.
  if (fd_ < 0 || path_.size() >= sizeof address.sun_path) {
    ADD_FAILURE() << "syslog capture socket at " << path_;
    return;
  }
  memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  // Sending to a socket file needs write permission on it, and the command may run under another
  // user's ids, hence 0666.
  if (bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) !=
          0 ||
      chmod(path_.c_str(), 0666) != 0) {
    ADD_FAILURE() << errno_text("bind syslog capture " + path_, errno);
    close_if_open(fd_);
    return;
  }
  int size = 1 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // Only a bound socket is registered, so finish() never polls a capture whose set-up failed.
  live_captures().insert(this);
}

SyslogCapture::~SyslogCapture() {
  // Taken off the list first, so that pump_captures cannot reach an object being destroyed.
  live_captures().erase(this);
  if (fd_ >= 0) {
    close(fd_);
    unlink(path_.c_str());
  }
}

// Moves everything waiting in the socket into lines_ and returns all messages since the capture
// began. The reference stays valid with the capture, but a later call may append and move the
// elements.
const std::vector<SyslogLine>& SyslogCapture::lines() {
  char buffer[65536];
  while (fd_ >= 0) {
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Normally the queue is empty at this point; any other error also ends the loop with the lines
    // gathered so far.
    if (n < 0) break;
    lines_.push_back(
        parse_syslog_datagram(std::string(buffer, static_cast<size_t>(n))));
  }
  return lines_;
}

std::vector<std::string> SyslogCapture::texts() {
  std::vector<std::string> texts;
  for (const SyslogLine& line : lines()) texts.push_back(line.text);
  return texts;
}

// ---------------------------------------------------------------------------

std::string Result::describe() const {
  std::ostringstream text;
  text << "status " << status << ", signal " << signal;
  if (!setup_error.empty()) text << ", harness: " << setup_error;
  text << "\n--- stdout ---\n"
       << out << "--- stderr ---\n"
       << err << "--------------";
  return text.str();
}

// Forks the command and returns at once; finish() must be called to wait for it and release the
// descriptors. A failure before the fork returns a Pending without a child, which finish() reports
// as not started.
Pending start(const Invocation& run, const Namespace* ns) {
  // As root every run gets a private /etc, so that no fault of the command
  // can ever reach the host's account files; an ordinary user cannot write
  // them anyway.
  static const Namespace private_etc;
  if (ns == nullptr && is_root()) ns = &private_etc;
  Pending pending;
  pending.timeout_seconds = run.timeout_seconds;
  std::string program =
      run.program.empty() ? build_paths().tarnix : run.program;
  std::vector<std::string> env = base_environment(run);
  std::vector<std::string> args = {run.argv0};
  args.insert(args.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which therefore must not grow after this loop. The
  // same holds for env and envp.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Output goes to memory files, not pipes, so the command never blocks on a full pipe while the
  // parent is only waiting.
  pending.out_fd = make_memfd("stdout");
  pending.err_fd = make_memfd("stderr");
  pending.audit_fd = make_memfd("audit");
  // Carries set-up errors. A successful execve closes the child's end without a word, so any text
  // in the pipe means that the command never ran.
  int setup[2];
  if (pending.out_fd < 0 || pending.err_fd < 0 || pending.audit_fd < 0 ||
      pipe2(setup, O_CLOEXEC) != 0) {
    ADD_FAILURE() << errno_text("run set-up", errno);
    return pending;
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << errno_text("fork", errno);
    close(setup[0]);
    close(setup[1]);
    return pending;
  }
  if (pid == 0) {
    close(setup[0]);
    int report = setup[1];
    // The mounts need root's rights, so they come before the ids are dropped.
    if (ns != nullptr) enter_namespace(*ns, report);
    if (run.gid >= 0) {
      // Groups are changed before the user ids, because after setresuid the process would no
      // longer be allowed to change them. Setting real, effective and saved ids alike leaves none
      // to switch back to.
      if (setgroups(0, nullptr) != 0 ||
          setresgid(static_cast<gid_t>(run.gid), static_cast<gid_t>(run.gid),
                    static_cast<gid_t>(run.gid)) != 0) {
        child_fail(report, "set group ids");
      }
    }
    if (run.uid >= 0) {
      // With only a uid given, the supplementary groups inherited from root still have to go; the
      // group id itself stays.
      if (run.gid < 0 && setgroups(0, nullptr) != 0) {
        child_fail(report, "clear groups");
      }
      if (setresuid(static_cast<uid_t>(run.uid), static_cast<uid_t>(run.uid),
                    static_cast<uid_t>(run.uid)) != 0) {
        child_fail(report, "set user ids");
      }
    }
    // Comes after the mounts and the change of ids, so the path is resolved inside the namespace
    // and with the new user's rights.
    if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) {
      child_fail(report, "chdir " + run.cwd);
    }
    if (dup2(pending.out_fd, 1) < 0 || dup2(pending.err_fd, 2) < 0 ||
        dup2(pending.audit_fd, kAuditFd) < 0) {
      child_fail(report, "dup2");
    }
    if (run.close_stdin) {
      close(0);
    } else {
      int null_fd = open("/dev/null", O_RDONLY);
      if (null_fd < 0 || dup2(null_fd, 0) < 0) child_fail(report, "stdin");
      // If descriptor 0 was free, open already returned it, and closing it would take stdin away
      // again.
      if (null_fd != 0) close(null_fd);
    }
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve failed.
    child_fail(report, "execve " + program);
  }
  // The parent must give up its write end, or read_pipe in finish() would wait forever.
  close(setup[1]);
  pending.setup_fd = setup[0];
  pending.pid = pid;
  return pending;
}

// Waits for the child, then collects status, output and audit records. A set-up error or time-out
// fails the test here, while a non-zero status of the command is left for the test to judge.
Result finish(Pending& pending) {
  Result result;
  if (pending.pid < 0) {
    result.setup_error = "the run was not started";
  } else {
    int status = 0;
    struct timespec begin;
    clock_gettime(CLOCK_MONOTONIC, &begin);
    bool killed = false;
    for (;;) {
      // Polls instead of blocking, so that the syslog captures can be drained while the command
      // runs.
      pid_t done = waitpid(pending.pid, &status, WNOHANG);
      if (done == pending.pid) break;
      if (done < 0 && errno != EINTR) {
        result.setup_error = errno_text("waitpid", errno);
        break;
      }
      pump_captures();
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      // Whole seconds are compared and the limit must be exceeded, so a limit of 10 takes effect
      // when the difference reaches 11. After the kill the loop goes on until the child is reaped.
      if (!killed && now.tv_sec - begin.tv_sec > pending.timeout_seconds) {
        kill(pending.pid, SIGKILL);
        killed = true;
        result.setup_error = "killed after the time-out";
      }
      struct timespec pause = {0, 2000000};
      nanosleep(&pause, nullptr);
    }
    // Picks up messages sent between the last poll and the child's exit.
    pump_captures();
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    std::string setup = read_pipe(pending.setup_fd);
    // The child's own message replaces a time-out text, being closer to the cause.
    if (!setup.empty()) result.setup_error = setup;
    result.out = read_fd_from_start(pending.out_fd);
    result.err = read_fd_from_start(pending.err_fd);
    result.audit = parse_audit_log(read_fd_from_start(pending.audit_fd));
  }
  if (!result.setup_error.empty()) {
    ADD_FAILURE() << "harness: " << result.setup_error;
  }
  close_if_open(pending.out_fd);
  close_if_open(pending.err_fd);
  close_if_open(pending.audit_fd);
  close_if_open(pending.setup_fd);
  // Marks the run as collected, so a second finish() would report that nothing was started and not
  // wait for an unrelated process.
  pending.pid = -1;
  return result;
}

Result run(const Invocation& run, const Namespace* ns) {
  Pending pending = start(run, ns);
  return finish(pending);
}

// Runs the default program with these arguments and otherwise default settings.
Result run_args(const std::vector<std::string>& args, const Namespace* ns) {
  Invocation r;
  r.args = args;
  return run(r, ns);
}

// ---------------------------------------------------------------------------

std::vector<RecordedCall> parse_recorder_log(const std::string& text) {
  std::vector<RecordedCall> calls;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "call") {
      // A "call" line opens a new record, and the lines after it fill that record until the next
      // one. Anything before the first "call" is ignored.
      calls.emplace_back();
    } else if (calls.empty()) {
      continue;
    } else if (line.starts_with("arg ")) {
      calls.back().argv.push_back(line.substr(4));
    } else if (line.starts_with("env ")) {
      calls.back().env.push_back(line.substr(4));
    } else if (line.starts_with("passwd-has ")) {
      calls.back().passwd_has = line.substr(11);
    }
  }
  return calls;
}

std::string recorder_program() {
  return build_paths().tools_dir + "/e2e_recorder";
}

// Builds the program on the first call and remembers the outcome, good or bad. An empty result
// means that it could not be built, with the reason in why; on success why is set to an empty
// string.
std::string static_recorder_program(std::string* why) {
  static std::string built;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    // Static, because the returned path lies in this directory and must last until the process
    // ends.
    static TempTree workspace;
    std::string out = workspace.path("e2e_recorder_static");
    std::string log = workspace.path("build.log");
    // The paths are in single quotes, so spaces in them do not split the command; a single quote
    // inside a path would.
    std::string command = "c++ -std=c++20 -static -O1 -o '" + out + "' '" +
                          build_paths().source_dir +
                          "/tests/tools/e2e_recorder.cpp' >'" + log + "' 2>&1";
    if (system(command.c_str()) == 0 && path_exists(out)) {
      built = out;
    } else {
      failure = "the toolchain cannot link a static program: " +
                read_file(log).value_or("");
    }
  }
  if (why != nullptr) *why = failure;
  return built;
}

// Puts the same program under four command names and creates the log it needs.
bool install_recorders(const TempTree& tree, const std::string& dir,
                       const std::string& program) {
  std::optional<std::string> bytes = read_file(program);
  if (!bytes) {
    ADD_FAILURE() << "cannot read " << program;
    return false;
  }
  bool ok = true;
  for (const char* name : {"nscd", "sss_cache", "e2e-site", "e2e-site-fail"}) {
    // The write stands before "&& ok", so the remaining names are still installed after one fails.
    ok = tree.write(dir + "/" + name, *bytes, 0755) && ok;
  }
  // The log exists beforehand with mode 0666, so that a recorder started under any user can write
  // to it.
  return tree.write(dir + "/e2e-calls.log", "", 0666) && ok;
}

// ---------------------------------------------------------------------------

SleepingProcess::SleepingProcess(uid_t ruid, uid_t euid, uid_t suid,
                                 gid_t gid) {
  start(ruid, euid, suid, gid);
}

// -1 for the real user id means that the child keeps all ids of the test process.
SleepingProcess::SleepingProcess() { start(-1, -1, -1, -1); }

// Takes long so that -1 stays distinct from every id. ruid alone decides whether ids are changed;
// the other three are then used as given.
void SleepingProcess::start(long ruid, long euid, long suid, long gid) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    ADD_FAILURE() << errno_text("pipe", errno);
    return;
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << errno_text("fork", errno);
    close(ready[0]);
    close(ready[1]);
    return;
  }
  if (pid == 0) {
    close(ready[0]);
    char answer = 'y';
    if (ruid >= 0) {
      gid_t g = static_cast<gid_t>(gid);
      if (setgroups(0, nullptr) != 0 || setresgid(g, g, g) != 0 ||
          setresuid(static_cast<uid_t>(ruid), static_cast<uid_t>(euid),
                    static_cast<uid_t>(suid)) != 0) {
        answer = 'n';
      }
    }
    if (write(ready[1], &answer, 1) != 1) _exit(1);
    close(ready[1]);
    if (answer != 'y') _exit(1);
    // pause returns after a handled signal, so it is repeated; the process ends only by being
    // killed.
    for (;;) pause();
  }
  close(ready[1]);
  char answer = 0;
  // Waits for the child's answer, so that the process already has its final ids when the
  // constructor returns.
  if (read(ready[0], &answer, 1) != 1 || answer != 'y') {
    ADD_FAILURE() << "the sleeping process could not take its ids";
  }
  close(ready[0]);
  // Stored even after a failure, so that the destructor reaps the child in that case too.
  pid_ = pid;
}

SleepingProcess::~SleepingProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Reaping removes the zombie, so no trace of the pid remains for later tests.
    waitpid(pid_, nullptr, 0);
  }
}

// Forks a child that runs setup and then stays alive until the object is destroyed. The child
// reports 'r' when setup succeeded and 'f' when not; the parent reads that with wait_for. During
// setup the child may call pause_for_parent to let the parent act in between.
HelperProcess::HelperProcess(const std::function<bool(HelperProcess&)>& setup) {
  if (pipe2(to_parent_, O_CLOEXEC) != 0 || pipe2(to_child_, O_CLOEXEC) != 0) {
    return;
  }
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    close(to_parent_[0]);
    close(to_child_[1]);
    char byte = setup(*this) ? 'r' : 'f';
    if (write(to_parent_[1], &byte, 1) != 1 || byte != 'r') _exit(2);
    // Wait for the parent to close its end.
    while (read(to_child_[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  // The parent drops the ends that belong to the child. If it kept the write end, wait_for would
  // hang after the child's death instead of seeing the end of the pipe.
  close(to_parent_[1]);
  close(to_child_[0]);
  to_parent_[1] = to_child_[0] = -1;
}

HelperProcess::~HelperProcess() {
  if (pid_ <= 0) return;
  // Closing this end is what lets the child leave its loop, so it has to come before waitpid,
  // which would otherwise wait forever.
  close(to_child_[1]);
  close(to_parent_[0]);
  waitpid(pid_, nullptr, 0);
}

// Blocks for one byte. A child that died or sent a different letter gives false, so the letters
// must be awaited in the order sent: 'p' for each pause, then 'r'.
bool HelperProcess::wait_for(char expected) {
  char byte = 0;
  return pid_ > 0 && read(to_parent_[0], &byte, 1) == 1 && byte == expected;
}

void HelperProcess::resume() {
  char byte = 'g';
  if (write(to_child_[1], &byte, 1) != 1) ADD_FAILURE() << "resume";
}

// Runs in the child, inside setup: sends 'p' and sleeps until resume() sends its byte. Returns
// false if the parent has closed its end.
bool HelperProcess::pause_for_parent() {
  char byte = 'p';
  return write(to_parent_[1], &byte, 1) == 1 &&
         read(to_child_[0], &byte, 1) == 1;
}

std::string lock_content(pid_t pid) {
  std::string text = std::to_string(pid);
  // The NUL is part of the content: pid 42 gives three bytes.
  text.push_back('\0');
  return text;
}

namespace {

// Taken when the tests start, not at load time: listing the tests must
// never wait for another run. A record lock belongs to this process alone:
// the children that the tests fork do not inherit it, so that one left
// behind by a crashed test cannot hold up the next run.
class HostLock : public testing::Environment {
 public:
  explicit HostLock(const std::string& name)
      : path_("/tmp/tarnix-tests-" + name + ".lock") {}
  // Runs before the first test and waits there as long as another process holds the lock.
  void SetUp() override {
    // An ordinary user's run has no processes of other users to fear.
    if (!is_root()) return;
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      ADD_FAILURE() << errno_text("open " + path_, errno);
      return;
    }
    // Start and length stay zero, which makes the lock cover the whole file however long it is.
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // Waits without a limit; a signal interrupts the wait, which is then simply resumed.
    while (fcntl(fd_, F_SETLKW, &whole) != 0) {
      if (errno != EINTR) {
        ADD_FAILURE() << errno_text("lock " + path_, errno);
        return;
      }
    }
  }
  // Closing drops the lock. Closing any other descriptor of this file in the process would drop it
  // as well, so nothing else should open the path during the run.
  void TearDown() override { close_if_open(fd_); }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

bool register_host_lock(const std::string& name) {
  // googletest takes ownership of the environment and deletes it after the run.
  testing::AddGlobalTestEnvironment(new HostLock(name));
  return true;
}

}  // namespace harness
