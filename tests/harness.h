// Shared test harness: temporary system trees, a runner for the built
// command, the records of the preloaded audit stand-in, a system-log
// capture, and private mount namespaces in which a run without a prefix
// sees a test tree in place of the host's /etc.
//
// Nothing here ever writes to the host's own /etc or /dev: trees live under
// the temporary directory, and every run that reaches the default account
// paths must go through a Namespace whose `etc` is bound over /etc.
#ifndef TARNIX_TESTS_HARNESS_H
#define TARNIX_TESTS_HARNESS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace harness {

// Paths of the build, registered by every test executable at start-up
// (see the end of this header); empty in a program that does not set them.
struct BuildPaths {
  std::string tarnix;      // the built command
  std::string audit_stub;  // the preloadable libaudit stand-in
  std::string tools_dir;   // directory of the tests/tools programs
  std::string source_dir;  // top of the source tree
};
const BuildPaths& build_paths();
bool register_build_paths(const BuildPaths& paths);

// True when the harness runs as root; tests that need it skip otherwise.
bool is_root();

// Empty when a child process may make itself a private mount namespace and
// mount a tmpfs in it, as every run of the command does as root; else the
// reason it may not (a container may refuse unshare or mount even to
// root). Probed once.
std::string mount_namespace_refused();

// Makes every test of this executable skip, with the reason, when it runs
// as root where mount namespaces are refused: as root each run of the
// command goes through a private /etc. Returns true, for use in a static
// initialiser.
bool register_root_runs_need_mount_namespaces();

// ---------------------------------------------------------------------------
// Files.

// The whole content of `path`, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// Creates or replaces `path` with exactly `bytes`, then sets mode and owner.
// Parent directories are created (0755, root). Without root the default
// owner root:root leaves the caller's own ids in place. Returns false and
// records a test failure when something fails.
bool write_file(const std::string& path, const std::string& bytes,
                mode_t mode = 0644, uid_t uid = 0, gid_t gid = 0);
bool make_dirs(const std::string& path, mode_t mode = 0755, uid_t uid = 0,
               gid_t gid = 0);
// lstat succeeds.
bool path_exists(const std::string& path);
// Sets or clears the immutable attribute of a file (root only, and only on
// file systems that have it). Returns false when that is not possible.
bool set_immutable(const std::string& path, bool on);
// Removes a tree without following symbolic links; permissions are
// widened on the way so that a test may leave read-only directories.
void remove_tree(const std::string& path);

// The account files of one tree; nullopt means the file is absent.
struct AccountFiles {
  std::optional<std::string> passwd{};
  std::optional<std::string> shadow{};
  std::optional<std::string> group{};
  std::optional<std::string> gshadow{};
  std::optional<std::string> subuid{};
  std::optional<std::string> subgid{};
  std::optional<std::string> login_defs{};
};

// The standard accounts of the end-to-end runs, for ann (41000) and bob
// (41001): ann is in three groups of /etc/group (twice in one list), member
// and administrator in gshadow, owns two subuid ranges and one subgid
// range; her private group "ann" has her gid and no other member.
AccountFiles standard_accounts();
constexpr unsigned int kAnnUid = 41000;
constexpr unsigned int kBobUid = 41001;

// A temporary directory tree, removed (with everything in it) when the
// object goes away. Relative paths are taken below the root; a leading "/"
// is allowed and means the same ("etc/passwd" == "/etc/passwd").
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const;

  bool write(const std::string& rel, const std::string& bytes,
             mode_t mode = 0644, uid_t uid = 0, gid_t gid = 0) const;
  bool mkdir(const std::string& rel, mode_t mode = 0755, uid_t uid = 0,
             gid_t gid = 0) const;
  bool symlink(const std::string& target, const std::string& rel) const;
  std::optional<std::string> read(const std::string& rel) const;
  bool exists(const std::string& rel) const;
  // lstat of the path; st_mode 0 when it does not exist.
  struct stat stat(const std::string& rel) const;

  // Writes each present file of `files` into etc/ (passwd, group, subuid,
  // subgid, login.defs with 0644; shadow and gshadow with 0640).
  void write_accounts(const AccountFiles& files) const;

  // Regular files of a directory of the tree (default etc/), name -> bytes.
  std::map<std::string, std::string> snapshot(
      const std::string& rel_dir = "etc") const;
  // Names in a directory of the tree that a finished run must not leave:
  // lock files ("*.lock", except the system lock ".pwd.lock"), new files
  // ("*+") and locking temporaries ("NAME.<digits>").
  std::vector<std::string> leftovers(const std::string& rel_dir = "etc") const;

 private:
  std::string root_;
};

// ---------------------------------------------------------------------------
// Audit records written by the stand-in.

struct AuditRecord {
  int type = 0;
  std::string op;
  std::string name;
  unsigned int id = 0;
  int result = -1;
  bool operator==(const AuditRecord&) const = default;
};
void PrintTo(const AuditRecord& record, std::ostream* os);
constexpr int kDelUser = 1115;
constexpr int kDelGroup = 1117;
constexpr unsigned int kIdNone = 4294967295u;
// Parses the lines "TYPE op=... name=... id=... result=... pgname=...".
std::vector<AuditRecord> parse_audit_log(const std::string& text);

// ---------------------------------------------------------------------------
// System log.

struct SyslogLine {
  int priority = -1;  // facility | level, as sent
  std::string ident;
  long pid = -1;
  std::string text;  // the message, with any trailing newline it was sent with
  std::string raw;
  int facility() const { return priority & ~7; }
  int level() const { return priority & 7; }
};
void PrintTo(const SyslogLine& line, std::ostream* os);
// Parses one datagram "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT".
SyslogLine parse_syslog_datagram(const std::string& datagram);

// A datagram socket bound at a path, collecting what is sent to it.
class SyslogCapture {
 public:
  // Binds a fresh socket at `socket_path` (mode 0666); the path must not
  // exist. A failure is recorded as a test failure.
  explicit SyslogCapture(const std::string& socket_path);
  ~SyslogCapture();
  SyslogCapture(const SyslogCapture&) = delete;
  SyslogCapture& operator=(const SyslogCapture&) = delete;
  const std::string& path() const { return path_; }
  // Every line received so far (pending datagrams are drained first).
  const std::vector<SyslogLine>& lines();
  // The texts only, in order.
  std::vector<std::string> texts();

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<SyslogLine> lines_;
};

// ---------------------------------------------------------------------------
// Running the command.

struct Namespace;

struct Invocation {
  std::vector<std::string> args;  // the arguments after argv[0]
  std::string argv0 = "tarnix";
  std::string program;  // the file executed; empty: the built tarnix
  // NAME=VALUE additions to the base environment (PATH, LANG=C, the audit
  // stand-in and, under sanitizers, their options); a NAME given here
  // replaces the base entry.
  std::vector<std::string> env;
  bool audit_stub = true;    // preload the audit stand-in
  std::string audit_errno;   // make audit_open fail with this errno number
  bool close_stdin = true;   // else stdin is /dev/null
  bool detect_leaks = true;  // LeakSanitizer in sanitizer builds
  std::string cwd;           // working directory ("" unchanged)
  int timeout_seconds = 90;  // the run is killed after this
  // Ids for the run (-1: unchanged); groups are cleared when uid is set.
  long uid = -1, gid = -1;
};

struct Result {
  int status = -1;  // exit status, -1 when a signal ended it
  int signal = 0;
  std::string out, err;
  std::vector<AuditRecord> audit;
  std::string setup_error;  // a harness failure before the command ran
  // status, signal and both streams, for failure messages
  std::string describe() const;
};

// A started run, for several runs in parallel.
struct Pending {
  pid_t pid = -1;
  int out_fd = -1, err_fd = -1, audit_fd = -1, setup_fd = -1;
  int timeout_seconds = 90;
};

// Starts the run, inside `ns` when it is given (see Namespace). As root a
// run without a namespace still gets one with an empty private /etc.
Pending start(const Invocation& run, const Namespace* ns = nullptr);
// Waits for it and collects the result.
Result finish(Pending& pending);
Result run(const Invocation& run, const Namespace* ns = nullptr);
// The same with only arguments.
Result run_args(const std::vector<std::string>& args,
                const Namespace* ns = nullptr);

// A private mount namespace for one run: the child unshares its mount
// namespace, makes every mount private, then binds `etc` over /etc (always:
// an empty private tmpfs is used when `etc` is empty, so a run can never
// reach the host's /etc), optionally directories over /usr/sbin and
// /usr/share/locale, and optionally a /dev holding the usual character
// devices and a "log" link to a capture socket. The mounts vanish with the
// run.
struct Namespace {
  std::string etc;               // directory shown as /etc
  std::string usr_sbin;          // directory shown as /usr/sbin ("" unchanged)
  std::string usr_share_locale;  // shown as /usr/share/locale ("" unchanged)
  std::string dev_log;  // socket linked at /dev/log ("" unchanged /dev)
};

// ---------------------------------------------------------------------------
// Stand-in programs and helper processes.

// The recorder stand-in (tests/tools/e2e_recorder.cpp): appends one block per
// call to "/usr/sbin/e2e-calls.log" (as the program sees the file system)
// when that file exists, and exits 7 when its name ends in "-fail", else 0.
struct RecordedCall {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string passwd_has;  // "yes"/"no": /etc/passwd held the last argument
};
std::vector<RecordedCall> parse_recorder_log(const std::string& text);
// The dynamic recorder built with the tests.
std::string recorder_program();
// A statically linked recorder, built once on first use for chroot trees;
// empty (with the reason in *why) when the toolchain cannot link statically.
std::string static_recorder_program(std::string* why);
// Installs the recorder into `dir` of a tree as nscd, sss_cache, e2e-site
// and e2e-site-fail, and creates an empty e2e-calls.log there.
bool install_recorders(const TempTree& tree, const std::string& dir,
                       const std::string& program);

// A process that sleeps until it is destroyed, with chosen ids.
class SleepingProcess {
 public:
  // real, effective and saved user ids; the group ids are set to gid.
  SleepingProcess(uid_t ruid, uid_t euid, uid_t suid, gid_t gid);
  // A plain sleeper of the current ids.
  SleepingProcess();
  ~SleepingProcess();
  SleepingProcess(const SleepingProcess&) = delete;
  SleepingProcess& operator=(const SleepingProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  void start(long ruid, long euid, long suid, long gid);
  pid_t pid_ = -1;
};

// A child process that runs `setup`, reports back, and then waits until it
// is destroyed. `setup` returns false when it could not establish what
// the test needs; the child then ends at once and ready() is false.
//
// Between two stages the parent may act on the child (see resume()): a
// setup that calls pause_for_parent() stops there until resume().
class HelperProcess {
 public:
  explicit HelperProcess(const std::function<bool(HelperProcess&)>& setup);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }

  // In the parent: waits for the child's next report; true when it was
  // `expected` ('p' paused, 'r' ready).
  bool wait_for(char expected);
  bool ready() { return wait_for('r'); }
  bool paused() { return wait_for('p'); }
  void resume();

  // In the child: tells the parent and waits for resume().
  bool pause_for_parent();

 private:
  pid_t pid_ = -1;
  int to_parent_[2] = {-1, -1};
  int to_child_[2] = {-1, -1};
};

// Content of a lock file naming `pid`: the decimal id and one NUL byte.
std::string lock_content(pid_t pid);

// Makes the tests of this executable, as root, hold an exclusive lock named
// `name` from their start to their end, shared by every test run on this host
// (two builds or two checkouts tested at once). Tests whose outcome depends
// on the host's process table take it, so that another run's processes of
// the same fixture ids cannot appear while they look; within one test run
// the build's RESOURCE_LOCK already keeps them apart. Returns true, for use
// in a static initialiser.
bool register_host_lock(const std::string& name);

}  // namespace harness

// Each test executable hands its build paths to the harness.
#if defined(TARNIX_BINARY) && defined(AUDIT_STUB) && defined(TOOLS_DIR) && \
    defined(SOURCE_DIR)
namespace {
[[maybe_unused]] const bool harness_paths_registered =
    harness::register_build_paths(
        {TARNIX_BINARY, AUDIT_STUB, TOOLS_DIR, SOURCE_DIR});
}  // namespace
#endif

#endif  // TARNIX_TESTS_HARNESS_H
