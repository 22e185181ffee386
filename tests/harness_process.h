// Stand-in programs and helper processes: the recorder that stands in for
// nscd, sss_cache and site commands, test code run in a child process,
// sleeping processes of chosen ids, staged helper children, and the
// content of a lock file.
#ifndef TARNIX_TESTS_HARNESS_PROCESS_H
#define TARNIX_TESTS_HARNESS_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "harness_tree.h"

namespace harness {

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

// A tmpfs that in_child mounts over `directory` in the child's own mount
// namespace, with the mount options `options` ("" for none).
struct ChildTmpfs {
  std::string directory;
  std::string options;
};

// Runs `body` in a forked child process and waits for it. Gives the
// child's exit status, or 128 plus the number of the signal that ended it:
// the child exits with 0 when `body` returns, and the code under test may
// end it itself (exit, _exit, a signal), which is then what the status
// tells. With `tmpfs` given, the child first takes a private mount
// namespace and mounts each of them, so that the body sees them and the
// host does not (a caller skips where mount_namespace_refused() says that
// cannot be had); a failure there is a test failure, the body does not run
// and the status is 125.
//
// Every check that fails in the child (EXPECT_*, ASSERT_*, ADD_FAILURE,
// FAIL, and a skip) is reported here, as a failure of the running test at
// the check's file and line with its message: each one, also those made
// before the child ended through exit or a crash. A fatal check ends the
// body, as it would end a test.
int in_child(const std::function<void()>& body,
             const std::vector<ChildTmpfs>& tmpfs = {});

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

// The id of a process that has exited and been reaped: a lock file naming
// it names no running process (until the id is used again).
pid_t dead_pid();

// Content of a lock file naming `pid`: the decimal id and one NUL byte.
std::string lock_content(pid_t pid);

}  // namespace harness

#endif  // TARNIX_TESTS_HARNESS_PROCESS_H
