// End-to-end runs of the built command against what can happen to the
// account files between their reading and their commit: a file swapped
// for a link, or written in place, by a program that takes no lock (here
// the site command, which runs while the locks are held).
//
// The account ann has ids no other test's processes take, so that the runs
// without a prefix (whose busy check walks the host's /proc) can run beside
// the other end-to-end tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace {

[[maybe_unused]] const bool namespaces_required =
    harness::register_root_runs_need_mount_namespaces();

using harness::AccountFiles;
using harness::Invocation;
using harness::Namespace;
using harness::Result;
using harness::SyslogCapture;
using harness::TempTree;

using Files = std::map<std::string, std::string>;

// ann (42901) with a private group and a place in users; bob stays.
AccountFiles accounts(const std::string& login_defs) {
  return {
      .passwd =
          "root:x:0:0:root:/root:/bin/sh\n"
          "ann:x:42901:42901:Ann:/home/ann:/bin/sh\n"
          "bob:x:42902:42902:Bob:/home/bob:/bin/sh\n",
      .shadow =
          "root:*:19000:0:99999:7:::\n"
          "ann:$6$a$annhash:19000:0:99999:7:::\n"
          "bob:$6$b$bobhash:19000:0:99999:7:::\n",
      .group = "root:x:0:\nann:x:42901:\nbob:x:42902:\nusers:x:100:ann,bob\n",
      .gshadow = "root:*::\nann:!::\nbob:!::\nusers:!:ann:ann,bob\n",
      .login_defs = "USERGROUPS_ENAB yes\n" + login_defs};
}

// The harness's scene, run as the system: its etc/ is the run's /etc.
class CommitGuard : public testing::Test, public harness::Scene {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("a private mount namespace with its own /etc");
  }

  // Writes the accounts with `site` (a shell script) as the site command.
  void write_tree(const std::string& site) {
    tree().write("site", "#!/bin/sh\n" + site, 0755);
    tree().write_accounts(accounts("TARNIX_CMD " + tree().path("site") + "\n"));
  }

  // The account files of etc/ (not their backups), by name.
  Files account_files() const {
    Files files = tree().snapshot();
    Files kept;
    for (const char* name : {"passwd", "shadow", "group", "gshadow"}) {
      if (files.count(name) != 0) kept[name] = files[name];
    }
    return kept;
  }
  static Files old_files() {
    AccountFiles a = accounts("");
    return {{"passwd", *a.passwd},
            {"shadow", *a.shadow},
            {"group", *a.group},
            {"gshadow", *a.gshadow}};
  }

  // The run ended with `status` because another program changed `file`:
  // it says so on standard error and in the system log, writes the failure
  // record, and leaves no lock or new file.
  void expect_changed_elsewhere(const Result& r, int status,
                                const std::string& file) {
    const std::string text =
        file + " was changed by another program while it was locked";
    EXPECT_EQ(status, r.status) << r.describe();
    EXPECT_EQ("tarnix: " + text + "\n", r.err);
    EXPECT_EQ(std::vector<std::string>{text}, log_texts(LOG_ERR));
    ASSERT_FALSE(r.audit.empty());
    EXPECT_EQ((harness::AuditRecord{harness::kDelUser, "deleting user", "ann",
                                    42901, 0}),
              r.audit.back());
    EXPECT_TRUE(tree().leftovers().empty())
        << testing::PrintToString(tree().leftovers());
  }
};

// The tree's owner (here the site command) swaps /etc/passwd for a link to
// a root-only file while the run holds the lock. The link is neither
// followed nor replaced, and no file is renamed into place.
TEST_F(CommitGuard, PasswdSwappedForALinkIsNeitherFollowedNorReplaced) {
  const std::string outside = tree().path("outside/secret");
  tree().write("outside/secret", "root only\n", 0600);
  write_tree("mv /etc/passwd /etc/passwd.moved && ln -s " + outside +
             " /etc/passwd\n");
  Result r = run_as_system({"ann"});
  expect_changed_elsewhere(r, 1, "/etc/passwd");
  EXPECT_EQ("root only\n", tree().read("outside/secret").value_or(""));
  EXPECT_EQ(0600u, tree().stat("outside/secret").st_mode & 07777);
  EXPECT_TRUE(S_ISLNK(tree().stat("etc/passwd").st_mode));
  EXPECT_EQ(old_files().at("passwd"),
            tree().read("etc/passwd.moved").value_or(""));
  Files expected = old_files();
  expected.erase("passwd");  // a link now
  EXPECT_EQ(expected, account_files());
}

// A line that a program which takes no lock (here the site command)
// appends to /etc/group while the run holds the lock is kept: the run
// ends with the group file's status, and no file is changed.
TEST_F(CommitGuard, AnAppendInPlaceIsNeverOverwritten) {
  write_tree("echo 'extra:x:999:' >> /etc/group\n");
  Result r = run_as_system({"ann"});
  expect_changed_elsewhere(r, 10, "/etc/group");
  Files expected = old_files();
  expected["group"] += "extra:x:999:\n";
  EXPECT_EQ(expected, account_files());
}

// The site command runs once every new file is ready, before any is
// renamed: under the locks, with the old files in place.
TEST_F(CommitGuard, TheSiteCommandRunsBetweenThePrepareAndTheRenames) {
  const std::string seen = tree().path("seen");
  write_tree("ls -a /etc > " + seen + "\ngrep -c '^ann:' /etc/passwd >> " +
             seen + "\n");
  Result r = run_as_system({"ann"});
  EXPECT_EQ(0, r.status) << r.describe();
  EXPECT_EQ("", r.err);
  const std::string names = tree().read("seen").value_or("");
  for (const char* name :
       {"passwd.lock\n", "passwd+\n", "shadow+\n", "group+\n", "gshadow+\n",
        "gshadow.lock\n", ".pwd.lock\n"}) {
    EXPECT_NE(std::string::npos, names.find(std::string("\n") + name))
        << name << " missing from\n"
        << names;
  }
  EXPECT_TRUE(names.ends_with("\n1\n")) << "ann still in passwd\n" << names;
  EXPECT_EQ(std::string::npos, tree().read("etc/passwd")->find("ann:"));
}

// With -r a write-back that fails leaves the home and the mail spool as
// they were, beside the account: both go only once every new file is
// ready. Without the fault both go.
TEST(RemovalAfterThePrepare, AFailingPrepareKeepsTheHomeAndTheSpool) {
  SKIP_UNLESS_ROOT("the home belongs to the account");
  for (bool failing : {false, true}) {
    TempTree tree;
    tree.write_accounts(accounts("MAIL_DIR /var/mail\n"));
    tree.mkdir("home/ann", 0700, 42901, 42901);
    tree.write("home/ann/notes", "notes\n", 0600, 42901, 42901);
    tree.write("var/mail/ann", "From x\n", 0660, 42901, 8);
    // The backup of /etc/group cannot be made.
    if (failing) tree.mkdir("etc/group-");
    const Files before = tree.snapshot();
    Result r = harness::run_args({"-r", "-P", tree.root(), "ann"});
    if (!failing) {
      EXPECT_EQ(0, r.status) << r.describe();
      EXPECT_FALSE(tree.exists("home/ann"));
      EXPECT_FALSE(tree.exists("var/mail/ann"));
      continue;
    }
    EXPECT_EQ(10, r.status) << r.describe();
    EXPECT_EQ("tarnix: " + tree.root() +
                  "//etc/group- is not a regular file\n"
                  "tarnix: failure while writing changes to " +
                  tree.root() + "//etc/group\ntarnix: " + tree.root() +
                  "//etc/group-: Is a directory\n",
              r.err);
    EXPECT_EQ("notes\n", tree.read("home/ann/notes").value_or(""));
    EXPECT_EQ("From x\n", tree.read("var/mail/ann").value_or(""));
    for (const char* name : {"passwd", "shadow", "group", "gshadow"}) {
      EXPECT_EQ(before.at(name), tree.read(std::string("etc/") + name)) << name;
    }
    EXPECT_TRUE(tree.leftovers().empty())
        << testing::PrintToString(tree.leftovers());
  }
}

// Under a file-size limit (ulimit -f, here 512 bytes) a backup or new file
// that would grow past it cannot be written: that file's write-back fails
// with its message and status, the run is not killed by SIGXFSZ, and no
// account file changes, whichever file was the one too large.
TEST(FileSizeLimit, AFileTooLargeFailsItsWriteBackAndChangesNone) {
  SKIP_UNLESS_ROOT("runs go through a private /etc");
  std::string many_groups;
  for (int i = 0; i < 40; ++i) {
    many_groups += "team" + std::to_string(i) +
                   ":x:" + std::to_string(500 + i) + ":ann,bob\n";
  }
  std::string many_accounts;
  for (int i = 0; i < 20; ++i) {
    many_accounts += "user" + std::to_string(i) +
                     ":x:" + std::to_string(43000 + i) +
                     ":100::/home/u:/bin/sh\n";
  }
  struct Case {
    const char* file;
    std::string extra;  // lines that make the file too large
    int status;
  };
  const Case cases[] = {{"group", many_groups, 10},
                        {"passwd", many_accounts, 1}};
  for (const Case& c : cases) {
    AccountFiles files = accounts("");
    if (std::string(c.file) == "group") *files.group += c.extra;
    if (std::string(c.file) == "passwd") *files.passwd += c.extra;
    TempTree tree;
    tree.write_accounts(files);
    const Files before = tree.snapshot();
    Invocation inv;
    inv.program = "/bin/sh";
    inv.args = {"-c",
                "ulimit -f 1 && exec \"$0\" \"$@\"",
                harness::build_paths().tarnix,
                "-P",
                tree.root(),
                "ann"};
    Result r = harness::run(inv);
    EXPECT_EQ(0, r.signal) << c.file << r.describe();
    EXPECT_EQ(c.status, r.status) << c.file << r.describe();
    EXPECT_EQ("tarnix: failure while writing changes to " + tree.root() +
                  "//etc/" + c.file + "\ntarnix: " + tree.root() + "//etc/" +
                  c.file + "-+: File too large\n",
              r.err)
        << c.file;
    for (const char* name : {"passwd", "shadow", "group", "gshadow"}) {
      EXPECT_EQ(before.at(name), tree.read(std::string("etc/") + name))
          << c.file << ": " << name;
    }
    EXPECT_TRUE(tree.leftovers().empty())
        << c.file << testing::PrintToString(tree.leftovers());
  }
}

}  // namespace
