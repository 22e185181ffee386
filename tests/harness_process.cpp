// Stand-in programs and helper processes; see harness_process.h.
#include "harness_process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "harness_env.h"
#include "harness_files.h"
#include "harness_namespace.h"

namespace harness {

namespace {

// In a child of in_child, in place of the test's reporter (and of any
// reporter that the test put in front of it): writes every part of the
// running test that is not a success to `fd` as it is recorded, as
// "FILE\nLINE\nSIZE\nMESSAGE". One write for each, so that what was
// recorded before the child ended is never lost.
class FailureForwarder : public testing::ScopedFakeTestPartResultReporter {
 public:
  // The base class wants an array to collect results in, but the override below never adds to it.
  explicit FailureForwarder(int fd)
      : ScopedFakeTestPartResultReporter(INTERCEPT_ONLY_CURRENT_THREAD,
                                         &unused_),
        fd_(fd) {}
  void ReportTestPartResult(const testing::TestPartResult& result) override {
    if (result.type() == testing::TestPartResult::kSuccess) return;
    std::string message = result.message();
    // The parent reports every record as a failure, so the text has to say that this one was a
    // skip.
    if (result.skipped()) message = "skipped in the child: " + message;
    std::string record =
        std::string(result.file_name() != nullptr ? result.file_name() : "") +
        "\n" + std::to_string(result.line_number()) + "\n" +
        std::to_string(message.size()) + "\n" + message;
    (void)write_all_fd(fd_, record.data(), record.size());
  }

 private:
  testing::TestPartResultArray unused_;
  int fd_;
};

// In the parent: each record that the child's FailureForwarder wrote,
// reported as a failure of the running test.
void report_child_failures(const std::string& records) {
  std::istringstream in(records);
  std::string file, line, size;
  while (std::getline(in, file) && std::getline(in, line) &&
         std::getline(in, size)) {
    // Exactly SIZE bytes are taken, so the next getline starts at the following record's file
    // name.
    std::string message(std::stoul(size), '\0');
    in.read(message.data(), static_cast<std::streamsize>(message.size()));
    if (file.empty()) {
      ADD_FAILURE() << "in the child process:\n" << message;
    } else {
      ADD_FAILURE_AT(file.c_str(), std::stoi(line)) << "in the child process:\n"
                                                    << message;
    }
  }
}

// Runs in the child once its FailureForwarder is in place, so the failures added here reach the
// parent's test.
bool mount_child_tmpfs(const std::vector<ChildTmpfs>& tmpfs) {
  if (!private_mount_namespace()) {
    ADD_FAILURE() << errno_text("private mount namespace", errno);
    return false;
  }
  for (const ChildTmpfs& mount_point : tmpfs) {
    const char* options =
        mount_point.options.empty() ? nullptr : mount_point.options.c_str();
    if (mount("tmpfs", mount_point.directory.c_str(), "tmpfs", 0, options) !=
        0) {
      ADD_FAILURE() << errno_text("tmpfs on " + mount_point.directory, errno);
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns 0 once `body` has returned, even if it recorded failures: those arrive as failures of
// the running test, not in the status. 125 means that the mounts failed and `body` did not run,
// 128 plus the number that a signal ended the child (SIGKILL, 9, gives 137), and -1 that no child
// could be started.
int in_child(const std::function<void()>& body,
             const std::vector<ChildTmpfs>& tmpfs) {
  // Shared with the child, and in no file system that the child may hide.
  int records = memfd_create("in_child", MFD_CLOEXEC);
  if (records < 0) {
    ADD_FAILURE() << errno_text("memfd_create", errno);
    return -1;
  }
  // Text still buffered at the fork would exist in both processes and be printed twice, because
  // the child flushes its streams too.
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << errno_text("fork", errno);
    close(records);
    return -1;
  }
  if (child == 0) {
    // Installed before the mounts so that their failures are forwarded as well.
    FailureForwarder forwarder(records);
    bool ready = tmpfs.empty() || mount_child_tmpfs(tmpfs);
    if (ready) body();
    // _exit does not flush stdio, so output that `body` left in the buffers would be lost without
    // this. _exit itself keeps the child from returning into the test runner.
    fflush(nullptr);
    _exit(ready ? 0 : 125);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Parent and child share one file offset, which the child's writes left at the end, so it is
  // rewound. The child has ended by now, so the records are complete.
  if (lseek(records, 0, SEEK_SET) == 0) {
    report_child_failures(read_to_end(records));
  } else {
    ADD_FAILURE() << errno_text("lseek of the child's failures", errno);
  }
  close(records);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A "call" line opens a new entry and the lines after it fill that entry. "call", "arg -i", "call"
// gives two calls, the first with the one argument "-i". Lines before the first "call" and lines
// with an unknown prefix are dropped.
std::vector<RecordedCall> parse_recorder_log(const std::string& text) {
  std::vector<RecordedCall> calls;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "call") {
      calls.emplace_back();
    } else if (calls.empty()) {
      continue;
    } else if (line.starts_with("arg ")) {
      calls.back().argv.push_back(line.substr(4));
    } else if (line.starts_with("env ")) {
      calls.back().env.push_back(line.substr(4));
    } else if (line.starts_with("passwd-has ")) {
      // 11 is the length of "passwd-has ". If a call has several such lines, the last one wins.
      calls.back().passwd_has = line.substr(11);
    }
  }
  return calls;
}

std::string recorder_program() {
  return build_paths().tools_dir + "/e2e_recorder";
}

// The build is tried once per process and its outcome kept, so a failure is not retried either. On
// failure the result is empty and `why` receives the compiler's output; on success `why` is set to
// the empty string.
std::string static_recorder_program(std::string* why) {
  static std::string built;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    // Static, so that the built program stays on disk for later callers until this process exits.
    static TempDir workspace;
    std::string out = workspace / "e2e_recorder_static";
    std::string log = workspace / "build.log";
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

bool install_recorders(const TempTree& tree, const std::string& dir,
                       const std::string& program) {
  std::optional<std::string> bytes = read_file(program);
  if (!bytes) {
    ADD_FAILURE() << "cannot read " << program;
    return false;
  }
  bool ok = true;
  for (const char* name : {"nscd", "sss_cache", "e2e-site", "e2e-site-fail"}) {
    // The write stands before `ok` so that it runs even after an earlier one failed; the other way
    // round, && would skip it.
    ok = tree.write(dir + "/" + name, *bytes, 0755) && ok;
  }
  return tree.write(dir + "/e2e-calls.log", "", 0666) && ok;
}

SleepingProcess::SleepingProcess(uid_t ruid, uid_t euid, uid_t suid,
                                 gid_t gid) {
  start(ruid, euid, suid, gid);
}

SleepingProcess::SleepingProcess() { start(-1, -1, -1, -1); }

// A negative `ruid` means that the child keeps the ids it has. The parameters are long so that,
// where long has 64 bits, -1 stays distinct from every uid_t, the largest of which converts to
// 4294967295.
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
      // The groups go first: once setresuid has given up root, the process may no longer change
      // them.
      if (setgroups(0, nullptr) != 0 || setresgid(g, g, g) != 0 ||
          setresuid(static_cast<uid_t>(ruid), static_cast<uid_t>(euid),
                    static_cast<uid_t>(suid)) != 0) {
        answer = 'n';
      }
    }
    // The answer is sent only after the ids are set, so the constructor does not return while the
    // child still has its old ones.
    if (write(ready[1], &answer, 1) != 1) _exit(1);
    close(ready[1]);
    if (answer != 'y') _exit(1);
    for (;;) pause();
  }
  // With this copy closed, a child that dies before answering makes the read below return 0
  // instead of blocking.
  close(ready[1]);
  char answer = 0;
  if (read(ready[0], &answer, 1) != 1 || answer != 'y') {
    ADD_FAILURE() << "the sleeping process could not take its ids";
  }
  close(ready[0]);
  // Kept even when the child answered 'n', so that the destructor still reaps it.
  pid_ = pid;
}

SleepingProcess::~SleepingProcess() {
  if (pid_ > 0) {
    // The child loops in pause and does not end by itself. The wait then removes the zombie, so
    // the pid leaves the process table.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// The child runs `setup` and then sends 'r' for success or 'f' for failure. The constructor does
// not wait for that byte; the caller collects it with wait_for. If `setup` stops once in
// pause_for_parent, the parent's sequence is wait_for('p'), resume(), wait_for('r').
HelperProcess::HelperProcess(const std::function<bool(HelperProcess&)>& setup) {
  if (pipe2(to_parent_, O_CLOEXEC) != 0 || pipe2(to_child_, O_CLOEXEC) != 0) {
    return;
  }
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    close(to_parent_[0]);
    // If the child kept its own copy of this write end, its last read would never see end of file
    // and it would never exit.
    close(to_child_[1]);
    char byte = setup(*this) ? 'r' : 'f';
    if (write(to_parent_[1], &byte, 1) != 1 || byte != 'r') _exit(2);
    // Wait for the parent to close its end.
    while (read(to_child_[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(to_parent_[1]);
  close(to_child_[0]);
  to_parent_[1] = to_child_[0] = -1;
}

HelperProcess::~HelperProcess() {
  if (pid_ <= 0) return;
  // Closing this end is what releases a child waiting in its read loop, so it must come before the
  // wait, which would otherwise block forever.
  close(to_child_[1]);
  close(to_parent_[0]);
  waitpid(pid_, nullptr, 0);
}

// Takes one byte off the pipe whether or not it matches, so calls must follow the order in which
// the child sends. A child that has exited gives end of file, hence false.
bool HelperProcess::wait_for(char expected) {
  char byte = 0;
  return pid_ > 0 && read(to_parent_[0], &byte, 1) == 1 && byte == expected;
}

void HelperProcess::resume() {
  char byte = 'g';
  if (write(to_child_[1], &byte, 1) != 1) ADD_FAILURE() << "resume";
}

// Called in the child, from `setup`. The value of the byte that comes back is not checked; false
// means that a pipe operation failed or that the parent closed its end without resuming.
bool HelperProcess::pause_for_parent() {
  char byte = 'p';
  return write(to_parent_[1], &byte, 1) == 1 &&
         read(to_child_[0], &byte, 1) == 1;
}

// The child is reaped before the return, so its pid names no process until the kernel reuses the
// number. The result is -1 when fork fails.
pid_t dead_pid() {
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) _exit(0);
  if (child > 0) waitpid(child, nullptr, 0);
  return child;
}

// The terminating NUL is part of the content and counts in its size: pid 123 gives 4 bytes.
std::string lock_content(pid_t pid) {
  std::string text = std::to_string(pid);
  text.push_back('\0');
  return text;
}

}  // namespace harness
