// End-to-end runs of the built command with -r: the mail spool, the home
// directory (a tree, or a btrfs subvolume on a loop-mounted image), and
// the site command run while the account is still on disk.
//
// The account ann has ids no other test's processes take, so that the runs
// without a prefix (whose busy check walks the host's /proc) can run beside
// the other end-to-end tests.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"
#include "support/removetree.h"

namespace {

[[maybe_unused]] const bool namespaces_required =
    harness::register_root_runs_need_mount_namespaces();

using harness::AuditRecord;
using harness::entries_of;
using harness::Invocation;
using harness::kDelUser;
using harness::kIdNone;
using harness::Namespace;
using harness::Result;
using harness::SyslogCapture;
using harness::TempTree;

constexpr unsigned int kUid = 42701;       // ann
constexpr unsigned int kOtherUid = 42702;  // bob

// passwd with root, the account `login` (ann's ids) and bob, and what is
// left of it once the account is gone.
std::string passwd_for(const std::string& login, const std::string& home,
                       const std::string& bob_home = "/home/bob",
                       const std::string& bob_comment = "Bob") {
  return "root:x:0:0:root:/root:/bin/sh\n" + login +
         ":x:42701:42701:Ann:" + home +
         ":/bin/sh\nbob:x:42702:42702:" + bob_comment + ":" + bob_home +
         ":/bin/sh\n";
}
std::string passwd_left(const std::string& bob_home,
                        const std::string& bob_comment = "Bob") {
  return "root:x:0:0:root:/root:/bin/sh\nbob:x:42702:42702:" + bob_comment +
         ":" + bob_home + ":/bin/sh\n";
}
std::string passwd_with_home(const std::string& home) {
  return passwd_for("ann", home);
}
const std::string kPasswdAfter = passwd_left("/home/bob");
const char kGroup[] = "root:x:0:\nusers:x:100:bob\n";

AuditRecord user_record(const char* op, int result,
                        const std::string& login = "ann") {
  return {kDelUser, op, login, kUid, result};
}
// The closing record of -r, written whenever a failure of the mail spool
// or of the home directory was counted; it names no id.
AuditRecord files_left_record(const std::string& login = "ann") {
  return {kDelUser, "deleting home directory", login, kIdNone, 0};
}
const AuditRecord kEntriesRemoved = user_record("deleting user entries", 1);
const AuditRecord kMailRemoved = user_record("deleting mail file", 1);
const AuditRecord kMailKept = user_record("deleting mail file", 0);
const AuditRecord kHomeRemoved = user_record("deleting home directory", 1);
const AuditRecord kFilesLeft = files_left_record();

using Records = std::vector<AuditRecord>;
using Texts = std::vector<std::string>;

// What a Scene's tree holds: the account to delete (with ann's ids), its
// home as passwd gives it, and login.defs.
struct SceneSetup {
  std::string login = "ann";
  std::string home = "/home/ann";
  std::string login_defs{};
  std::string bob_home = "/home/bob";
  std::string bob_comment = "Bob";
};

// The harness's scene with the account and bob in its tree.
class Scene : public harness::Scene {
 public:
  explicit Scene(const SceneSetup& setup = {})
      : passwd_after_(passwd_left(setup.bob_home, setup.bob_comment)) {
    tree().write_accounts(
        {.passwd = passwd_for(setup.login, setup.home, setup.bob_home,
                              setup.bob_comment),
         .group = kGroup,
         .login_defs = setup.login_defs});
  }

  // The account is gone from passwd and no lock or new file is left.
  void expect_account_removed(const std::string& what) const {
    EXPECT_EQ(passwd_after_, tree().read("etc/passwd").value_or("")) << what;
    EXPECT_EQ(kGroup, tree().read("etc/group").value_or("")) << what;
    EXPECT_TRUE(tree().leftovers().empty())
        << what << testing::PrintToString(tree().leftovers());
  }

 private:
  std::string passwd_after_;
};

// A home of ann's with something in it.
void make_home(const TempTree& tree, const std::string& rel = "home/ann",
               uid_t owner = kUid) {
  tree.mkdir(rel, 0700, owner, owner);
  tree.write(rel + "/.profile", "PS1='$ '\n", 0644, owner, owner);
  tree.mkdir(rel + "/docs", 0755, owner, owner);
  tree.write(rel + "/docs/notes", "notes\n", 0600, owner, owner);
}

// A directory outside the home whose files must survive every run.
void make_outside(const TempTree& tree, const std::string& rel) {
  tree.mkdir(rel, 0755, kUid, kUid);
  tree.mkdir(rel + "/nested", 0755, kUid, kUid);
  for (int i = 0; i < 4; ++i) {
    tree.write(rel + "/file" + std::to_string(i), "keep", 0644, kUid, kUid);
  }
  tree.write(rel + "/nested/deep", "deep", 0644, kUid, kUid);
}
// Empty when the outside directory is intact, else what was lost.
std::string outside_damage(const TempTree& tree, const std::string& rel) {
  std::string damage;
  for (int i = 0; i < 4; ++i) {
    std::string name = rel + "/file" + std::to_string(i);
    if (tree.read(name).value_or("") != "keep") damage += name + " ";
  }
  if (tree.read(rel + "/nested/deep").value_or("") != "deep") {
    damage += rel + "/nested/deep";
  }
  return damage;
}

// ---------------------------------------------------------------------------
// Mail spool.

TEST(MailSpool, EveryOutcome) {
  SKIP_UNLESS_ROOT("mount namespace for the system-log capture, file owners");
  enum Spool {
    kNoSpool,
    kOwnedFile,
    kOthersFile,
    kDirectory,     // unlink fails
    kLinkToOwned,   // a link to a file of ann's elsewhere
    kLinkToOthers,  // a link to root's file: the owner is the target's
    kThroughAFile,  // the spool directory is a regular file
  };
  struct Case {
    const char* what = "";
    std::string login_defs{};
    std::string dir = "/var/mail";  // the spool directory of login_defs
    Spool spool = kNoSpool;
    std::vector<std::string> options{};
    int status = 0;
    std::string err{};  // "@" stands for the spool path
    bool spool_left = false;
    Records records{};
    Texts errors_logged{};  // "@" stands for the spool path
  };
  const Case cases[] = {
      {.what = "no spool",
       .spool = kNoSpool,
       .err = "tarnix: ann mail spool (@) not found\n",
       .records = {kEntriesRemoved, kHomeRemoved}},
      {.what = "owned by the user",
       .spool = kOwnedFile,
       .records = {kEntriesRemoved, kMailRemoved, kHomeRemoved}},
      {.what = "owned, MAIL_DIR set",
       .login_defs = "MAIL_DIR /var/spool/mail\nMAIL_FILE .mail\n",
       .dir = "/var/spool/mail",
       .spool = kOwnedFile,
       .records = {kEntriesRemoved, kMailRemoved, kHomeRemoved}},
      {.what = "owned by another user",
       .spool = kOthersFile,
       .status = 12,
       .err = "tarnix: @ not owned by ann, not removing\n",
       .spool_left = true,
       .records = {kEntriesRemoved, kMailKept, kHomeRemoved, kFilesLeft},
       .errors_logged = {"@ not owned by ann, not removed"}},
      {.what = "owned by another user, forced",
       .spool = kOthersFile,
       .options = {"-f"},
       .records = {kEntriesRemoved, kMailRemoved, kHomeRemoved}},
      {.what = "cannot be unlinked",
       .spool = kDirectory,
       .status = 12,
       .err = "tarnix: warning: can't remove @: Is a directory\n",
       .spool_left = true,
       .records = {kEntriesRemoved, kMailKept, kHomeRemoved, kFilesLeft},
       .errors_logged = {"Cannot remove @: Is a directory"}},
      {.what = "link to the user's file",
       .spool = kLinkToOwned,
       .records = {kEntriesRemoved, kMailRemoved, kHomeRemoved}},
      {.what = "link to root's file",
       .spool = kLinkToOthers,
       .status = 12,
       .err = "tarnix: @ not owned by ann, not removing\n",
       .spool_left = true,
       .records = {kEntriesRemoved, kMailKept, kHomeRemoved, kFilesLeft},
       .errors_logged = {"@ not owned by ann, not removed"}},
      // The existence test itself fails: the spool may be there, so the
      // run does not count as clean.
      {.what = "existence test fails",
       .login_defs = "MAIL_DIR /var/mailbox\n",
       .dir = "/var/mailbox",
       .spool = kThroughAFile,
       .status = 12,
       .err = "tarnix: warning: can't remove @: Not a directory\n",
       .records = {kEntriesRemoved, kMailKept, kHomeRemoved, kFilesLeft},
       .errors_logged = {"Cannot remove @: Not a directory"}},
  };
  for (const Case& c : cases) {
    Scene scene({.login_defs = c.login_defs});
    const TempTree& tree = scene.tree();
    make_home(tree);
    const std::string& dir = c.dir;
    const std::string spool = dir + "/ann";
    tree.mkdir("/var");
    if (c.spool != kThroughAFile) tree.mkdir(dir, 02775, 0, 8);
    switch (c.spool) {
      case kNoSpool:
        break;
      case kOwnedFile:
        tree.write(spool, "From x\n", 0660, kUid, 8);
        break;
      case kOthersFile:
        tree.write(spool, "From x\n", 0660, kOtherUid, 8);
        break;
      case kDirectory:
        tree.mkdir(spool, 0700, kUid, kUid);
        break;
      case kLinkToOwned:
        tree.write("/srv/ann-mail", "From x\n", 0600, kUid, kUid);
        tree.symlink("/srv/ann-mail", spool);  // the tree's /srv
        break;
      case kLinkToOthers:
        tree.write("/srv/secret", "secret\n", 0600, 0, 0);
        tree.symlink("/srv/secret", spool);
        break;
      case kThroughAFile:
        tree.write(dir, "", 0644);
        break;
    }
    auto fill = [&](std::string text) {
      for (size_t at; (at = text.find('@')) != std::string::npos;) {
        text.replace(at, 1, scene.prefixed(spool));
      }
      return text;
    };
    std::vector<std::string> args = {"-r"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("ann");
    Result r = scene.run_prefixed(args);
    EXPECT_EQ(c.status, r.status) << c.what << r.describe();
    EXPECT_EQ(fill(c.err), r.err) << c.what;
    EXPECT_EQ(c.spool_left, tree.exists(spool)) << c.what;
    EXPECT_FALSE(tree.exists("home/ann")) << c.what;
    EXPECT_EQ(c.records, r.audit) << c.what;
    Texts logged;
    for (const std::string& text : c.errors_logged)
      logged.push_back(fill(text));
    EXPECT_EQ(logged, scene.log_texts(LOG_ERR)) << c.what;
    EXPECT_EQ(Texts{"delete user 'ann'\n"}, scene.log_texts(LOG_INFO))
        << c.what;
    scene.expect_account_removed(c.what);
    // A link is removed, never what it points to.
    if (c.spool == kLinkToOwned) {
      EXPECT_EQ("From x\n", tree.read("/srv/ann-mail").value_or("")) << c.what;
    }
    if (c.spool == kLinkToOthers) {
      EXPECT_EQ("secret\n", tree.read("/srv/secret").value_or("")) << c.what;
    }
  }
}

// A site that keeps mail in the home directory has no spool step at all: a
// file at the default spool path is neither examined nor removed.
TEST(MailSpool, MailFileWithoutMailDirHasNoSpoolStep) {
  SKIP_UNLESS_ROOT("mount namespace for the system-log capture, file owners");
  Scene scene({.login_defs = "MAIL_FILE .mail\n"});
  const TempTree& tree = scene.tree();
  make_home(tree);
  tree.write("/var/mail/ann", "From x\n", 0660, kUid, 8);
  Result r = scene.run_prefixed({"-r", "ann"});
  EXPECT_EQ(0, r.status) << r.describe();
  EXPECT_EQ("", r.err);
  EXPECT_EQ("From x\n", tree.read("/var/mail/ann").value_or(""));
  EXPECT_FALSE(tree.exists("home/ann"));
  EXPECT_EQ((Records{kEntriesRemoved, kHomeRemoved}), r.audit);
  EXPECT_EQ(Texts{}, scene.log_texts(LOG_ERR));
  scene.expect_account_removed("");
}

// The spool is the login joined onto the spool directory, and passwd
// allows a "/" in a login: a login that does not name an entry directly in
// the directory gives no spool path, and nothing is removed for it, -f or
// not; the failure counts. Each account here has ann's ids and a home of
// its own, which goes.
TEST(MailSpool, LoginThatLeadsOutOfTheSpoolDirectory) {
  SKIP_UNLESS_ROOT("mount namespace for the system-log capture, file owners");
  const char* const logins[] = {"../../etc/gshadow",          "../ann", "/ann",
                                "spool/../../../etc/gshadow", ".",      ".."};
  for (const char* login : logins) {
    for (bool forced : {false, true}) {
      const std::string what = std::string(login) + (forced ? " -f" : "");
      Scene scene({.login = login, .home = "/home/x"});
      const TempTree& tree = scene.tree();
      make_home(tree, "home/x");
      tree.write("etc/gshadow", "root:*::\n", 0640);
      tree.mkdir("var/mail", 02775, 0, 8);
      tree.write("var/mail/ann", "From x\n", 0660, kUid, 8);
      tree.write("var/ann", "keep\n", 0600, kUid, kUid);
      std::vector<std::string> args = {"-r", login};
      if (forced) args.insert(args.begin(), "-f");
      Result r = scene.run_prefixed(args);
      const std::string dir = scene.prefixed("/var/mail");
      const std::string spool = dir + "/" + login;
      EXPECT_EQ(12, r.status) << what << r.describe();
      EXPECT_EQ("tarnix: " + spool + " does not lie directly in " + dir +
                    ", not removing\n",
                r.err)
          << what;
      EXPECT_EQ(
          Texts{spool + " does not lie directly in " + dir + ", not removed"},
          scene.log_texts(LOG_ERR))
          << what;
      EXPECT_EQ((Records{user_record("deleting user entries", 1, login),
                         user_record("deleting mail file", 0, login),
                         user_record("deleting home directory", 1, login),
                         files_left_record(login)}),
                r.audit)
          << what;
      EXPECT_EQ("root:*::\n", tree.read("etc/gshadow").value_or("")) << what;
      EXPECT_EQ("From x\n", tree.read("var/mail/ann").value_or("")) << what;
      EXPECT_EQ("keep\n", tree.read("var/ann").value_or("")) << what;
      EXPECT_FALSE(tree.exists("home/x")) << what;
      scene.expect_account_removed(what);
    }
  }
}

// The spool is the login joined onto MAIL_DIR: a MAIL_DIR that is the
// account files' directory (under any name), or a spool that is an
// account file or login.defs (a second name for it, or a link to it), is
// refused as a spool that cannot be removed, -f or not, and counts once.
TEST(MailSpool, NeverAnAccountFileOrTheLoginDefinitions) {
  SKIP_UNLESS_ROOT("mount namespace for the system-log capture, file owners");
  enum Spool {
    kNone,
    kHardLinkToShadow,     // var/mail/LOGIN is etc/shadow under another name
    kLinkToLoginDefs,      // var/mail/LOGIN -> ../../etc/login.defs
    kSpoolDirLinkedToEtc,  // var/mail -> ../etc
  };
  struct Case {
    const char* what;
    const char* login;
    const char* mail_dir;
    Spool spool;
  };
  const Case cases[] = {
      {"MAIL_DIR the account files' directory", "shadow", "/etc", kNone},
      {"MAIL_DIR the account files' directory, no such file", "ann", "/etc",
       kNone},
      {"MAIL_DIR spelled with a trailing slash", "shadow", "/etc/", kNone},
      {"MAIL_DIR a link to the account files' directory", "shadow", "/var/mail",
       kSpoolDirLinkedToEtc},
      {"spool a second name of shadow", "ann", "/var/mail", kHardLinkToShadow},
      {"spool a link to login.defs", "ann", "/var/mail", kLinkToLoginDefs},
  };
  const std::string kShadowKept = "root:*:19000:0:99999:7:::\n";
  for (const Case& c : cases) {
    for (bool forced : {false, true}) {
      const std::string what = std::string(c.what) + (forced ? " -f" : "");
      const std::string login = c.login;
      const std::string defs = std::string("MAIL_DIR ") + c.mail_dir + "\n";
      Scene scene({.login = login, .home = "/home/x", .login_defs = defs});
      const TempTree& tree = scene.tree();
      make_home(tree, "home/x");
      tree.write("etc/shadow", kShadowKept + login + ":!:19000::::::\n", 0640);
      tree.mkdir("var");
      switch (c.spool) {
        case kNone:
          break;
        case kHardLinkToShadow:
          tree.mkdir("var/mail");
          ASSERT_EQ(0, link(tree.path("etc/shadow").c_str(),
                            tree.path("var/mail/" + login).c_str()));
          break;
        case kLinkToLoginDefs:
          tree.mkdir("var/mail");
          tree.symlink("../../etc/login.defs", "var/mail/" + login);
          break;
        case kSpoolDirLinkedToEtc:
          tree.symlink("../etc", "var/mail");
          break;
      }
      std::vector<std::string> args = {"-r", login};
      if (forced) args.insert(args.begin(), "-f");
      Result r = scene.run_prefixed(args);
      const std::string spool = scene.prefixed(c.mail_dir) + "/" + login;
      EXPECT_EQ(12, r.status) << what << r.describe();
      EXPECT_EQ("tarnix: warning: can't remove " + spool +
                    ": Device or resource busy\n",
                r.err)
          << what;
      EXPECT_EQ(Texts{"Cannot remove " + spool + ": Device or resource busy"},
                scene.log_texts(LOG_ERR))
          << what;
      EXPECT_EQ((Records{user_record("deleting user entries", 1, login),
                         user_record("deleting mail file", 0, login),
                         user_record("deleting home directory", 1, login),
                         files_left_record(login)}),
                r.audit)
          << what;
      EXPECT_EQ(kShadowKept, tree.read("etc/shadow").value_or("gone")) << what;
      EXPECT_EQ(defs, tree.read("etc/login.defs").value_or("gone")) << what;
      if (c.spool == kHardLinkToShadow || c.spool == kLinkToLoginDefs) {
        EXPECT_TRUE(tree.exists("var/mail/" + login)) << what;
      }
      EXPECT_FALSE(tree.exists("home/x")) << what;
      scene.expect_account_removed(what);
    }
  }
}

TEST(MailSpool, NothingIsRemovedWithoutTheOption) {
  SKIP_UNLESS_ROOT("mount namespace for the system-log capture, file owners");
  Scene scene;
  const TempTree& tree = scene.tree();
  make_home(tree);
  tree.write("/var/mail/ann", "From x\n", 0660, kUid, 8);
  Result r = scene.run_prefixed({"ann"});
  EXPECT_EQ(0, r.status) << r.describe();
  EXPECT_EQ("", r.err);
  EXPECT_TRUE(tree.exists("/var/mail/ann"));
  EXPECT_EQ("notes\n", tree.read("home/ann/docs/notes").value_or(""));
  EXPECT_EQ(Records{kEntriesRemoved}, r.audit);
  scene.expect_account_removed("");
}

// ---------------------------------------------------------------------------
// Home directory.

TEST(HomeDirectory, EveryOutcome) {
  SKIP_UNLESS_ROOT("mount namespace for the system-log capture, file owners");
  enum Home {
    kMissing,
    kMissingParent,  // a directory on the path is a regular file
    kOwned,
    kOthers,
    kRegularFile,     // owned by the user, but not a directory
    kLinkToOwnedDir,  // the home itself is a link: not followed
    kSystemRoot,      // "/": the prefix directory itself
  };
  struct Case {
    const char* what = "";
    Home home = kMissing;
    std::vector<std::string> options{};
    int status = 0;
    std::string err{};  // "@" stands for the home path
    bool home_left = false;
    Records records{};
  };
  const Case cases[] = {
      {.what = "missing",
       .home = kMissing,
       .err = "tarnix: ann home directory (@) not found\n",
       .records = {kEntriesRemoved}},
      {.what = "missing parent",
       .home = kMissingParent,
       .err = "tarnix: ann home directory (@) not found\n",
       .records = {kEntriesRemoved}},
      {.what = "owned by the user",
       .home = kOwned,
       .records = {kEntriesRemoved, kHomeRemoved}},
      {.what = "owned by another user",
       .home = kOthers,
       .status = 12,
       .err = "tarnix: @ not owned by ann, not removing\n",
       .home_left = true,
       .records = {kEntriesRemoved, kFilesLeft}},
      {.what = "owned by another user, forced",
       .home = kOthers,
       .options = {"-f"},
       .records = {kEntriesRemoved, kHomeRemoved}},
      {.what = "a regular file",
       .home = kRegularFile,
       .status = 12,
       .err = "tarnix: error removing directory @\n",
       .home_left = true,
       .records = {kEntriesRemoved, kFilesLeft}},
      {.what = "a link to a directory",
       .home = kLinkToOwnedDir,
       .status = 12,
       .err = "tarnix: error removing directory @\n",
       .home_left = true,
       .records = {kEntriesRemoved, kFilesLeft}},
      {.what = "the system's root, forced",
       .home = kSystemRoot,
       .options = {"-f"},
       .status = 12,
       .err = "tarnix: error removing directory @\n",
       .home_left = true,
       .records = {kEntriesRemoved, kFilesLeft}},
  };
  for (const Case& c : cases) {
    const std::string home = c.home == kSystemRoot      ? "/"
                             : c.home == kMissingParent ? "/homes/ann"
                                                        : "/home/ann";
    Scene scene({.home = home, .login_defs = "MAIL_FILE .mail\n"});
    const TempTree& tree = scene.tree();
    switch (c.home) {
      case kMissing:
      case kSystemRoot:
        break;
      case kMissingParent:
        tree.write("/homes", "");
        break;
      case kOwned:
        make_home(tree);
        break;
      case kOthers:
        make_home(tree, "home/ann", kOtherUid);
        break;
      case kRegularFile:
        tree.write("/home/ann", "", 0644, kUid, kUid);
        break;
      case kLinkToOwnedDir:
        make_outside(tree, "/data/ann");
        tree.symlink(tree.path("/data/ann"), "/home/ann");
        break;
    }
    std::vector<std::string> args = {"-r"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("ann");
    Result r = scene.run_prefixed(args);
    std::string err = c.err;
    if (size_t at = err.find('@'); at != std::string::npos) {
      err.replace(at, 1, scene.prefixed(home));
    }
    EXPECT_EQ(c.status, r.status) << c.what << r.describe();
    EXPECT_EQ(err, r.err) << c.what;
    EXPECT_EQ(c.home_left, tree.exists(home)) << c.what;
    EXPECT_EQ(c.records, r.audit) << c.what;
    EXPECT_EQ(Texts{}, scene.log_texts(LOG_ERR)) << c.what;
    scene.expect_account_removed(c.what);
    if (c.home == kOthers && c.home_left) {
      EXPECT_EQ("notes\n", tree.read("home/ann/docs/notes").value_or(""));
    }
    if (c.home == kLinkToOwnedDir) {
      EXPECT_EQ("", outside_damage(tree, "/data/ann")) << c.what;
    }
    if (c.home == kSystemRoot) {
      EXPECT_TRUE(tree.exists("etc/login.defs")) << c.what;
    }
  }
}

// The whole tree goes, links inside it are unlinked and what they point to
// is untouched.
TEST(HomeDirectory, LinksInsideAreUnlinkedNotFollowed) {
  SKIP_UNLESS_ROOT("mount namespace for the system-log capture, file owners");
  Scene scene({.login_defs = "MAIL_FILE .mail\n"});
  const TempTree& tree = scene.tree();
  make_home(tree);
  make_outside(tree, "/srv/shared");
  tree.mkdir("/home/ann/a/b/c", 0700, kUid, kUid);
  tree.write("/home/ann/a/b/c/file", "x", 0400, kUid, kUid);
  tree.symlink(tree.path("/srv/shared"), "/home/ann/to-dir");
  tree.symlink(tree.path("/srv/shared/file0"), "/home/ann/a/to-file");
  tree.symlink("..", "/home/ann/a/b/up");
  tree.symlink("/nonexistent/target", "/home/ann/dangling");
  ASSERT_EQ(0, link(tree.path("/srv/shared/file1").c_str(),
                    tree.path("/home/ann/hard").c_str()));
  ASSERT_EQ(0, mkfifo(tree.path("/home/ann/a/fifo").c_str(), 0600));

  Result r = scene.run_prefixed({"-r", "ann"});
  EXPECT_EQ(0, r.status) << r.describe();
  EXPECT_EQ("", r.err);
  EXPECT_FALSE(tree.exists("/home/ann"));
  EXPECT_TRUE(tree.exists("/home"));
  EXPECT_EQ("", outside_damage(tree, "/srv/shared"));
  EXPECT_EQ((Records{kEntriesRemoved, kHomeRemoved}), r.audit);
  scene.expect_account_removed("");
}

// A home that is, or contains, the directory of the account files is never
// removed, under any name for it: the removal fails with status 12, and the
// account is still removed from the files, which stay where they are. Runs
// with a prefix and with a change of root into the tree, so that "/" is
// always the test tree. A home below /etc that holds no account file is
// removed as usual.
TEST(HomeDirectory, HomeHoldingTheAccountFilesIsKept) {
  SKIP_UNLESS_ROOT(
      "mount namespace for the system-log capture, change of root");
  std::string why;
  const std::string recorder = harness::static_recorder_program(&why);
  struct Case {
    const char* home;
    bool change_root;  // -R ROOT instead of -P ROOT
    bool refused;
  };
  const Case cases[] = {
      {"/etc", false, true},
      {"/etc/", false, true},
      {"//etc/.", false, true},
      {"/etc/../etc", false, true},
      {"/etc/..", false, true},
      {"/", false, true},
      {"/etc/../etc/..", false, true},
      {"/etc/ann", false, false},
      {"/etc", true, true},
      {"/etc/..", true, true},
      {"/", true, true},
      {"/etc/./../etc/", true, true},
      {"/etc/ann", true, false},
  };
  for (const Case& c : cases) {
    const std::string what =
        std::string(c.home) + (c.change_root ? " with -R" : " with -P");
    if (c.change_root && recorder.empty()) {
      ADD_FAILURE() << "no static recorder for the changed root: " << why;
      continue;
    }
    Scene scene({.home = c.home, .login_defs = "MAIL_FILE .mail\n"});
    const TempTree& tree = scene.tree();
    if (!c.refused) make_home(tree, "etc/ann");
    Result r;
    std::string shown = c.home;
    if (c.change_root) {
      ASSERT_TRUE(harness::install_recorders(tree, "usr/sbin", recorder));
      Invocation inv;
      inv.args = {"-R", tree.root(), "-r", "-f", "ann"};
      inv.detect_leaks = false;  // no /proc inside the tree
      r = harness::run(inv);
    } else {
      r = scene.run_prefixed({"-r", "-f", "ann"});
      shown = scene.prefixed(c.home);
    }
    if (c.refused) {
      EXPECT_EQ(12, r.status) << what << r.describe();
      EXPECT_EQ("tarnix: error removing directory " + shown + "\n", r.err)
          << what;
      EXPECT_EQ((Records{kEntriesRemoved, kFilesLeft}), r.audit) << what;
      EXPECT_EQ("MAIL_FILE .mail\n", tree.read("etc/login.defs").value_or(""))
          << what;
    } else {
      EXPECT_EQ(0, r.status) << what << r.describe();
      EXPECT_EQ("", r.err) << what;
      EXPECT_FALSE(tree.exists("etc/ann")) << what;
    }
    scene.expect_account_removed(what);
  }
}

// A home that is, or holds, the home of another account of passwd is kept,
// -f or not, and the failure counts; the spool goes all the same. The
// paths are compared as passwd spells them, normalised, so that no
// spelling slips through, while a home that only begins with the same
// letters as another (/home/ann and /home/annex) is no reason to keep it.
// An account whose line is long is an account all the same.
TEST(HomeDirectory, AnotherAccountsHomeIsKept) {
  SKIP_UNLESS_ROOT("mount namespace for the system-log capture, file owners");
  enum Sharing { kNone, kSame, kHolds };
  struct Case {
    const char* home;
    const char* bob_home;
    const char* made;     // ann's home directory, below the tree's root
    const char* bob_dir;  // bob's, when it lies there too
    Sharing sharing;
    bool home_linked = false;  // the tree's home is a link to data
    size_t bob_comment = 3;    // the length of bob's comment field
  };
  const Case cases[] = {
      {"/home/shared", "/home/shared/bob", "home/shared", "home/shared/bob",
       kHolds},
      {"/home/shared", "/home/shared", "home/shared", "", kSame},
      {"/home", "/home/bob", "home", "home/bob", kHolds},
      {"//home/./shared/", "/home/x/../shared//bob/", "home/shared",
       "home/shared/bob", kHolds},
      {"/home/shared/bob/../../shared", "/home/shared/bob", "home/shared",
       "home/shared/bob", kHolds},
      {"/home/../home/shared", "/home/shared/.", "home/shared", "", kSame},
      {"/home/ann", "/home/annex", "home/ann", "home/annex", kNone},
      {"/home/ann", "/home/ann/../annex", "home/ann", "home/annex", kNone},
      {"/home/ann/", "", "home/ann", "", kNone},  // bob has no home field
      // Reached through a link of the tree, the home is also spelled as
      // the directory opened lies.
      {"/home/ann", "/data/ann/bob", "data/ann", "data/ann/bob", kHolds, true},
      {"/home/shared", "/home/shared/bob", "home/shared", "home/shared/bob",
       kHolds, false, 1100},
      {"/home/shared", "/home/shared", "home/shared", "", kSame, false, 5000},
  };
  for (const Case& c : cases) {
    for (bool forced : {false, true}) {
      const std::string what =
          std::string(c.home) + " beside " + c.bob_home + ", bob's comment " +
          std::to_string(c.bob_comment) + " bytes" + (forced ? " -f" : "");
      Scene scene({.home = c.home,
                   .bob_home = c.bob_home,
                   .bob_comment = std::string(c.bob_comment, 'B')});
      const TempTree& tree = scene.tree();
      make_home(tree, c.made);
      if (c.bob_dir[0] != '\0') make_home(tree, c.bob_dir, kOtherUid);
      if (c.home_linked) tree.symlink("data", "home");
      tree.write("var/mail/ann", "From x\n", 0660, kUid, 8);
      std::vector<std::string> args = {"-r", "ann"};
      if (forced) args.insert(args.begin(), "-f");
      Result r = scene.run_prefixed(args);

      const std::string mine = scene.prefixed(c.home);
      std::string refusal;
      if (c.sharing == kSame) {
        refusal = mine + " is also the home directory of bob, not remov";
      } else if (c.sharing == kHolds) {
        refusal = mine + " holds " + scene.prefixed(c.bob_home) +
                  ", the home directory of bob, not remov";
      }
      if (c.sharing == kNone) {
        EXPECT_EQ(0, r.status) << what << r.describe();
        EXPECT_EQ("", r.err) << what;
        EXPECT_FALSE(tree.exists(c.made)) << what;
        EXPECT_EQ((Records{kEntriesRemoved, kMailRemoved, kHomeRemoved}),
                  r.audit)
            << what;
      } else {
        EXPECT_EQ(12, r.status) << what << r.describe();
        EXPECT_EQ("tarnix: " + refusal + "ing\n", r.err) << what;
        EXPECT_EQ(Texts{refusal + "ed"}, scene.log_texts(LOG_ERR)) << what;
        EXPECT_EQ("notes\n",
                  tree.read(std::string(c.made) + "/docs/notes").value_or(""))
            << what;
        EXPECT_EQ((Records{kEntriesRemoved, kMailRemoved, kFilesLeft}), r.audit)
            << what;
      }
      if (c.bob_dir[0] != '\0') {
        EXPECT_EQ(
            "notes\n",
            tree.read(std::string(c.bob_dir) + "/docs/notes").value_or(""))
            << what;
      }
      EXPECT_FALSE(tree.exists("var/mail/ann")) << what;
      scene.expect_account_removed(what);
    }
  }
}

// The home directory and spool paths of a prefix tree come from the tree's
// own files and resolve as the tree sees itself: a ".." above the top
// stays at the top, and a link that names an absolute path names a place
// in the tree, never the host's. The prefix here is the tree's p/, and
// "outside" lies beside it: what would lead there on the host finds
// nothing in the tree, and the notice says so. Links inside the tree,
// relative or absolute, are followed.
TEST(HomeDirectory, NothingOutsideThePrefixIsRemoved) {
  SKIP_UNLESS_ROOT("file owners");
  enum Escape {
    kDotDotHome,
    kAbsoluteLinkedHome,
    kAbsoluteLinkedSpool,
    kRelativeLinkedHome,
    kAbsoluteInTreeHome,
    kAbsoluteInTreeSpool,
    kSpoolLinkedInTree,
    kSpoolLinkedOutward
  };
  struct Case {
    const char* what;
    Escape escape;
    const char* notice;  // in the standard error; null: none
  };
  const Case cases[] = {
      {"home through ..", kDotDotHome, "home directory"},
      {"home under an absolute link", kAbsoluteLinkedHome, "home directory"},
      {"spool under an absolute link", kAbsoluteLinkedSpool, "mail spool"},
      {"home under a relative link in the tree", kRelativeLinkedHome, nullptr},
      {"home under an absolute link in the tree", kAbsoluteInTreeHome, nullptr},
      {"spool under an absolute link in the tree", kAbsoluteInTreeSpool,
       nullptr},
      {"spool an absolute link in the tree", kSpoolLinkedInTree, nullptr},
      {"spool an absolute link outward", kSpoolLinkedOutward, "mail spool"},
  };
  for (const Case& c : cases) {
    TempTree tree;
    const std::string home =
        c.escape == kDotDotHome ? "/../outside/ann" : "/home/ann";
    tree.write("p/etc/passwd", passwd_with_home(home));
    tree.write("p/etc/group", kGroup);
    make_outside(tree, "outside/ann");
    tree.mkdir("p/var");
    switch (c.escape) {
      case kDotDotHome:
        tree.write("p/etc/login.defs", "MAIL_FILE .mail\n");
        break;
      case kAbsoluteLinkedHome:
        tree.write("p/etc/login.defs", "MAIL_FILE .mail\n");
        tree.symlink(tree.path("outside"), "p/home");
        break;
      case kAbsoluteLinkedSpool:
        tree.write("p/etc/login.defs", "MAIL_DIR /var/mail\n");
        tree.write("outside/ann/ann", "mail\n", 0600, kUid, kUid);
        tree.symlink(tree.path("outside/ann"), "p/var/mail");
        break;
      case kRelativeLinkedHome:
        tree.write("p/etc/login.defs", "MAIL_FILE .mail\n");
        make_home(tree, "p/data/ann");
        tree.symlink("data", "p/home");
        break;
      case kAbsoluteInTreeHome:
        tree.write("p/etc/login.defs", "MAIL_FILE .mail\n");
        make_home(tree, "p/data/ann");
        tree.symlink("/data", "p/home");
        break;
      case kAbsoluteInTreeSpool:
        tree.write("p/etc/login.defs", "MAIL_DIR /var/mail\n");
        make_home(tree, "p/home/ann");
        tree.write("p/srv/mail/ann", "mail\n", 0600, kUid, kUid);
        tree.symlink("/srv/mail", "p/var/mail");
        break;
      case kSpoolLinkedInTree:
      case kSpoolLinkedOutward:
        // Owned by ann where the link leads: in the tree, or outside.
        tree.write("p/etc/login.defs", "MAIL_DIR /var/mail\n");
        make_home(tree, "p/home/ann");
        tree.mkdir("p/var/mail");
        if (c.escape == kSpoolLinkedInTree) {
          tree.write("p/srv/mbox/ann", "mail\n", 0600, kUid, kUid);
          tree.symlink("/srv/mbox/ann", "p/var/mail/ann");
        } else {
          tree.write("outside/ann/ann", "mail\n", 0600, kUid, kUid);
          tree.symlink(tree.path("outside/ann/ann"), "p/var/mail/ann");
        }
        break;
    }
    Invocation inv;
    inv.args = {"-P", tree.path("p"), "-r", "ann"};
    Result r = harness::run(inv);
    EXPECT_EQ(0, r.status) << c.what << r.describe();
    EXPECT_EQ(kPasswdAfter, tree.read("p/etc/passwd").value_or("")) << c.what;
    EXPECT_EQ("", outside_damage(tree, "outside/ann")) << c.what;
    if (c.notice != nullptr) {
      EXPECT_NE(std::string::npos, r.err.find(std::string(c.notice) + " (" +
                                              tree.path("p") + "//"))
          << r.err;
      EXPECT_NE(std::string::npos, r.err.find(") not found\n")) << r.err;
    } else {
      EXPECT_EQ("", r.err) << c.what;
    }
    if (c.escape == kAbsoluteLinkedSpool) {
      EXPECT_EQ("mail\n", tree.read("outside/ann/ann").value_or(""));
    }
    if (c.escape == kRelativeLinkedHome || c.escape == kAbsoluteInTreeHome) {
      EXPECT_FALSE(tree.exists("p/data/ann")) << c.what;
      EXPECT_TRUE(tree.exists("p/home")) << c.what << ": the link stays";
    }
    if (c.escape == kSpoolLinkedInTree || c.escape == kSpoolLinkedOutward) {
      // The link is what is removed, never what it leads to.
      EXPECT_EQ(c.escape == kSpoolLinkedOutward, tree.exists("p/var/mail/ann"))
          << c.what;
      EXPECT_EQ("mail\n",
                tree.read(c.escape == kSpoolLinkedInTree ? "p/srv/mbox/ann"
                                                         : "outside/ann/ann")
                    .value_or(""))
          << c.what;
    }
    if (c.escape == kAbsoluteInTreeSpool) {
      EXPECT_FALSE(tree.exists("p/srv/mail/ann")) << c.what;
      EXPECT_FALSE(tree.exists("p/home/ann")) << c.what;
    }
  }
}

// Another process keeps swapping the directory that holds the home for a
// link to a directory outside, whose "ann" is a tempting target, while the
// command removes the home. Under a prefix the link leads out of the tree
// (an absolute one, and a relative one through ".."), so what it points to
// must never be reached; without a prefix the link is followed as the
// system follows links, but what was opened is what is checked and
// removed, so root's directory there is never touched. Bounded in runs and
// in time.
TEST(HomeDirectory, HomeSwappedForALinkNeverLeadsOut) {
  SKIP_UNLESS_ROOT(
      "file owners, mount namespace for the runs without a prefix");
  for (bool prefixed : {true, false}) {
    TempTree outside;
    // Under a prefix ann's own files outside are what the swap would
    // reach; without one, root's, which only the check of the opened
    // directory keeps.
    const uid_t outside_owner = prefixed ? kUid : 0;
    const auto deadline = time(nullptr) + 5;
    int runs = 0;
    int removed = 0;
    for (; runs < 100 && time(nullptr) < deadline; ++runs) {
      outside.mkdir("ann", 0755, outside_owner, outside_owner);
      for (int i = 0; i < 4; ++i) {
        outside.write("ann/file" + std::to_string(i), "keep", 0644,
                      outside_owner, outside_owner);
      }
      Scene scene({.login_defs = "MAIL_FILE .mail\n"});
      const TempTree& tree = scene.tree();
      if (!prefixed) {
        tree.write("etc/passwd", passwd_with_home(tree.path("home/ann")));
      }
      make_home(tree);
      const std::string home = tree.path("home");
      const std::string hold = tree.path("home.real");
      const std::string link =
          runs % 2 == 0
              ? outside.root()
              : "../" + outside.root().substr(outside.root().rfind('/') + 1);
      fflush(nullptr);
      pid_t swapper = fork();
      ASSERT_NE(-1, swapper);
      if (swapper == 0) {
        // A step may fail while the run holds or has removed a name; the
        // next round tries again.
        for (;;) {
          rename(home.c_str(), hold.c_str());
          (void)!symlink(link.c_str(), home.c_str());
          sched_yield();
          unlink(home.c_str());
          rename(hold.c_str(), home.c_str());
          sched_yield();
        }
      }
      Result r = prefixed ? scene.run_prefixed({"-r", "ann"})
                          : scene.run_as_system({"-r", "ann"});
      kill(swapper, SIGKILL);
      waitpid(swapper, nullptr, 0);
      const std::string what = std::string(prefixed ? "-P" : "no prefix") +
                               ", run " + std::to_string(runs) + r.describe();
      EXPECT_TRUE(r.status == 0 || r.status == 12) << what;
      for (int i = 0; i < 4; ++i) {
        ASSERT_EQ("keep",
                  outside.read("ann/file" + std::to_string(i)).value_or("gone"))
            << what;
      }
      ASSERT_TRUE(outside.exists("ann")) << what;
      removed += r.status == 0;
      EXPECT_EQ(kPasswdAfter, tree.read("etc/passwd").value_or("")) << what;
    }
    EXPECT_GT(runs, 5);
    RecordProperty(prefixed ? "runs with a prefix" : "runs without a prefix",
                   runs);
    RecordProperty(
        prefixed ? "removed with a prefix" : "removed without a prefix",
        removed);
  }
}

// An image whose etc is an absolute link into its store: the account files
// lie under /nix of the tree. A home of /nix holds them, however the host
// would resolve the link, and is kept; the account files are committed.
TEST(HomeDirectory, HomeHoldingTheAccountFilesBehindAnImageLinkIsKept) {
  SKIP_UNLESS_ROOT("file owners");
  TempTree tree;
  make_home(tree, "p/nix");
  tree.write("p/nix/store/x-etc/etc/passwd", passwd_with_home("/nix"));
  tree.write("p/nix/store/x-etc/etc/group", kGroup);
  tree.write("p/nix/store/x-etc/etc/login.defs", "MAIL_FILE .mail\n");
  tree.symlink("/nix/store/x-etc/etc", "p/etc");
  Invocation inv;
  inv.args = {"-P", tree.path("p"), "-r", "ann"};
  Result r = harness::run(inv);
  EXPECT_EQ(12, r.status) << r.describe();
  EXPECT_EQ("tarnix: error removing directory " + tree.path("p") + "//nix\n",
            r.err);
  EXPECT_EQ(kPasswdAfter,
            tree.read("p/nix/store/x-etc/etc/passwd").value_or(""));
  EXPECT_TRUE(tree.exists("p/nix/.profile"));
}

// Whoever owns the prefix's parent keeps exchanging the prefix directory
// with a link to another tree of the same accounts (atomically, so that
// the prefix always names one of them) while the command runs. The prefix
// is opened once, at start-up, and every step works from that descriptor:
// each run edits one tree and removes that tree's spool and home, and
// never the other's. Bounded in runs and in time.
TEST(PrefixDirectory, SwappedForALinkToAnotherTreeKeepsEachRunInOneTree) {
  SKIP_UNLESS_ROOT("file owners");
  const auto deadline = time(nullptr) + 5;
  int runs = 0;
  int swapped = 0;
  for (; runs < 60 && time(nullptr) < deadline; ++runs) {
    TempTree parent;
    for (const char* tree : {"p", "other"}) {
      const std::string at = tree;
      parent.write(at + "/etc/passwd", passwd_with_home("/home/ann"));
      parent.write(at + "/etc/group", kGroup);
      parent.write(at + "/etc/login.defs", "MAIL_DIR /var/mail\n");
      parent.write(at + "/var/mail/ann", "mail\n", 0600, kUid, kUid);
      make_home(parent, at + "/home/ann");
    }
    ASSERT_TRUE(parent.symlink(parent.path("other"), "p.link"));
    const std::string prefix = parent.path("p");
    const std::string link = parent.path("p.link");
    fflush(nullptr);
    pid_t swapper = fork();
    ASSERT_NE(-1, swapper);
    if (swapper == 0) {
      for (;;) {
        renameat2(AT_FDCWD, prefix.c_str(), AT_FDCWD, link.c_str(),
                  RENAME_EXCHANGE);
        sched_yield();
      }
    }
    Invocation inv;
    inv.args = {"-r", "-P", prefix, "ann"};
    Result r = harness::run(inv);
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    // Put the prefix back in its place to look at both trees.
    struct stat status;
    if (lstat(prefix.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      ASSERT_EQ(0, renameat2(AT_FDCWD, prefix.c_str(), AT_FDCWD, link.c_str(),
                             RENAME_EXCHANGE));
    }
    const std::string what = "run " + std::to_string(runs) + r.describe();
    ASSERT_EQ(0, r.status) << what;
    bool edited[2];
    int index = 0;
    for (const char* tree : {"p", "other"}) {
      const std::string at = tree;
      bool done = parent.read(at + "/etc/passwd").value_or("") == kPasswdAfter;
      EXPECT_EQ(done, !parent.exists(at + "/home/ann")) << at << what;
      EXPECT_EQ(done, !parent.exists(at + "/var/mail/ann")) << at << what;
      edited[index++] = done;
    }
    EXPECT_NE(edited[0], edited[1]) << "one tree, and only one: " << what;
    swapped += edited[1];
  }
  EXPECT_GT(runs, 5);
  RecordProperty("runs", runs);
  RecordProperty("runs on the swapped-in tree", swapped);
}

// Runs `body` in a child (harness::in_child) inside a private mount
// namespace of its own and gives back the text that it returns, or what
// went wrong with the child.
std::string in_private_mounts(const TempTree& tree,
                              const std::function<std::string()>& body) {
  const std::string report = tree.path("report");
  int status = harness::in_child([&] {
    ASSERT_TRUE(harness::private_mount_namespace())
        << harness::errno_text("private mount namespace", errno);
    ASSERT_TRUE(harness::write_file(report, body()));
  });
  if (status != 0) return "child status " + std::to_string(status);
  std::string text = tree.read("report").value_or("no report");
  unlink(report.c_str());
  return text;
}

// An immutable file stops the removal where it stands: what came before it
// in directory order is gone, the rest stays, and the account is still
// removed from every file.
TEST(HomeDirectory, EntryThatCannotBeRemovedStopsTheRemoval) {
  SKIP_UNLESS_ROOT("immutable attribute, mount namespace");
  Scene scene({.login_defs = "MAIL_FILE .mail\n"});
  const TempTree& tree = scene.tree();
  tree.mkdir("/home/ann", 0700, kUid, kUid);
  for (int i = 0; i < 10; ++i) {
    tree.write("/home/ann/f" + std::to_string(i), "x", 0644, kUid, kUid);
  }
  tree.mkdir("/home/ann/stuck", 0755, kUid, kUid);
  tree.write("/home/ann/stuck/a-file", "x", 0644, kUid, kUid);
  const std::string pinned = tree.path("/home/ann/stuck/pinned");
  tree.write("/home/ann/stuck/pinned", "x", 0644, kUid, kUid);
  if (!harness::set_immutable(pinned, true)) {
    GTEST_SKIP() << "the temporary file system has no immutable attribute";
  }
  const std::vector<std::string> top_order = entries_of(tree.path("/home/ann"));
  const std::vector<std::string> stuck_order =
      entries_of(tree.path("/home/ann/stuck"));

  Result r = scene.run_prefixed({"-r", "ann"});
  harness::set_immutable(pinned, false);
  EXPECT_EQ(12, r.status) << r.describe();
  EXPECT_EQ(
      "tarnix: error removing directory " + scene.prefixed("/home/ann") + "\n",
      r.err);
  EXPECT_EQ((Records{kEntriesRemoved, kFilesLeft}), r.audit);
  scene.expect_account_removed("");
  EXPECT_TRUE(tree.exists("/home/ann"));
  for (const auto& [dir, order, stop] :
       {std::tuple{std::string("/home/ann"), top_order, std::string("stuck")},
        std::tuple{std::string("/home/ann/stuck"), stuck_order,
                   std::string("pinned")}}) {
    bool before = true;
    for (const std::string& name : order) {
      if (name == stop) before = false;
      EXPECT_EQ(!before, tree.exists(dir + "/" + name)) << dir << "/" << name;
    }
  }
}

// A file system mounted inside the home, at any depth, is not entered:
// what is mounted there stays, its directory cannot go, and the account is
// removed all the same with status 12. A home that is itself a mount point
// is emptied; only the mount point stays. The mounts are made in a private
// mount namespace of a forked child, which runs the command and reports.
TEST(HomeDirectory, MountsInsideTheHomeAreLeftAlone) {
  SKIP_UNLESS_ROOT("bind mounts in a private mount namespace");
  SKIP_UNLESS_MOUNT_NAMESPACES();
  struct Case {
    const char* bind_at;  // below the tree root; "" binds nothing
    bool home_is_mount;   // a tmpfs mounted at the home itself
  };
  const Case cases[] = {
      {"home/ann/mnt", false},       {"home/ann/docs/mnt", false},
      {"home/ann/a/b/c/mnt", false}, {"", true},
      {"home/ann/docs/mnt", true},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.bind_at) + " home mount " +
                             std::to_string(c.home_is_mount);
    Scene scene({.login_defs = "MAIL_FILE .mail\n"});
    const TempTree& tree = scene.tree();
    make_outside(tree, "srv/shared");
    const std::string home = tree.path("home/ann");
    tree.mkdir("home/ann", 0700, kUid, kUid);
    const std::string report = in_private_mounts(tree, [&]() -> std::string {
      if (c.home_is_mount &&
          mount("tmpfs", home.c_str(), "tmpfs", 0, "size=1m") != 0) {
        return "set-up: tmpfs";
      }
      make_home(tree);
      tree.mkdir("home/ann/a/b/c", 0755, kUid, kUid);
      tree.write("home/ann/a/b/c/file", "x", 0644, kUid, kUid);
      if (c.bind_at[0] != '\0') {
        tree.mkdir(c.bind_at, 0755, kUid, kUid);
        if (mount(tree.path("srv/shared").c_str(), tree.path(c.bind_at).c_str(),
                  nullptr, MS_BIND, nullptr) != 0) {
          return "set-up: bind mount";
        }
      }
      Result r = scene.run_prefixed({"-r", "ann"});
      // Where nothing is mounted inside, the whole content goes; else the
      // mount point stays, with what is mounted there, and only the
      // directories that lead to it stay with it.
      const bool as_expected =
          c.bind_at[0] == '\0'
              ? entries_of(home).empty()
              : tree.read(std::string(c.bind_at) + "/nested/deep") == "deep" &&
                    !tree.exists("home/ann/.profile") &&
                    !tree.exists("home/ann/docs/notes") &&
                    !tree.exists("home/ann/a/b/c/file");
      return std::to_string(r.status) + "\n" + testing::PrintToString(r.audit) +
             "\n" + std::to_string(as_expected) + "\n" + r.err;
    });
    const std::string expected =
        "12\n" + testing::PrintToString(Records{kEntriesRemoved, kFilesLeft}) +
        "\n1\ntarnix: error removing directory " + scene.prefixed("/home/ann") +
        "\n";
    EXPECT_EQ(expected, report) << what;
    EXPECT_EQ("", outside_damage(tree, "srv/shared")) << what;
    EXPECT_TRUE(tree.exists("home/ann")) << what;
    scene.expect_account_removed(what);
  }
}

// The directory of the account files may be a bind mount of a directory
// inside the home: the walk up from it then never meets the home, so the
// removal itself must neither enter nor remove that directory, under any
// name. It removes everything else of the home and fails with status 12;
// the account is removed and every file written back where it lies. Runs
// with a prefix and with a change of root into the tree.
TEST(HomeDirectory, AccountFilesBoundIntoTheHomeAreKept) {
  SKIP_UNLESS_ROOT("bind mounts in a private mount namespace, change of root");
  SKIP_UNLESS_MOUNT_NAMESPACES();
  std::string why;
  const std::string recorder = harness::static_recorder_program(&why);
  for (bool change_root : {false, true}) {
    const std::string what = change_root ? "with -R" : "with -P";
    if (change_root && recorder.empty()) {
      ADD_FAILURE() << "no static recorder for the changed root: " << why;
      continue;
    }
    Scene scene({.home = "/srv", .login_defs = "MAIL_FILE .mail\n"});
    const TempTree& tree = scene.tree();
    make_home(tree, "srv");
    ASSERT_EQ(0,
              rename(tree.path("etc").c_str(), tree.path("srv/etc").c_str()));
    tree.mkdir("etc");
    if (change_root) {
      ASSERT_TRUE(harness::install_recorders(tree, "usr/sbin", recorder));
    }
    const std::string report = in_private_mounts(tree, [&]() -> std::string {
      if (mount(tree.path("srv/etc").c_str(), tree.path("etc").c_str(), nullptr,
                MS_BIND, nullptr) != 0) {
        return "set-up: bind mount";
      }
      Result r;
      if (change_root) {
        Invocation inv;
        inv.args = {"-R", tree.root(), "-r", "ann"};
        inv.detect_leaks = false;  // no /proc inside the tree
        r = harness::run(inv);
      } else {
        r = scene.run_prefixed({"-r", "ann"});
      }
      return std::to_string(r.status) + "\n" + testing::PrintToString(r.audit) +
             "\n" + r.err;
    });
    const std::string shown = change_root ? "/srv" : scene.prefixed("/srv");
    EXPECT_EQ("12\n" +
                  testing::PrintToString(Records{kEntriesRemoved, kFilesLeft}) +
                  "\ntarnix: error removing directory " + shown + "\n",
              report)
        << what;
    EXPECT_EQ(kPasswdAfter, tree.read("srv/etc/passwd").value_or("")) << what;
    EXPECT_EQ(kGroup, tree.read("srv/etc/group").value_or("")) << what;
    EXPECT_EQ("MAIL_FILE .mail\n", tree.read("srv/etc/login.defs").value_or(""))
        << what;
    EXPECT_TRUE(tree.leftovers("srv/etc").empty()) << what;
    EXPECT_EQ(std::vector<std::string>{"etc"}, entries_of(tree.path("srv")))
        << what;
  }
}

// ---------------------------------------------------------------------------
// A home directory on btrfs, through the command: the image is
// loop-mounted over the tree's /home in a private mount namespace of a
// forked child, which runs the command there and reports back in files.

struct BtrfsOutcome {
  std::string root;     // the prefix tree
  std::string failure;  // set-up failure in the child, or "skip: ..."
  int status = -1;
  std::string err;
  std::string audit;  // the records, printed
  bool home_left = true;
  int subvolume_after = -2;
  bool passwd_written = false;  // the account is gone from passwd
};

bool hide_btrfs_program(const std::string& empty_file) {
  for (const char* path : harness::kBtrfsPrograms) {
    struct stat status;
    if (stat(path, &status) != 0) continue;
    if (mount(empty_file.c_str(), path, nullptr, MS_BIND, nullptr) != 0) {
      return false;
    }
  }
  return true;
}

// With etc_inside, the account files lie in etc/ of the home, which is bound
// at the tree's etc/.
BtrfsOutcome delete_on_btrfs(bool subvolume, bool hide_btrfs, bool etc_inside) {
  BtrfsOutcome outcome;
  TempTree tree;
  outcome.root = tree.root();
  tree.write_accounts({.passwd = passwd_with_home("/home/ann"),
                       .group = kGroup,
                       .login_defs = "MAIL_FILE .mail\n"});
  tree.mkdir("/home");
  const std::string image = tree.path("btrfs.img");
  const std::string mnt = tree.path("/home");
  const std::string home = mnt + "/ann";
  tree.write("no-btrfs", "", 0644);
  if (!harness::make_btrfs_image(image)) {
    outcome.failure = "skip: mkfs.btrfs failed";
    return outcome;
  }
  const std::string report = in_private_mounts(tree, [&]() -> std::string {
    if (!harness::mount_btrfs_image(image, mnt)) {
      return "skip: cannot loop-mount a btrfs image here";
    }
    std::string made;
    if (subvolume) {
      if (!harness::create_btrfs_subvolume(home)) made = "create";
    } else if (mkdir(home.c_str(), 0700) != 0) {
      made = "mkdir";
    }
    if (made.empty() && (chown(home.c_str(), kUid, kUid) != 0 ||
                         mkdir((home + "/docs").c_str(), 0755) != 0 ||
                         !harness::write_file(home + "/docs/notes", "notes\n",
                                              0600, kUid, kUid))) {
      made = "fill";
    }
    if (made.empty() && hide_btrfs &&
        !hide_btrfs_program(tree.path("no-btrfs"))) {
      made = "hide";
    }
    const std::string etc = etc_inside ? home + "/etc" : tree.path("etc");
    if (made.empty() && etc_inside) {
      made = "etc";
      if (mkdir(etc.c_str(), 0755) == 0 &&
          harness::write_file(etc + "/passwd", passwd_with_home("/home/ann")) &&
          harness::write_file(etc + "/group", kGroup) &&
          harness::write_file(etc + "/login.defs", "MAIL_FILE .mail\n") &&
          mount(etc.c_str(), tree.path("etc").c_str(), nullptr, MS_BIND,
                nullptr) == 0) {
        made = "";
      }
    }
    std::string text = "set-up: " + made;
    if (made.empty()) {
      // The system log goes to a capture, not to the host's.
      SyslogCapture log(tree.path("log.sock"));
      Namespace ns;
      ns.dev_log = log.path();
      Invocation inv;
      inv.args = {"-P", tree.root(), "-r", "ann"};
      Result r = harness::run(inv, &ns);
      text =
          std::to_string(r.status) + "\n" +
          std::to_string(harness::path_exists(home)) + "\n" +
          std::to_string(path_is_subvolume(home.c_str())) + "\n" +
          std::to_string(harness::read_file(etc + "/passwd") == kPasswdAfter) +
          "\n" + testing::PrintToString(r.audit) + "\n" + r.err;
    }
    if (umount2(mnt.c_str(), 0) != 0) umount2(mnt.c_str(), MNT_DETACH);
    return text;
  });
  if (report.starts_with("skip: ") || report.starts_with("set-up: ") ||
      report.starts_with("child status ")) {
    outcome.failure = report;
    return outcome;
  }
  const std::string& text = report;
  size_t a = text.find('\n'), b = text.find('\n', a + 1),
         c = text.find('\n', b + 1), d = text.find('\n', c + 1),
         e = text.find('\n', d + 1);
  if (e == std::string::npos) {
    outcome.failure = "bad report: " + text;
    return outcome;
  }
  outcome.status = std::stoi(text.substr(0, a));
  outcome.home_left = text.substr(a + 1, b - a - 1) == "1";
  outcome.subvolume_after = std::stoi(text.substr(b + 1, c - b - 1));
  outcome.passwd_written = text.substr(c + 1, d - c - 1) == "1";
  outcome.audit = text.substr(d + 1, e - d - 1);
  outcome.err = text.substr(e + 1);
  return outcome;
}

TEST(BtrfsHome, SubvolumePlainDirectoryAndMissingProgram) {
  SKIP_UNLESS_ROOT("loop-mounted btrfs image");
  SKIP_UNLESS_BTRFS_IMAGES();
  struct Case {
    const char* what = "";
    bool subvolume = false;
    bool hide_btrfs = false;
    bool etc_inside = false;
    int status = 0;
    const char* err = "";  // "@" stands for the home path
    bool home_left = false;
    int subvolume_after = -1;  // path_is_subvolume of the home afterwards
    Records records{};
  };
  const Case cases[] = {
      // Deleted as one subvolume, which writes no success record.
      {.what = "subvolume", .subvolume = true, .records = {kEntriesRemoved}},
      {.what = "plain directory", .records = {kEntriesRemoved, kHomeRemoved}},
      {.what = "subvolume without the btrfs program",
       .subvolume = true,
       .hide_btrfs = true,
       .status = 12,
       .err = "tarnix: error removing subvolume @\n",
       .home_left = true,
       .subvolume_after = 1,
       .records = {kEntriesRemoved, kFilesLeft}},
      // The account files lie on the subvolume, reached through a bind
      // mount: it is kept whole.
      {.what = "subvolume holding the account files",
       .subvolume = true,
       .etc_inside = true,
       .status = 12,
       .err = "tarnix: error removing subvolume @\n",
       .home_left = true,
       .subvolume_after = 1,
       .records = {kEntriesRemoved, kFilesLeft}},
  };
  for (const Case& c : cases) {
    BtrfsOutcome got = delete_on_btrfs(c.subvolume, c.hide_btrfs, c.etc_inside);
    if (got.failure.starts_with("skip: "))
      GTEST_SKIP() << got.failure.substr(6);
    ASSERT_EQ("", got.failure) << c.what;
    EXPECT_EQ(c.status, got.status) << c.what << "\n" << got.err;
    std::string err = c.err;
    if (size_t at = err.find('@'); at != std::string::npos) {
      err.replace(at, 1, got.root + "//home/ann");
    }
    EXPECT_EQ(err, got.err) << c.what;
    EXPECT_EQ(c.home_left, got.home_left) << c.what;
    EXPECT_EQ(c.subvolume_after, got.subvolume_after) << c.what;
    EXPECT_TRUE(got.passwd_written) << c.what;
    EXPECT_EQ(testing::PrintToString(c.records), got.audit) << c.what;
  }
}

// A subvolume of `owner` at `path` holding one file; false when it cannot
// be made.
bool make_subvolume(const std::string& path, uid_t owner) {
  return harness::create_btrfs_subvolume(path) &&
         chown(path.c_str(), owner, owner) == 0 &&
         harness::write_file(path + "/file", "keep", 0644, owner, owner);
}

// With -R the tree's own btrfs program runs, inside the tree, and is told
// the subvolume by its id, with "." for the opened home it starts in: no
// path of the tree, and no /proc, which the tree lacks. The stand-in
// deletes nothing, so the subvolume stays where the host's program would
// have deleted it.
TEST(BtrfsHome, ChangedRootRunsTheTreesProgramWithTheId) {
  SKIP_UNLESS_ROOT("loop-mounted btrfs image, change of root");
  SKIP_UNLESS_BTRFS_IMAGES();
  std::string why;
  const std::string recorder = harness::static_recorder_program(&why);
  if (recorder.empty()) GTEST_SKIP() << why;
  TempTree tree;
  tree.write_accounts({.passwd = passwd_with_home("/home/ann"),
                       .group = kGroup,
                       .login_defs = "MAIL_FILE .mail\n"});
  ASSERT_TRUE(harness::install_recorders(tree, "usr/sbin", recorder));
  ASSERT_TRUE(tree.write("usr/sbin/btrfs",
                         harness::read_file(recorder).value_or(""), 0755));
  tree.mkdir("home");
  tree.mkdir("dev");
  const std::string image = tree.path("btrfs.img");
  if (!harness::make_btrfs_image(image)) GTEST_SKIP() << "mkfs.btrfs failed";
  SyslogCapture log(tree.path("dev/log"));
  const std::string mnt = tree.path("home");
  const std::string report = in_private_mounts(tree, [&]() -> std::string {
    if (!harness::mount_btrfs_image(image, mnt)) {
      return "skip: cannot loop-mount a btrfs image here";
    }
    std::string text = "set-up failed";
    int fd = -1;
    uint64_t id = 0;
    if (make_subvolume(mnt + "/ann", kUid) &&
        (fd = open((mnt + "/ann").c_str(), O_RDONLY | O_DIRECTORY)) != -1 &&
        subvolume_id(fd, &id) == 0) {
      Invocation inv;
      inv.args = {"-R", tree.root(), "-r", "ann"};
      inv.detect_leaks = false;  // no /proc inside the tree
      Result r = harness::run(inv);
      text = std::to_string(id) + "\n" + std::to_string(r.status) + "\n" +
             std::to_string(path_is_subvolume((mnt + "/ann").c_str())) + "\n" +
             r.err;
    }
    if (fd != -1) close(fd);
    if (umount2(mnt.c_str(), 0) != 0) umount2(mnt.c_str(), MNT_DETACH);
    return text;
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  size_t a = report.find('\n');
  ASSERT_NE(std::string::npos, a) << report;
  const std::string id = report.substr(0, a);
  EXPECT_EQ(id + "\n0\n1\n", report);
  std::vector<harness::RecordedCall> calls = harness::parse_recorder_log(
      tree.read("usr/sbin/e2e-calls.log").value_or(""));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ((std::vector<std::string>{"btrfs", "subvolume", "delete", "-C",
                                      "--subvolid", id, "."}),
            calls[0].argv);
  EXPECT_EQ(kPasswdAfter, tree.read("etc/passwd").value_or(""));
}

// Another process keeps swapping the directory that holds a subvolume home
// for a link to a directory whose "ann" is another subvolume, while the
// command deletes the home. Under a prefix the link leads out of the tree
// (an absolute one, and a relative one through ".."); without one it is
// followed, but what was opened is what is checked. Either way the
// subvolume outside must never go: the deletion names the subvolume that
// was examined, by its id, and no path. Bounded in runs and in time.
TEST(BtrfsHome, HomeSwappedForALinkNeverDeletesAnotherSubvolume) {
  SKIP_UNLESS_ROOT("loop-mounted btrfs image, file owners");
  SKIP_UNLESS_MOUNT_NAMESPACES();
  SKIP_UNLESS_BTRFS_IMAGES();
  TempTree tree;
  const std::string image = tree.path("btrfs.img");
  if (!harness::make_btrfs_image(image, 256)) {
    GTEST_SKIP() << "mkfs.btrfs failed";
  }
  tree.mkdir("m");
  const std::string m = tree.path("m");
  constexpr int kCannotMount = 91;
  int status = harness::in_child([&] {
    ASSERT_TRUE(harness::private_mount_namespace());
    if (!harness::mount_btrfs_image(image, m)) _exit(kCannotMount);
    const std::string root = m + "/p";
    const std::string home = root + "/home";
    const std::string hold = root + "/home.real";
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, mkdir((root + "/etc").c_str(), 0755));
    // The runs without a prefix see this etc/ as /etc: it carries a marker
    // of its own, as every test tree does.
    ASSERT_TRUE(harness::write_file(root + "/etc/" + harness::kFixtureMarker,
                                    harness::new_fixture_marker()));
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, mkdir((m + "/outside").c_str(), 0755));
    SyslogCapture log(tree.path("log.sock"));
    for (bool prefixed : {true, false}) {
      // Under a prefix ann's own subvolume outside is what the swap would
      // reach; without one, root's, which only the check of the opened
      // directory keeps.
      const uid_t outside_owner = prefixed ? kUid : 0;
      const std::string outside = m + "/outside/ann";
      ASSERT_TRUE(make_subvolume(outside, outside_owner));
      const auto deadline = time(nullptr) + 6;
      int runs = 0;
      for (; runs < 60 && time(nullptr) < deadline; ++runs) {
        ASSERT_TRUE(harness::write_file(
            root + "/etc/passwd",
            passwd_with_home(prefixed ? "/home/ann" : home + "/ann")));
        ASSERT_TRUE(harness::write_file(root + "/etc/group", kGroup));
        ASSERT_TRUE(
            harness::write_file(root + "/etc/login.defs", "MAIL_FILE .mail\n"));
        if (!harness::path_exists(home + "/ann")) {
          ASSERT_TRUE(make_subvolume(home + "/ann", kUid));
        }
        const std::string link = runs % 2 == 0 ? m + "/outside" : "../outside";
        fflush(nullptr);
        pid_t swapper = fork();
        ASSERT_NE(-1, swapper);
        if (swapper == 0) {
          // The home stays in place for a varying while between swaps, so
          // that a run may pass its checks and meet a swap only after them.
          // A step may fail while the run holds a name; the next round
          // tries again.
          for (unsigned int i = 0;; ++i) {
            rename(home.c_str(), hold.c_str());
            (void)!symlink(link.c_str(), home.c_str());
            usleep(1000);
            unlink(home.c_str());
            rename(hold.c_str(), home.c_str());
            usleep(300 + (i * 397) % 1500);
          }
        }
        Namespace ns;
        ns.dev_log = log.path();
        Invocation inv;
        if (prefixed) {
          inv.args = {"-P", root, "-r", "ann"};
        } else {
          ns.etc = root + "/etc";
          inv.args = {"-r", "ann"};
        }
        Result r = harness::run(inv, &ns);
        kill(swapper, SIGKILL);
        waitpid(swapper, nullptr, 0);
        // The swapper may have been stopped between its steps.
        struct stat status;
        if (lstat(home.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
          unlink(home.c_str());
        }
        if (harness::path_exists(hold)) rename(hold.c_str(), home.c_str());
        const std::string what = std::string(prefixed ? "-P" : "no prefix") +
                                 ", run " + std::to_string(runs) + r.describe();
        EXPECT_TRUE(r.status == 0 || r.status == 12) << what;
        ASSERT_EQ(1, path_is_subvolume(outside.c_str())) << what;
        ASSERT_EQ("keep",
                  harness::read_file(outside + "/file").value_or("gone"))
            << what;
        EXPECT_EQ(kPasswdAfter,
                  harness::read_file(root + "/etc/passwd").value_or(""))
            << what;
      }
      EXPECT_GT(runs, 5);
      ASSERT_TRUE(harness::delete_btrfs_subvolume(outside));
    }
    umount2(m.c_str(), MNT_DETACH);
  });
  if (status == kCannotMount) GTEST_SKIP() << "cannot loop-mount a btrfs image";
  EXPECT_EQ(0, status);
}

// ---------------------------------------------------------------------------
// Text of the tree on the terminal.

// Logins, homes and MAIL_DIR come from the tree, whose owner may put the
// terminal's escape sequences in them: standard error shows their control
// characters as "\ooo", while the system log and the audit records keep
// them as they are, and the login typed stays as typed.
TEST(TreeText, ControlCharactersOfTheTreeReachStandardErrorEscaped) {
  SKIP_UNLESS_ROOT("mount namespace for the system-log capture, file owners");
  const std::string kTitle = "b\033]0;pwned\007\033[2Job";
  const std::string kTitleShown = "b\\033]0;pwned\\007\\033[2Job";
  const std::string kClearedHome = "/home/\033[2Jann";
  const std::string kMailDir = "MAIL_DIR /var/\033[2Jmail\n";
  enum Home { kNoHome, kOwnHome, kOthersHome };
  struct Case {
    const char* what;
    std::string passwd;
    std::string login_defs;
    Home home;
    std::string home_dir;  // of ann, in the tree
    bool spool_of_others;  // var/<MAIL_DIR>/ann, not ann's
    int status;
    std::string err;  // "@" stands for the prefix
    Texts errors_logged;
  };
  const std::string root_line = "root:x:0:0:root:/root:/bin/sh\n";
  const std::string ann_line = "ann:x:42701:42701:Ann:/home/ann:/bin/sh\n";
  const Case cases[] = {
      {"another login with escapes, its home with one, inside ann's",
       root_line + ann_line + kTitle +
           ":x:42702:42702::/home/ann/\033[2Jx:/bin/sh\n",
       "MAIL_FILE .mail\n",
       kOwnHome,
       "home/ann",
       false,
       12,
       "tarnix: @//home/ann holds @//home/ann/\\033[2Jx, the home directory "
       "of " +
           kTitleShown + ", not removing\n",
       {"@//home/ann holds @//home/ann/\033[2Jx, the home directory of " +
        kTitle + ", not removed"}},
      {"another login with escapes, the same home",
       root_line + ann_line + kTitle + ":x:42702:42702::/home/ann:/bin/sh\n",
       "MAIL_FILE .mail\n",
       kOwnHome,
       "home/ann",
       false,
       12,
       "tarnix: @//home/ann is also the home directory of " + kTitleShown +
           ", not removing\n",
       {"@//home/ann is also the home directory of " + kTitle +
        ", not removed"}},
      {"a home with escapes, missing",
       passwd_with_home(kClearedHome),
       "MAIL_FILE .mail\n",
       kNoHome,
       "",
       false,
       0,
       "tarnix: ann home directory (@//home/\\033[2Jann) not found\n",
       {}},
      {"a home with escapes, someone else's",
       passwd_with_home(kClearedHome),
       "MAIL_FILE .mail\n",
       kOthersHome,
       kClearedHome.substr(1),
       false,
       12,
       "tarnix: @//home/\\033[2Jann not owned by ann, not removing\n",
       {}},
      {"MAIL_DIR with escapes, no spool",
       passwd_with_home("/home/ann"),
       kMailDir,
       kOwnHome,
       "home/ann",
       false,
       0,
       "tarnix: ann mail spool (@//var/\\033[2Jmail/ann) not found\n",
       {}},
      {"MAIL_DIR with escapes, someone else's spool",
       passwd_with_home("/home/ann"),
       kMailDir,
       kOwnHome,
       "home/ann",
       true,
       12,
       "tarnix: @//var/\\033[2Jmail/ann not owned by ann, not removing\n",
       {"@//var/\033[2Jmail/ann not owned by ann, not removed"}},
  };
  for (const Case& c : cases) {
    Scene scene({.login_defs = c.login_defs});
    const TempTree& tree = scene.tree();
    tree.write("etc/passwd", c.passwd);
    if (c.home != kNoHome) {
      make_home(tree, c.home_dir, c.home == kOwnHome ? kUid : kOtherUid);
    }
    if (c.spool_of_others) {
      tree.write("var/\033[2Jmail/ann", "From x\n", 0660, kOtherUid, 8);
    }
    Result r = scene.run_prefixed({"-r", "ann"});
    auto fill = [&](std::string text) {
      for (size_t at; (at = text.find('@')) != std::string::npos;) {
        text.replace(at, 1, tree.root());
      }
      return text;
    };
    EXPECT_EQ(c.status, r.status) << c.what << r.describe();
    EXPECT_EQ(fill(c.err), r.err) << c.what;
    Texts logged;
    for (const std::string& text : c.errors_logged)
      logged.push_back(fill(text));
    EXPECT_EQ(logged, scene.log_texts(LOG_ERR)) << c.what;
    // The account's line is gone, every other stays.
    std::string left = c.passwd;
    size_t ann = left.find("\nann:");
    ASSERT_NE(std::string::npos, ann) << c.what;
    left.erase(ann + 1, left.find('\n', ann + 1) - ann);
    EXPECT_EQ(left, tree.read("etc/passwd").value_or("")) << c.what;
  }
}

// ---------------------------------------------------------------------------
// The site command.

class SiteCommand : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("private mount namespace with its own /etc and /usr/sbin");
  }

  // A tree whose ann lives in it by absolute paths, with login.defs
  // holding `defs` after MAIL_DIR.
  std::unique_ptr<Scene> make_scene(const std::string& defs) {
    auto scene = std::make_unique<Scene>();
    const TempTree& tree = scene->tree();
    const std::string home = tree.path("home/ann");
    tree.write("etc/passwd", passwd_with_home(home));
    tree.write("etc/login.defs",
               "MAIL_DIR " + tree.path("var/mail") + "\n" + defs);
    make_home(tree);
    tree.write("var/mail/ann", "From x\n", 0660, kUid, 8);
    EXPECT_TRUE(harness::install_recorders(tree, "usr/sbin",
                                           harness::recorder_program()));
    return scene;
  }

  // The recorded calls of the site command (the cache flushes left out).
  static std::vector<harness::RecordedCall> site_calls(const Scene& scene) {
    std::vector<harness::RecordedCall> calls = harness::parse_recorder_log(
        scene.tree().read("usr/sbin/e2e-calls.log").value_or(""));
    std::erase_if(calls, [](const harness::RecordedCall& call) {
      return call.argv.empty() || (call.argv[0] != "/usr/sbin/e2e-site" &&
                                   call.argv[0] != "/usr/sbin/e2e-site-fail" &&
                                   call.argv[0] != "e2e-site");
    });
    return calls;
  }
};

TEST_F(SiteCommand, RunsWithTheLoginWhileTheAccountIsOnDisk) {
  for (bool remove : {true, false}) {
    std::unique_ptr<Scene> scene =
        make_scene("TARNIX_CMD /usr/sbin/e2e-site\n");
    const TempTree& tree = scene->tree();
    Invocation inv;
    inv.env = {"E2E_MARK=inherited"};
    std::vector<std::string> args = {"ann"};
    if (remove) args.insert(args.begin(), "-r");
    Result r = scene->run_as_system(args, inv);
    EXPECT_EQ(0, r.status) << remove << r.describe();
    EXPECT_EQ("", r.err) << remove;
    EXPECT_EQ(kPasswdAfter, tree.read("etc/passwd").value_or("")) << remove;
    EXPECT_EQ(!remove, tree.exists("home/ann")) << remove;
    EXPECT_EQ(!remove, tree.exists("var/mail/ann")) << remove;
    std::vector<harness::RecordedCall> calls = site_calls(*scene);
    ASSERT_EQ(1u, calls.size()) << remove;
    EXPECT_EQ((std::vector<std::string>{"/usr/sbin/e2e-site", "ann"}),
              calls[0].argv);
    // Run before the commit: passwd still holds the account.
    EXPECT_EQ("yes", calls[0].passwd_has);
    // The command's own environment, unlike the cache flushes' empty one.
    EXPECT_NE(calls[0].env.end(),
              std::find(calls[0].env.begin(), calls[0].env.end(),
                        "E2E_MARK=inherited"))
        << testing::PrintToString(calls[0].env);
    EXPECT_NE(calls[0].env.end(),
              std::find(calls[0].env.begin(), calls[0].env.end(), "LANG=C"));
    Records records = {kEntriesRemoved};
    if (remove) {
      records.push_back(kMailRemoved);
      records.push_back(kHomeRemoved);
    }
    EXPECT_EQ(records, r.audit) << remove;
  }
}

TEST_F(SiteCommand, ItsFailureDoesNotChangeTheOutcome) {
  struct Case {
    std::string defs;
    std::string err;
    size_t calls;  // recorded calls of the site command
  };
  const Case cases[] = {
      {"TARNIX_CMD /usr/sbin/e2e-site-fail\n", "", 1},  // exits 7
      {"TARNIX_CMD /nonexistent/site\n", "", 0},
      // Used as configured: no search along PATH, which holds /usr/sbin.
      {"TARNIX_CMD e2e-site\n", "", 0},
      {"TARNIX_CMD /usr/sbin\n",
       "tarnix: cannot execute /usr/sbin: Permission denied\n", 0},
      // A value of login.defs: its control characters are shown escaped.
      {"TARNIX_CMD /usr/sbin/\033[2J\n",
       "tarnix: cannot execute /usr/sbin/\\033[2J: Permission denied\n", 0},
      {"", "", 0},  // not configured
  };
  for (const Case& c : cases) {
    std::unique_ptr<Scene> scene = make_scene(c.defs);
    const TempTree& tree = scene->tree();
    tree.mkdir("usr/sbin/\033[2J");
    Invocation inv;
    inv.cwd = tree.root();
    Result r = scene->run_as_system({"-r", "ann"}, inv);
    EXPECT_EQ(0, r.status) << c.defs << r.describe();
    EXPECT_EQ(c.err, r.err) << c.defs;
    EXPECT_EQ(kPasswdAfter, tree.read("etc/passwd").value_or("")) << c.defs;
    EXPECT_FALSE(tree.exists("home/ann")) << c.defs;
    EXPECT_EQ(c.calls, site_calls(*scene).size()) << c.defs;
    EXPECT_EQ((Records{kEntriesRemoved, kMailRemoved, kHomeRemoved}), r.audit)
        << c.defs;
  }
}

TEST_F(SiteCommand, NotRunWithAPrefix) {
  std::unique_ptr<Scene> scene = make_scene("TARNIX_CMD /usr/sbin/e2e-site\n");
  const TempTree& tree = scene->tree();
  // The prefixed run reads the same login.defs; its home is ROOT/ROOT/...,
  // which does not exist.
  Result r = scene->run_prefixed({"ann"});
  EXPECT_EQ(0, r.status) << r.describe();
  EXPECT_EQ("", r.err);
  EXPECT_EQ(kPasswdAfter, tree.read("etc/passwd").value_or(""));
  EXPECT_TRUE(site_calls(*scene).empty());
}

}  // namespace
