#include "support/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support_testing.h"

namespace {

using support_testing::ScratchDir;

// The wait status of `body` run in a forked child, which exits with what
// it returns.
int wait_status_of(const std::function<int()>& body) {
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A termination signal that arrives while they are held waits, and ends
// the process when the mask is put back; a signal the caller had blocked
// already stays blocked, and a program started meanwhile gets the mask
// from before.
TEST(SignalsTest, TerminationSignalsWaitInTheMaskUntilReleased) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    int status = wait_status_of([&] {
      // The core a SIGQUIT would leave is not wanted.
      struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      sigset_t own;
      sigemptyset(&own);
      sigaddset(&own, SIGHUP);
      sigprocmask(SIG_BLOCK, &own, nullptr);
      if (hold_termination_signals() != 0) return 1;
      raise(signal_number);
      sigset_t mask;
      sigprocmask(SIG_BLOCK, nullptr, &mask);
      child_signal_mask(&mask);
      if (sigismember(&mask, SIGHUP) != 1) return 2;
      if (signal_number != SIGHUP && sigismember(&mask, signal_number) != 0) {
        return 3;
      }
      if (release_termination_signals() != 0) return 4;
      sigprocmask(SIG_UNBLOCK, &own, nullptr);
      return 0;  // reached only when nothing ended the process
    });
    EXPECT_TRUE(WIFSIGNALED(status)) << signal_number << ": " << status;
    EXPECT_EQ(signal_number, WTERMSIG(status)) << status;
  }
}

// While SIGXFSZ is ignored, a write beyond the file-size limit fails with
// EFBIG; with its action restored, it ends the process again.
TEST(SignalsTest, AWriteBeyondTheFileSizeLimitFailsWhileIgnored) {
  ScratchDir dir;
  const std::string path = dir / "file";
  int status = wait_status_of([&] {
    struct rlimit limit = {10, 10};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 2;
    if (ignore_file_size_signal() != 0) return 3;
    const char text[] = "twenty bytes of text";
    if (write(fd, text, 20) != 10) return 4;
    if (write(fd, text, 20) != -1 || errno != EFBIG) return 5;
    if (restore_file_size_signal() != 0) return 6;
    (void)!write(fd, text, 20);
    return 0;
  });
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(SIGXFSZ, WTERMSIG(status)) << status;
}

}  // namespace
