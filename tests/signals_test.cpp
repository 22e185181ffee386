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

#include "harness.h"

namespace {

using harness::in_child;
using harness::TempDir;

// A termination signal that arrives while they are held waits, and ends
// the process when the mask is put back; a signal the caller had blocked
// already stays blocked, and a program started meanwhile gets the mask
// from before.
TEST(SignalsTest, TerminationSignalsWaitInTheMaskUntilReleased) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    int status = in_child([&] {
      // The core a SIGQUIT would leave is not wanted.
      struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      sigset_t own;
      sigemptyset(&own);
      sigaddset(&own, SIGHUP);
      sigprocmask(SIG_BLOCK, &own, nullptr);
      ASSERT_EQ(0, hold_termination_signals());
      raise(signal_number);
      sigset_t mask;
      sigprocmask(SIG_BLOCK, nullptr, &mask);
      child_signal_mask(&mask);
      EXPECT_EQ(1, sigismember(&mask, SIGHUP)) << signal_number;
      if (signal_number != SIGHUP) {
        EXPECT_EQ(0, sigismember(&mask, signal_number)) << signal_number;
      }
      EXPECT_EQ(0, release_termination_signals()) << signal_number;
      sigprocmask(SIG_UNBLOCK, &own, nullptr);
      // Returns only when nothing ended the process.
    });
    EXPECT_EQ(128 + signal_number, status)
        << "ended by signal " << signal_number;
  }
}

// While SIGXFSZ is ignored, a write beyond the file-size limit fails with
// EFBIG; with its action restored, it ends the process again.
TEST(SignalsTest, AWriteBeyondTheFileSizeLimitFailsWhileIgnored) {
  TempDir dir;
  const std::string path = dir / "file";
  int status = in_child([&] {
    struct rlimit limit = {10, 10};
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_LE(0, fd);
    ASSERT_EQ(0, ignore_file_size_signal());
    const char text[] = "twenty bytes of text";
    EXPECT_EQ(10, write(fd, text, 20));
    ssize_t beyond = write(fd, text, 20);
    int error = errno;
    EXPECT_EQ(-1, beyond);
    EXPECT_EQ(EFBIG, error);
    ASSERT_EQ(0, restore_file_size_signal());
    (void)!write(fd, text, 20);
  });
  EXPECT_EQ(128 + SIGXFSZ, status) << "ended by SIGXFSZ";
}

}  // namespace
