// The harness's own contracts that the other tests lean on.
#include "harness.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

// Every check that fails in the child comes back as a failure of the test
// at its own line, also after a fatal one ended the body and before the
// child ended itself; the status tells how the child ended.
TEST(InChild, ReportsEveryFailedCheckAndHowTheChildEnded) {
  struct Case {
    const char* what;
    void (*body)();
    int status;
    int failures;
  };
  const Case cases[] = {
      {.what = "two failed checks, then a fatal one ends the body",
       .body =
           [] {
             EXPECT_EQ(1, 2) << "first";
             EXPECT_TRUE(false) << "second";
             ASSERT_TRUE(false) << "third";
             ADD_FAILURE() << "never reached";
           },
       .status = 0,
       .failures = 3},
      {.what = "a failed check, then the code under test exits",
       .body =
           [] {
             ADD_FAILURE() << "before the exit";
             exit(3);
           },
       .status = 3,
       .failures = 1},
      {.what = "a crash after a failed check",
       .body =
           [] {
             ADD_FAILURE() << "before the crash";
             abort();
           },
       .status = 128 + SIGABRT,
       .failures = 1},
      {.what = "nothing fails", .body = [] {}, .status = 0, .failures = 0},
  };
  for (const Case& c : cases) {
    testing::TestPartResultArray reported;
    int status = -1;
    {
      testing::ScopedFakeTestPartResultReporter reporter(
          testing::ScopedFakeTestPartResultReporter::
              INTERCEPT_ONLY_CURRENT_THREAD,
          &reported);
      status = harness::in_child(c.body);
    }
    EXPECT_EQ(c.status, status) << c.what;
    ASSERT_EQ(c.failures, reported.size()) << c.what;
    for (int i = 0; i < reported.size(); ++i) {
      const testing::TestPartResult& failure = reported.GetTestPartResult(i);
      EXPECT_TRUE(failure.nonfatally_failed()) << c.what;
      EXPECT_STREQ(__FILE__, failure.file_name()) << c.what;
      EXPECT_NE(std::string::npos,
                std::string(failure.message()).find("in the child process"))
          << c.what << ": " << failure.message();
    }
  }
}

// The child's tmpfs is its own: the body sees it empty, the host never.
TEST(InChild, MountsTheChildsTmpfsWhereOnlyItSeesThem) {
  SKIP_UNLESS_ROOT("a private mount namespace");
  SKIP_UNLESS_MOUNT_NAMESPACES();
  harness::TempDir dir;
  ASSERT_TRUE(harness::write_file(dir / "host-file", "host\n"));
  EXPECT_EQ(0, harness::in_child(
                   [&] {
                     EXPECT_FALSE(harness::path_exists(dir / "host-file"));
                     EXPECT_TRUE(harness::write_file(dir / "child-file", "x"));
                   },
                   {{dir.path(), "size=1m"}}));
  EXPECT_TRUE(harness::path_exists(dir / "host-file"));
  EXPECT_FALSE(harness::path_exists(dir / "child-file"));
}

}  // namespace
