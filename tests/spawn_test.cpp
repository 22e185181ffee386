/*
 * Starts real processes through the spawn functions and the nscd and sssd cache flushes, and
 * compares return values, wait statuses and captured output with exact expectations. Cases that
 * change the working directory, signal actions, user or process limit do so inside in_child, so
 * the test process keeps its own state. Memory written in that child is lost to the parent, so
 * findings come back as its result, checked against 0, or as files in a TempDir made before the
 * fork. The flush cases go through run_flush, which adds a private /usr/sbin with recorder
 * programs and gathers the return code, error text and call log from such files.
 */
#include "support/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "support/signals.h"

namespace {

using harness::capture;
using harness::in_child;
using harness::Output;
using harness::TempDir;

// Runs /bin/sh -c script through the runner; the wait status in *status.
int run_shell(const char* script, int* status,
              const char* const* envp = nullptr) {
  const char* const argv[] = {"sh", "-c", script, nullptr};
  // A null envp makes the shell inherit the test's environment; an array replaces it entirely.
  return spawn_and_wait("/bin/sh", argv, envp, status);
}

// The return value and the wait status are separate answers. The runner returns 0 once the child
// has been waited for, even if it exited with 42 or was killed; how it ended is found only in the
// raw status, which the caller decodes.
TEST(SpawnTest, WaitStatusOfExitAndSignal) {
  struct Case {
    const char* script;
    bool exited;
    int code;  // exit code, or the signal number
  };
  // 255 is the largest code that fits the eight bits of an exit status. In the kill cases $$ is
  // the shell's own process id, so the shell itself dies by the signal.
  const Case kCases[] = {
      {"exit 0", true, 0},
      {"exit 1", true, 1},
      {"exit 42", true, 42},
      {"exit 255", true, 255},
      {"kill -TERM $$", false, SIGTERM},
      {"kill -KILL $$", false, SIGKILL},
  };
  for (const Case& c : kCases) {
    // Set anew for each case. The low seven bits of -1 are 0x7f, which is neither a normal exit
    // nor a death by signal, so a status that was never written fails both branches.
    int status = -1;
    ASSERT_EQ(0, run_shell(c.script, &status)) << c.script;
    if (c.exited) {
      EXPECT_TRUE(WIFEXITED(status)) << c.script;
      EXPECT_EQ(c.code, WEXITSTATUS(status)) << c.script;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status)) << c.script;
      // The low seven bits of a wait status hold the terminating signal, 15 for SIGTERM; the next
      // bit, 0x80, is the core dump flag and is masked off.
      EXPECT_EQ(c.code, status & 0x7f) << c.script;
    }
  }
}

// A program that does not exist is no failure of the runner: it returns 0 and the child's exit
// code 127 tells the caller. Nothing is printed, so callers can treat an absent program as normal,
// as the flushes do.
TEST(SpawnTest, MissingProgramExits127Silently) {
  const char* const argv[] = {"none", nullptr};
  int status = -1;
  int rc = -1;
  Output output = capture([&] {
    rc = spawn_and_wait("/nonexistent/support-test-program", argv, nullptr,
                        &status);
  });
  EXPECT_EQ(0, rc);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(127, WEXITSTATUS(status));
  EXPECT_EQ("", output.out);
  EXPECT_EQ("", output.err);
}

// A program that exists but cannot be executed gives 126 and one line on stderr, unlike the silent
// 127. The return value is again 0, because the child was started and waited for.
TEST(SpawnTest, UnexecutableProgramExits126WithMessage) {
  TempDir dir;
  const std::string script = dir / "plain";
  ASSERT_TRUE(harness::write_file(script, "#!/bin/sh\nexit 0\n", 0644));
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case kCases[] = {
      {script, "Permission denied"},      // no execute bit, even for root
      {dir.path(), "Permission denied"},  // a directory
      {script + "/sub", "Not a directory"},
  };
  for (const Case& c : kCases) {
    const char* const argv[] = {"x", nullptr};
    int status = -1;
    int rc = -1;
    Output output = capture(
        [&] { rc = spawn_and_wait(c.path.c_str(), argv, nullptr, &status); });
    EXPECT_EQ(0, rc) << c.path;
    ASSERT_TRUE(WIFEXITED(status)) << c.path;
    EXPECT_EQ(126, WEXITSTATUS(status)) << c.path;
    // The message names the path exactly as the caller passed it, followed by the system's error
    // text, so each case also fixes which errno the failed execution gave.
    EXPECT_EQ("tarnix: cannot execute " + c.path + ": " + c.reason + "\n",
              output.err)
        << c.path;
  }
}

TEST(SpawnTest, PathIsUsedAsGiven) {
  TempDir dir;
  ASSERT_TRUE(harness::write_file(dir / "prog", "#!/bin/sh\nexit 9\n", 0755));
  // A relative path is taken from the working directory; a bare name is
  // not looked up along PATH.
  int result = in_child([&] {
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    const char* const argv[] = {"prog", nullptr};
    int status = -1;
    EXPECT_EQ(0, spawn_and_wait("./prog", argv, nullptr, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
    // PATH now leads to the directory that holds prog, so a lookup along PATH would find it from
    // anywhere.
    setenv("PATH", dir.path().c_str(), 1);
    EXPECT_EQ(0, spawn_and_wait("prog", argv, nullptr, &status));
    // From / the bare name matches no file of the working directory, so 127 shows that PATH was
    // not consulted.
    ASSERT_EQ(0, chdir("/"));
    EXPECT_EQ(0, spawn_and_wait("prog", argv, nullptr, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;
    const char* const sh_argv[] = {"sh", "-c", "exit 0", nullptr};
    EXPECT_EQ(0, spawn_and_wait("sh", sh_argv, nullptr, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;
  });
  EXPECT_EQ(0, result);
}

// The program starts in the directory given by descriptor, even when its
// name has changed since it was opened; the caller's own working directory
// stays.
TEST(SpawnTest, ProgramStartsInTheDirectoryGiven) {
  TempDir dir;
  ASSERT_EQ(0, mkdir((dir / "held").c_str(), 0755));
  // With -P the shell prints the physical directory it is in rather than a name taken from an
  // inherited PWD.
  ASSERT_TRUE(harness::write_file(dir / "prog", "#!/bin/sh\npwd -P\n", 0755));
  int result = in_child([&] {
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    int held = open("held", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_NE(-1, held);
    // Renamed after the open: the descriptor still refers to the same directory, whereas a start
    // by the remembered name "held" would fail.
    ASSERT_EQ(0, rename("held", "moved"));
    const char* const argv[] = {"prog", nullptr};
    // Absolute, so that the program is found whichever directory the child is in when it executes
    // it.
    const std::string prog = dir / "prog";
    int status = -1;
    Output output = capture([&] {
      EXPECT_EQ(0, spawn_in_directory_and_wait(held, prog.c_str(), argv,
                                               nullptr, &status));
    });
    EXPECT_EQ(0, status);
    // The temporary directory's name may lead through a symbolic link, while pwd -P and getcwd
    // give resolved names; realpath makes them comparable. The string it allocates is freed below.
    char* real = realpath(dir.path().c_str(), nullptr);
    ASSERT_NE(nullptr, real);
    EXPECT_EQ(std::string(real) + "/moved\n", output.out);
    char here[4096];
    ASSERT_NE(nullptr, getcwd(here, sizeof here));
    EXPECT_EQ(std::string(real), here);
    free(real);
    // A descriptor that is no directory: the program does not run.
    int file = open("prog", O_RDONLY | O_CLOEXEC);
    Output refused = capture([&] {
      EXPECT_EQ(0, spawn_in_directory_and_wait(file, prog.c_str(), argv,
                                               nullptr, &status));
    });
    // The failure counts as one to execute: code 126 and a message that names the program, though
    // it is the descriptor that is no directory.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 126) << status;
    EXPECT_EQ("", refused.out);
    EXPECT_EQ("tarnix: cannot execute " + prog + ": Not a directory\n",
              refused.err);
    close(file);
    close(held);
  });
  EXPECT_EQ(0, result);
}

// Three forms of envp: a filled array is the whole environment, an array with only the terminator
// is an empty one, and a null pointer means the caller's own.
TEST(SpawnTest, EnvironmentGivenOrInherited) {
  const char* const argv[] = {"env", nullptr};
  int status = -1;
  const char* const envp[] = {"ONLY=this", "SECOND=two words", nullptr};
  Output given = capture([&] {
    ASSERT_EQ(0, spawn_and_wait("/usr/bin/env", argv, envp, &status));
  });
  EXPECT_EQ("ONLY=this\nSECOND=two words\n", given.out);

  // Not the same as a null envp: env must print nothing here, so even PATH is not handed on.
  const char* const empty[] = {nullptr};
  Output none = capture([&] {
    ASSERT_EQ(0, spawn_and_wait("/usr/bin/env", argv, empty, &status));
  });
  EXPECT_EQ("", none.out);

  setenv("SUPPORT_TEST_MARK", "inherited value", 1);
  Output inherited = capture([&] {
    ASSERT_EQ(0, spawn_and_wait("/usr/bin/env", argv, nullptr, &status));
  });
  unsetenv("SUPPORT_TEST_MARK");
  // The newlines on both sides match a whole line, so a longer variable name or value cannot pass
  // for the mark.
  EXPECT_NE(std::string::npos,
            inherited.out.find("\nSUPPORT_TEST_MARK=inherited value\n"))
      << inherited.out;
}

// After -c and its script, sh takes the next argument as $0 and the rest as $@, here "a b" and "".
// printf repeats its format for each, giving "a b|" and then "|". A split blank or a dropped empty
// argument would change the output.
TEST(SpawnTest, ArgumentVectorHandedOn) {
  const char* const argv[] = {
      "name-of-choice", "-c", "printf '%s|' \"$0\" \"$@\"", "a b", "", nullptr};
  int status = -1;
  Output output = capture(
      [&] { ASSERT_EQ(0, spawn_and_wait("/bin/sh", argv, nullptr, &status)); });
  EXPECT_EQ("a b||", output.out);
}

TEST(SpawnTest, BufferedOutputWrittenOnceBeforeTheChild) {
  // Both a child that runs and one that fails to execute: what stdio held
  // must come out once, ahead of the child's own output.
  Output ran = capture([] {
    // Full buffering keeps "before|" in memory when the child is started. Without a flush ahead of
    // the fork it would come out after "child", or twice if the child flushed its copy too.
    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    fputs("before|", stdout);
    int status = -1;
    run_shell("printf child", &status);
    fputs("|after", stdout);
  });
  EXPECT_EQ("before|child|after", ran.out);

  Output failed = capture([] {
    fputs("before|", stdout);
    fputs("err-before|", stderr);
    const char* const argv[] = {"x", nullptr};
    int status = -1;
    // The first program is missing and silent; the second exists without execute permission and
    // prints its line. Both leave through the child's failure path, where a second flush of
    // inherited buffers would show as repeated text.
    spawn_and_wait("/nonexistent/x", argv, nullptr, &status);
    spawn_and_wait("/dev/null", argv, nullptr, &status);
  });
  EXPECT_EQ("before|", failed.out);
  EXPECT_EQ("err-before|tarnix: cannot execute /dev/null: Permission denied\n",
            failed.err);
}

// Does nothing, but being a handler it makes the signal caught rather than ignored, which is what
// interrupts a blocking call. The signal mask test uses it as a handler that must not survive into
// the program.
void on_alarm(int) {}

TEST(SpawnTest, InterruptedWaitIsResumed) {
  int result = in_child([] {
    struct sigaction action = {};
    action.sa_handler = on_alarm;  // no SA_RESTART: waitpid gets EINTR
    sigaction(SIGALRM, &action, nullptr);
    // First expiry and interval are both 20 ms, so the wait for a shell that sleeps 0.3 s is
    // interrupted about 15 times, not just once.
    struct itimerval timer = {{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    int status = -1;
    int rc = run_shell("sleep 0.3; exit 5", &status);
    // A zero timer disarms it, so no further alarms arrive during the checks.
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
  });
  EXPECT_EQ(0, result);
}

// The lines of /proc/PID/status that give the signal state: blocked,
// ignored and caught.
std::string signal_state(const std::string& status_text) {
  // The matching lines are kept whole and in the order of the input, so two states can be compared
  // as plain strings.
  std::string state;
  size_t begin = 0;
  while (begin < status_text.size()) {
    size_t end = status_text.find('\n', begin);
    // A last line without a newline ends at the end of the text; begin then moves past the size
    // and the loop stops.
    if (end == std::string::npos) end = status_text.size();
    std::string line = status_text.substr(begin, end - begin);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0 ||
        line.rfind("SigCgt:", 0) == 0) {
      state += line + "\n";
    }
    begin = end + 1;
  }
  return state;
}

// In a child of the test: runs cat on its own /proc status through the
// runner and writes the signal state it saw to `path`.
void record_program_signal_state(const std::string& path) {
  // /proc/self is resolved by the process that opens it, so cat reports its own state, as it
  // stands after execution.
  const char* const argv[] = {"cat", "/proc/self/status", nullptr};
  int status = -1;
  Output output =
      capture([&] { spawn_and_wait("/bin/cat", argv, nullptr, &status); });
  harness::write_file(path, signal_state(output.out));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SpawnTest, ChildGetsTheCallersSignalMaskAndNoHandlers) {
  // The program starts with the caller's mask and ignored signals, as
  // after fork and execve; caught signals are back to their default.
  TempDir dir;
  const std::string expected_path = dir / "expected";
  const std::string seen_path = dir / "seen";
  int result = in_child([&] {
    // One signal of each kind is prepared: SIGUSR1 blocked, SIGUSR2 ignored, SIGTERM and SIGHUP
    // caught. The first two must show up in the program, the caught ones must not.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    signal(SIGUSR2, SIG_IGN);
    signal(SIGTERM, on_alarm);
    signal(SIGHUP, on_alarm);
    std::string own = harness::read_file("/proc/self/status").value_or("");
    std::string expected = signal_state(own);
    // The child's caught set is empty: replace ours by zeros.
    size_t caught = expected.find("SigCgt:");
    ASSERT_NE(std::string::npos, caught) << own;
    // The label "SigCgt:" is 7 characters long, so the loop starts behind it and overwrites only
    // the digits, keeping the tab. It ends because signal_state closes each line with a newline.
    for (size_t i = caught + 7; expected[i] != '\n'; i++) {
      if (expected[i] != '\t' && expected[i] != ' ') expected[i] = '0';
    }
    harness::write_file(expected_path, expected);
    record_program_signal_state(seen_path);
  });
  EXPECT_EQ(0, result);
  std::string expected = harness::read_file(expected_path).value_or("?");
  // Signal n is bit n - 1 of the set, so SIGUSR1, number 10, is 0x200. This also shows that the
  // expected state was really recorded before it is compared.
  EXPECT_NE(std::string::npos, expected.find("SigBlk:\t0000000000000200"))
      << expected;
  // The two fallback texts differ, so two files that could not be read do not compare as equal.
  EXPECT_EQ(expected, harness::read_file(seen_path).value_or("??"));
}

// The hexadecimal set of the "SigIgn:" line of a signal state.
unsigned long long ignored_set(const std::string& state) {
  size_t at = state.find("SigIgn:\t");
  // A missing line yields all bits set, which fails the check that no other standard signal is
  // ignored.
  if (at == std::string::npos) return ~0ull;
  // The label and its tab take 8 characters and 16 hexadecimal digits follow: "0000000001000000"
  // is bit 24, signal 25.
  return std::stoull(state.substr(at + 8, 16), nullptr, 16);
}

// While the commit holds the termination signals and ignores SIGXFSZ,
// a program started gets the mask and the SIGXFSZ action from before:
// SIGXFSZ back to its default, or still ignored when it was already.
TEST(SpawnTest, ChildGetsTheSignalStateFromBeforeTheCommit) {
  for (bool ignored_before : {false, true}) {
    TempDir dir;
    const std::string before_path = dir / "before";
    const std::string seen_path = dir / "seen";
    int result = in_child([&] {
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, SIGUSR1);
      // SIG_SETMASK replaces whatever mask was inherited, so exactly SIGUSR1 is blocked, as the
      // exact comparison of the SigBlk line below requires.
      sigprocmask(SIG_SETMASK, &blocked, nullptr);
      // Nothing ignored that the test runner may have ignored for us.
      for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction action;
        // With a null new action this only queries. It fails for numbers the C library reserves,
        // and those are passed over.
        if (sigaction(signal_number, nullptr, &action) == 0 &&
            action.sa_handler == SIG_IGN) {
          signal(signal_number, SIG_DFL);
        }
      }
      if (ignored_before) signal(SIGXFSZ, SIG_IGN);
      // Signals that the C library keeps for itself cannot be reset: a
      // runner such as make may pass them on ignored.
      harness::write_file(
          before_path,
          signal_state(harness::read_file("/proc/self/status").value_or("")));
      // The state from before is already on file at this point. Whatever these two calls change
      // must be undone in the program, or its SigBlk or SigIgn line would differ.
      ASSERT_EQ(0, hold_termination_signals());
      ASSERT_EQ(0, ignore_file_size_signal());
      record_program_signal_state(seen_path);
    });
    EXPECT_EQ(0, result) << ignored_before;
    // SIGUSR1 is 10, SIGXFSZ 25.
    const std::string before = harness::read_file(before_path).value_or("?");
    const std::string seen = harness::read_file(seen_path).value_or("?");
    EXPECT_NE(std::string::npos, seen.find("SigBlk:\t0000000000000200\n"))
        << seen;
    const unsigned long long xfsz = 1ull << (SIGXFSZ - 1);
    // Checks the starting state itself, so that the comparison of the two sets is known to cover
    // SIGXFSZ both ignored and not ignored.
    EXPECT_EQ(ignored_before, (ignored_set(before) & xfsz) != 0) << before;
    EXPECT_EQ(ignored_set(before), ignored_set(seen))
        << ignored_before << " " << seen;
    // Of the standard signals (1 to 31) only SIGXFSZ may be ignored.
    EXPECT_EQ(0u, ignored_set(seen) & 0x7fffffffull & ~xfsz) << seen;
  }
}

TEST(SpawnTest, FailedWaitIsReported) {
  // With SIGCHLD ignored the kernel reaps the child itself and waitpid
  // fails with ECHILD.
  TempDir dir;
  const std::string err_path = dir / "err";
  int result = in_child([&] {
    signal(SIGCHLD, SIG_IGN);
    // A recognisable value: the expected message prints it as "status: 77", which shows that a
    // failed wait leaves the caller's status as it was.
    int status = 77;
    int rc = 0;
    Output output = capture([&] { rc = run_shell("exit 0", &status); });
    // Written to a file because the exact text is compared in the parent, after this child is
    // gone.
    harness::write_file(err_path, output.err);
    int nscd = 0;
    int sssd = 0;
    Output flush = capture([&] {
      nscd = flush_nscd_cache("passwd");
      sssd = flush_sssd_cache(SSSD_GROUPS);
    });
    harness::write_file(err_path + ".flush", flush.err);
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(-1, nscd);
    EXPECT_EQ(-1, sssd);
  });
  EXPECT_EQ(0, result);
  EXPECT_EQ("tarnix: waitpid (status: 77): No child processes\n",
            harness::read_file(err_path).value_or("?"));
  // The host's nscd and sss_cache run here and may say something of
  // their own (nscd refuses a user that is not root); only the lines of
  // the command count.
  std::string flushed;
  std::string line;
  std::istringstream lines(
      harness::read_file(err_path + ".flush").value_or("?"));
  while (std::getline(lines, line)) {
    if (line.starts_with("tarnix: ")) flushed += line + "\n";
  }
  // Each flush reports the failed wait and then its own failure, nscd first as called above. The
  // status shown is 0, not 77, since the flushes wait with a variable of their own.
  EXPECT_EQ(
      "tarnix: waitpid (status: 0): No child processes\n"
      "tarnix: Failed to flush the nscd cache.\n"
      "tarnix: waitpid (status: 0): No child processes\n"
      "tarnix: Failed to flush the sssd cache.\n",
      flushed);
}

TEST(SpawnTest, FailedForkIsReported) {
  SKIP_UNLESS_ROOT(
      "drops to an unprivileged uid with no "
      "processes left to start");
  TempDir dir;
  const std::string err_path = dir / "err";
  // The child writes its results after giving up root, so the directory must be writable for the
  // unprivileged user.
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
  int result = in_child([&] {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group.
    ASSERT_TRUE(setgid(65534) == 0 && setuid(65534) == 0) << "cannot drop";
    struct rlimit none = {0, 0};
    // Linux does not hold root to this limit, so it takes effect only because the user was changed
    // before. With 0 processes allowed, fork fails with EAGAIN, "Resource temporarily
    // unavailable".
    ASSERT_EQ(0, setrlimit(RLIMIT_NPROC, &none));
    int nscd = 0, sssd = 0, status = 0;
    const char* const argv[] = {"x", nullptr};
    int rc = 0;
    Output output = capture([&] {
      // Here the result is -1, unlike a failed execution: no child exists, so there is no wait
      // status to give. The message has the same "cannot execute" form, but it comes from the
      // caller's process.
      rc = spawn_and_wait("/bin/true", argv, nullptr, &status);
      nscd = flush_nscd_cache("group");
      sssd = flush_sssd_cache(SSSD_USERS);
    });
    harness::write_file(err_path, output.err);
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(-1, nscd);
    EXPECT_EQ(-1, sssd);
  });
  EXPECT_EQ(0, result);
  EXPECT_EQ(
      "tarnix: cannot execute /bin/true: Resource temporarily unavailable\n"
      "tarnix: cannot execute /usr/sbin/nscd: Resource temporarily "
      "unavailable\n"
      "tarnix: Failed to flush the nscd cache.\n"
      "tarnix: cannot execute /usr/sbin/sss_cache: Resource temporarily "
      "unavailable\n"
      "tarnix: Failed to flush the sssd cache.\n",
      harness::read_file(err_path).value_or("?"));
}

// ---------------------------------------------------------------------------
// The cache flushes, with stand-in programs in a private /usr/sbin.

enum class Program { kAbsent, kRecorder, kNotExecutable };

// What /usr/sbin holds for one flush. The tests fill it by position, so the order of the members
// matters: both programs first, then both outcomes. The defaults, {}, install two recorders that
// exit with 0.
struct FlushSetup {
  Program nscd = Program::kRecorder;
  Program sss_cache = Program::kRecorder;
  std::string nscd_outcome;  // "exit N" / "signal N"; "" exits 0
  std::string sss_cache_outcome;
};

struct FlushResult {
  int status = -1;  // of the child that ran the flush: 0 when it ran
  // Stays -99 when the child wrote no return code, which differs from the 0 and -1 of the flushes.
  int rc = -99;
  std::string err;
  std::string calls;  // the recorder's log
};

// Runs `flush` in a forked child whose /usr/sbin is a private tmpfs holding
// the stand-ins of `setup`.
FlushResult run_flush(const FlushSetup& setup,
                      const std::function<int()>& flush) {
  TempDir dir;
  // Outside /usr/sbin on purpose: the tmpfs mounted there is private to the child, so anything the
  // parent is to read must be copied here.
  const std::string results = dir.path();
  FlushResult result;
  auto body = [&] {
    auto recorder =
        harness::read_file(std::string(TOOLS_DIR) + "/support_recorder");
    // A failed assertion leaves the body at once, before any result file is written; the parent
    // then sees the fallback values.
    ASSERT_TRUE(recorder.has_value()) << "no recorder";
    auto install = [&](const char* name, Program program,
                       const std::string& outcome) {
      std::string path = std::string("/usr/sbin/") + name;
      if (program == Program::kRecorder) {
        harness::write_file(path, *recorder, 0755);
      } else if (program == Program::kNotExecutable) {
        // Same contents without an execute bit, so the file is found but executing it gives
        // EACCES. For kAbsent neither branch writes a file.
        harness::write_file(path, *recorder, 0644);
      }
      // The outcome lies in a file next to the program because the flush alone decides its
      // arguments and environment, and neither can carry it.
      if (!outcome.empty()) {
        harness::write_file(path + ".outcome", outcome);
      }
    };
    install("nscd", setup.nscd, setup.nscd_outcome);
    install("sss_cache", setup.sss_cache, setup.sss_cache_outcome);
    int rc = 0;
    Output output = capture([&] { rc = flush(); });
    harness::write_file(results + "/rc", std::to_string(rc));
    harness::write_file(results + "/err", output.err);
    // No log exists when no recorder ran; that reads as an empty list of calls.
    auto calls = harness::read_file("/usr/sbin/support-calls.log");
    harness::write_file(results + "/calls", calls.value_or(""));
  };
  result.status = in_child(body, {{"/usr/sbin", "mode=0755,size=64m"}});
  result.rc = std::stoi(harness::read_file(results + "/rc").value_or("-99"));
  result.err = harness::read_file(results + "/err").value_or("");
  result.calls = harness::read_file(results + "/calls").value_or("");
  return result;
}

// Builds the log entry expected for one run, program name included: {"nscd", "-i", "group"}
// becomes the lines call, arg=nscd, arg=-i, arg=group and end.
std::string call_block(const std::vector<std::string>& args) {
  std::string block = "call\n";
  for (const std::string& arg : args) block += "arg=" + arg + "\n";
  return block + "end\n";
}

TEST(FlushTest, ProgramsRunWithFixedArgumentsAndEmptyEnvironment) {
  SKIP_UNLESS_ROOT("private mount namespace with a tmpfs over /usr/sbin");
  SKIP_UNLESS_MOUNT_NAMESPACES();
  // Set in the parent and inherited by the forked child, so a flush that handed on its environment
  // would leave a trace in the log.
  setenv("SUPPORT_TEST_MARK", "must not reach the flush", 1);
  FlushResult result = run_flush({}, [] {
    int failures = 0;
    // Each comparison adds 1 on failure, so the value returned is the number of failed flushes and
    // 0 means that all succeeded.
    failures += flush_nscd_cache("passwd") != 0;
    failures += flush_nscd_cache("group") != 0;
    // Both flags together must give a single run with -UG, not one run for each flag.
    failures += flush_sssd_cache(SSSD_USERS | SSSD_GROUPS) != 0;
    failures += flush_sssd_cache(SSSD_USERS) != 0;
    failures += flush_sssd_cache(SSSD_GROUPS) != 0;
    failures += flush_sssd_cache(0) != 0;
    return failures;
  });
  unsetenv("SUPPORT_TEST_MARK");
  ASSERT_EQ(0, result.status);
  EXPECT_EQ(0, result.rc);
  EXPECT_EQ("", result.err);
  // No env= lines: the children see an empty environment. Nothing runs for
  // flush_sssd_cache(0).
  EXPECT_EQ(call_block({"nscd", "-i", "passwd"}) +
                call_block({"nscd", "-i", "group"}) +
                call_block({"sss_cache", "-UG"}) +
                call_block({"sss_cache", "-U"}) +
                call_block({"sss_cache", "-G"}),
            result.calls);
}

// The runner's 127 for a missing program is taken as success without a message, so a host without
// these caches is not an error.
TEST(FlushTest, MissingProgramsCountAsSuccess) {
  SKIP_UNLESS_ROOT("private mount namespace with a tmpfs over /usr/sbin");
  SKIP_UNLESS_MOUNT_NAMESPACES();
  FlushResult result =
      run_flush({Program::kAbsent, Program::kAbsent, "", ""}, [] {
        return (flush_nscd_cache("passwd") != 0) +
               (flush_sssd_cache(SSSD_USERS | SSSD_GROUPS) != 0);
      });
  ASSERT_EQ(0, result.status);
  EXPECT_EQ(0, result.rc);
  EXPECT_EQ("", result.err);
}

// Codes 0, 1 and 127 pass silently and the other exit codes tested fail with two lines, the code
// and the general failure. A death by signal gives only its own line. For a file that cannot be
// executed, the child's message comes first and the parent's two follow with code 126.
TEST(FlushTest, NscdOutcomes) {
  SKIP_UNLESS_ROOT("private mount namespace with a tmpfs over /usr/sbin");
  SKIP_UNLESS_MOUNT_NAMESPACES();
  struct Case {
    Program program;
    std::string outcome;
    int rc;
    std::string err;
  };
  const std::string failed = "tarnix: Failed to flush the nscd cache.\n";
  const Case kCases[] = {
      {Program::kRecorder, "exit 0", 0, ""},
      {Program::kRecorder, "exit 1", 0, ""},
      {Program::kRecorder, "exit 127", 0, ""},
      {Program::kRecorder, "exit 2", -1,
       "tarnix: nscd exited with status 2\n" + failed},
      {Program::kRecorder, "exit 255", -1,
       "tarnix: nscd exited with status 255\n" + failed},
      {Program::kNotExecutable, "", -1,
       "tarnix: cannot execute /usr/sbin/nscd: Permission denied\n"
       "tarnix: nscd exited with status 126\n" +
           failed},
      {Program::kRecorder, "signal 15", -1,
       "tarnix: nscd did not terminate normally (signal 15)\n"},
      {Program::kRecorder, "signal 9", -1,
       "tarnix: nscd did not terminate normally (signal 9)\n"},
  };
  for (const Case& c : kCases) {
    FlushResult result =
        run_flush({c.program, Program::kRecorder, c.outcome, ""},
                  [] { return flush_nscd_cache("passwd"); });
    ASSERT_EQ(0, result.status) << c.outcome;
    EXPECT_EQ(c.rc, result.rc) << c.outcome;
    EXPECT_EQ(c.err, result.err) << c.outcome;
  }
}

// Follows the nscd cases with the roles swapped: the program and outcome under test go into the
// second and fourth places of the setup, while nscd stays a plain recorder.
TEST(FlushTest, SssdOutcomes) {
  SKIP_UNLESS_ROOT("private mount namespace with a tmpfs over /usr/sbin");
  SKIP_UNLESS_MOUNT_NAMESPACES();
  struct Case {
    Program program;
    std::string outcome;
    int rc;
    std::string err;
  };
  const std::string failed = "tarnix: Failed to flush the sssd cache.\n";
  const Case kCases[] = {
      {Program::kRecorder, "exit 0", 0, ""},
      {Program::kRecorder, "exit 127", 0, ""},
      // Unlike nscd, exit code 1 is a failure of sss_cache.
      {Program::kRecorder, "exit 1", -1,
       "tarnix: sss_cache exited with status 1\n" + failed},
      {Program::kRecorder, "exit 3", -1,
       "tarnix: sss_cache exited with status 3\n" + failed},
      {Program::kNotExecutable, "", -1,
       "tarnix: cannot execute /usr/sbin/sss_cache: Permission denied\n"
       "tarnix: sss_cache exited with status 126\n" +
           failed},
      {Program::kRecorder, "signal 15", -1,
       "tarnix: sss_cache did not terminate normally (signal 15)\n"},
  };
  for (const Case& c : kCases) {
    FlushResult result =
        run_flush({Program::kRecorder, c.program, "", c.outcome},
                  [] { return flush_sssd_cache(SSSD_USERS | SSSD_GROUPS); });
    ASSERT_EQ(0, result.status) << c.outcome;
    EXPECT_EQ(c.rc, result.rc) << c.outcome;
    EXPECT_EQ(c.err, result.err) << c.outcome;
  }
}

}  // namespace
