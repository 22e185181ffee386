// The harness's own contracts that the other tests lean on.
#include "harness.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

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

// A run on the default account paths whose /etc is not the test tree's is
// refused in the process that would have executed the command, which
// then never runs: the test fails and says why.
TEST(Guard, RefusesARunWhoseEtcIsNotTheTestTrees) {
  // The namespace cases need root and mount namespaces; an ordinary
  // user's run, which never has a namespace, is refused anywhere.
  const bool namespaces =
      harness::is_root() && harness::mount_namespace_refused().empty();
  harness::TempDir unmarked;
  ASSERT_TRUE(harness::write_file(unmarked / "passwd", "ann:x:41000:\n"));
  harness::SleepingProcess host_process;
  struct Case {
    const char* what;
    bool needs_namespaces;
    std::function<harness::Result(const harness::Invocation&)> run;
  };
  const Case cases[] = {
      {"a directory that is no test tree's etc/ as /etc", true,
       [&](const harness::Invocation& inv) {
         harness::Namespace ns;
         ns.etc = unmarked.path();
         return harness::run(inv, &ns);
       }},
      {"the host's own /etc bound as /etc", true,
       [](const harness::Invocation& inv) {
         harness::Namespace ns;
         ns.etc = "/etc";
         return harness::run(inv, &ns);
       }},
      {"the namespace and root of a process of the host", true,
       [&](const harness::Invocation& inv) {
         harness::Namespace ns;
         ns.join = host_process.pid();
         return harness::run(inv, &ns);
       }},
      {"an ordinary user's run, which has no namespace", false,
       [](const harness::Invocation& inv) {
         if (!harness::is_root()) return harness::run(inv);
         harness::Result result;
         // As root, in a child with an ordinary user's ids: its failures
         // come back as the parent's; its status is the run's, or 1 when
         // the command wrote anything.
         result.status = harness::in_child([&] {
           ASSERT_EQ(0, setresgid(65534, 65534, 65534));
           ASSERT_EQ(0, setresuid(65534, 65534, 65534));
           harness::Result r = harness::run(inv);
           fflush(nullptr);
           _exit(r.out.empty() && r.err.empty() ? r.status : 1);
         });
         return result;
       }},
  };
  for (const Case& c : cases) {
    if (c.needs_namespaces && !namespaces) continue;
    harness::Invocation inv;
    inv.args = {"--help"};
    testing::TestPartResultArray reported;
    harness::Result r;
    {
      testing::ScopedFakeTestPartResultReporter reporter(
          testing::ScopedFakeTestPartResultReporter::
              INTERCEPT_ONLY_CURRENT_THREAD,
          &reported);
      r = c.run(inv);
    }
    ASSERT_EQ(1, reported.size()) << c.what;
    EXPECT_NE(std::string::npos,
              std::string(reported.GetTestPartResult(0).message())
                  .find("refused to run without --prefix or --root"))
        << c.what << ": " << reported.GetTestPartResult(0).message();
    EXPECT_EQ(125, r.status) << c.what;
    EXPECT_EQ("", r.out + r.err) << c.what << ": the command ran";
  }
}

// Only a --prefix or --root that the command itself takes, with a tree
// other than "/", lets a run go without the marker: a value joined to the
// option or an abbreviation is no prefix to the command, which would then
// work on /etc.
TEST(Guard, OnlyAPrefixOrRootOtherThanTheHostsRootNamesAnotherTree) {
  harness::TempDir tree;
  const std::string dir = tree.path();
  struct Case {
    std::vector<std::string> args;
    bool another;
  };
  const Case cases[] = {
      {{"-P", dir, "ann"}, true},
      {{"-R", dir, "ann"}, true},
      {{"--prefix", dir, "ann"}, true},
      {{"-r", "--root", dir, "ann"}, true},
      {{"ann", "--", "-P", dir}, true},
      {{"ann"}, false},
      {{"-r", "ann"}, false},
      {{"--prefix=" + dir, "ann"}, false},
      {{"-P" + dir, "ann"}, false},
      {{"-rP", dir, "ann"}, false},
      {{"--pre", dir, "ann"}, false},
      {{"-P", "/", "ann"}, false},
      {{"--prefix", "//", "ann"}, false},
      {{"-R", "/usr/..//", "-P", "/", "ann"}, false},
      {{"-P", "", "ann"}, false},
      {{"ann", "-P"}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += " '" + arg + "'";
    EXPECT_EQ(c.another, harness::names_another_tree(c.args)) << shown;
  }
}

}  // namespace
