// End-to-end runs of the built command that delete an account: the whole
// deletion on a prefix tree, the optional files, lock, open and write-back
// failures, the group passes, the change of root, the root and prefix
// pre-passes, and the busy check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::AccountFiles;
using harness::AuditRecord;
using harness::HelperProcess;
using harness::Invocation;
using harness::kAnnUid;
using harness::kDelGroup;
using harness::kDelUser;
using harness::kIdNone;
using harness::Namespace;
using harness::Result;
using harness::SyslogCapture;
using harness::TempTree;

using Files = std::map<std::string, std::string>;

// The busy check sees the host's processes: another test run's processes of
// ann would make her busy here.
[[maybe_unused]] const bool host_lock_registered =
    harness::register_host_lock("fixture-user-processes");
[[maybe_unused]] const bool namespaces_required =
    harness::register_root_runs_need_mount_namespaces();

const char kPasswdAfter[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "bob:x:41001:41001:Bob:/home/bob:/bin/sh\n";
const char kShadowAfter[] =
    "root:*:19000:0:99999:7:::\n"
    "bob:$6$b$bobhash:19000:0:99999:7:::\n";
const char kGroupAfter[] =
    "root:x:0:\n"
    "bob:x:41001:\n"
    "users:x:100:bob\n"
    "wheel:x:10:root\n"
    "audio:x:29:\n";
const char kGshadowAfter[] =
    "root:*::\n"
    "bob:!::\n"
    "users:!::bob\n"
    "wheel:!::root\n"
    "audio:!::\n";
const char kSubuidAfter[] = "bob:165536:65536\n";
const char kSubgidAfter[] = "bob:165536:65536\n";

// The files of etc/ after ann was deleted from the standard accounts:
// every file rewritten, its backup holding the old content.
Files standard_after() {
  AccountFiles before = harness::standard_accounts();
  return {{"passwd", kPasswdAfter},
          {"passwd-", *before.passwd},
          {"shadow", kShadowAfter},
          {"shadow-", *before.shadow},
          {"group", kGroupAfter},
          {"group-", *before.group},
          {"gshadow", kGshadowAfter},
          {"gshadow-", *before.gshadow},
          {"subuid", kSubuidAfter},
          {"subuid-", *before.subuid},
          {"subgid", kSubgidAfter},
          {"subgid-", *before.subgid},
          {"login.defs", *before.login_defs}};
}

AuditRecord user_record(const char* op, int result = 1) {
  return {kDelUser, op, "ann", kAnnUid, result};
}

// The records of the edits of a whole deletion of ann, in order.
std::vector<AuditRecord> standard_edit_records(bool with_gshadow = true) {
  std::vector<AuditRecord> records = {
      user_record("deleting user entries"),
      user_record("deleting user from group"),
      user_record("deleting user from group"),
      user_record("deleting user from group"),
      {kDelGroup, "deleting group", "ann", kIdNone, 1}};
  if (with_gshadow) {
    records.push_back({kDelGroup, "deleting shadow group", "ann", kIdNone, 1});
    for (int i = 0; i < 3; ++i) {
      records.push_back(user_record("deleting user from shadow group"));
    }
  }
  return records;
}

std::vector<std::string> standard_log_texts(bool with_gshadow = true) {
  std::vector<std::string> texts = {
      "delete user 'ann'\n", "delete 'ann' from group 'users'\n",
      "delete 'ann' from group 'wheel'\n", "delete 'ann' from group 'audio'\n",
      "removed group 'ann' owned by 'ann'\n"};
  if (with_gshadow) {
    texts.push_back("removed shadow group 'ann' owned by 'ann'\n");
    texts.push_back("delete 'ann' from shadow group 'users'\n");
    texts.push_back("delete 'ann' from shadow group 'wheel'\n");
    texts.push_back("delete 'ann' from shadow group 'audio'\n");
  }
  return texts;
}

// The harness's scene, as root: the system-log capture needs a private
// mount namespace for each run.
class Deletion : public testing::Test, public harness::Scene {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("mount namespace for the system-log capture");
  }

  // The path of an account file in the command's messages.
  std::string etc(const std::string& name) const {
    return prefixed("/etc/" + name);
  }
};

TEST_F(Deletion, WholeAccountFromAllSixFiles) {
  tree().write_accounts(harness::standard_accounts());
  Invocation inv;
  inv.args = {"-P", tree().root(), "ann"};
  Namespace ns;
  ns.dev_log = log().path();
  harness::Pending pending = harness::start(inv, &ns);
  pid_t pid = pending.pid;
  Result r = harness::finish(pending);
  EXPECT_EQ(0, r.status) << r.describe();
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(standard_after(), tree().snapshot());
  EXPECT_TRUE(tree().leftovers().empty())
      << testing::PrintToString(tree().leftovers());
  EXPECT_EQ(standard_edit_records(), r.audit);
  EXPECT_EQ(standard_log_texts(), log_texts(LOG_INFO));
  EXPECT_EQ(standard_log_texts().size(), log().lines().size());
  for (const harness::SyslogLine& line : log().lines()) {
    EXPECT_EQ(pid, line.pid) << line.raw;
  }
  // The files keep their permission bits; no system lock in a prefix tree.
  EXPECT_EQ(0644u, tree().stat("etc/passwd").st_mode & 07777);
  EXPECT_EQ(0640u, tree().stat("etc/shadow").st_mode & 07777);
  EXPECT_EQ(0640u, tree().stat("etc/gshadow").st_mode & 07777);
  EXPECT_FALSE(tree().exists("etc/.pwd.lock"));
}

// Group names and values of login.defs come from the tree: standard error
// shows their control characters as "\ooo", while the login typed keeps
// its own.
TEST_F(Deletion, ControlCharactersOfTheTreeReachStandardErrorEscaped) {
  struct Case {
    const char* what;
    std::string login;  // the operand, typed as it stands
    std::string passwd;
    std::string group;
    std::string login_defs;
    int status;
    std::string err;  // "@" stands for the prefix
  };
  const std::string root_line = "root:x:0:0:root:/root:/bin/sh\n";
  const Case cases[] = {
      {"the private group of a login with escapes, no primary group",
       "a\033[2Jn", root_line + "a\033[2Jn:x:41000:41000::/home/a:/bin/sh\n",
       "root:x:0:\na\033[2Jn:x:500:\n", "USERGROUPS_ENAB yes\n", 0,
       "tarnix: group a\\033[2Jn not removed because it is not the primary "
       "group of user a\033[2Jn.\n"},
      {"a group named twice, with escapes", "ann",
       root_line + "ann:x:41000:41000::/home/ann:/bin/sh\n",
       "root:x:0:\nst\033[2Jff:x:50:ann\nst\033[2Jff:x:51:ann\n", "", 10,
       "Multiple entries named 'st\\033[2Jff' in @/etc/group. Please fix this "
       "with lantor or mirvel.\ntarnix: failed to prepare the new @/etc/group "
       "entry 'st\\033[2Jff'\n"},
      // Read at each of the two group files' write-back, and printed
      // without a newline.
      {"a value of login.defs with escapes", "ann",
       root_line + "ann:x:41000:41000::/home/ann:/bin/sh\n",
       "root:x:0:\nusers:x:100:ann,bob\n", "MAX_MEMBERS_PER_GROUP 1\033[2J\n",
       0,
       "configuration error - cannot parse MAX_MEMBERS_PER_GROUP value: "
       "'1\\033[2J'configuration error - cannot parse MAX_MEMBERS_PER_GROUP "
       "value: '1\\033[2J'"},
  };
  for (const Case& c : cases) {
    harness::Scene scene;
    scene.tree().write_accounts(
        {.passwd = c.passwd, .group = c.group, .login_defs = c.login_defs});
    Result r = scene.run_prefixed({c.login});
    std::string err = c.err;
    for (size_t at; (at = err.find('@')) != std::string::npos;) {
      err.replace(at, 1, scene.tree().root() + "/");
    }
    EXPECT_EQ(c.status, r.status) << c.what << r.describe();
    EXPECT_EQ(err, r.err) << c.what;
  }
}

TEST_F(Deletion, WithoutTheOptionalFilesNoneIsCreated) {
  AccountFiles files = harness::standard_accounts();
  files.shadow.reset();
  files.gshadow.reset();
  files.subuid.reset();
  files.subgid.reset();
  tree().write_accounts(files);
  Result r = run_prefixed({"ann"});
  EXPECT_EQ(0, r.status) << r.describe();
  EXPECT_EQ("", r.err);
  EXPECT_EQ((Files{{"passwd", kPasswdAfter},
                   {"passwd-", *files.passwd},
                   {"group", kGroupAfter},
                   {"group-", *files.group},
                   {"login.defs", *files.login_defs}}),
            tree().snapshot());
  EXPECT_TRUE(tree().leftovers().empty());
  EXPECT_EQ(standard_edit_records(false), r.audit);
  EXPECT_EQ(standard_log_texts(false), log_texts(LOG_INFO));
}

TEST_F(Deletion, ForcedShadowWithoutShadowFilesCreatesNone) {
  AccountFiles files = harness::standard_accounts();
  files.shadow = files.gshadow = std::nullopt;
  files.login_defs = "USERGROUPS_ENAB yes\nFORCE_SHADOW yes\n";
  tree().write_accounts(files);
  Result r = run_prefixed({"ann"});
  EXPECT_EQ(0, r.status) << r.describe();
  EXPECT_EQ("", r.err);
  Files expected = standard_after();
  for (const char* name : {"shadow", "shadow-", "gshadow", "gshadow-"}) {
    expected.erase(name);
  }
  expected["login.defs"] = *files.login_defs;
  EXPECT_EQ(expected, tree().snapshot());
  EXPECT_TRUE(tree().leftovers().empty());
  EXPECT_EQ(standard_edit_records(false), r.audit);
}

TEST_F(Deletion, DuplicatePasswdEntryChangesNothing) {
  AccountFiles files = harness::standard_accounts();
  *files.passwd += "ann:x:41000:41000:Ann again:/home/ann:/bin/sh\n";
  tree().write_accounts(files);
  Files before = tree().snapshot();
  Result r = run_prefixed({"ann"});
  EXPECT_EQ(1, r.status) << r.describe();
  EXPECT_EQ("Multiple entries named 'ann' in " + etc("passwd") +
                ". Please fix this with lantor or mirvel.\n"
                "tarnix: cannot remove entry 'ann' from " +
                etc("passwd") + "\n",
            r.err);
  EXPECT_EQ(before, tree().snapshot());
  EXPECT_TRUE(tree().leftovers().empty());
  EXPECT_EQ(r.audit,
            (std::vector<AuditRecord>{user_record("deleting user", 0)}));
  EXPECT_TRUE(log_texts(LOG_INFO).empty());
}

// A duplicate name makes an edit fail after the engine's message. A failed
// removal leaves through the failure exit, which releases every lock; a
// failed update of a group or gshadow entry ends the run at once, leaving
// its lock files to the next run, which takes them over.
TEST_F(Deletion, EditFailuresOnDuplicateNames) {
  struct Case {
    const char* what = "";
    const char* file = "";     // the file that gets the duplicate line
    const char* line = "";     // appended to it
    const char* name = "";     // the duplicated name
    const char* message = "";  // the command's own line, %s for the path
    int status = 0;
    bool at_once = false;     // an exit without the failure exit
    size_t edit_records = 0;  // how many of the standard edit records precede
    size_t log_lines = 0;     // how many of the standard log lines precede
  };
  const Case cases[] = {
      {.what = "shadow entry",
       .file = "shadow",
       .line = "ann:$6$c$other:19000:0:99999:7:::\n",
       .name = "ann",
       .message = "tarnix: cannot remove entry 'ann' from %s\n",
       .status = 1,
       .edit_records = 0,
       .log_lines = 0},
      {.what = "group with the user",
       .file = "group",
       .line = "users:x:100:ann\n",
       .name = "users",
       .message = "tarnix: failed to prepare the new %s entry 'users'\n",
       .status = 10,
       .at_once = true,
       .edit_records = 1,
       .log_lines = 1},
      {.what = "private group",
       .file = "group",
       .line = "ann:x:41000:\n",
       .name = "ann",
       .message = "tarnix: cannot remove entry 'ann' from %s\n",
       .status = 10,
       .edit_records = 4,
       .log_lines = 4},
      {.what = "private shadow group",
       .file = "gshadow",
       .line = "ann:!::\n",
       .name = "ann",
       .message = "tarnix: cannot remove entry 'ann' from %s\n",
       .status = 10,
       .edit_records = 5,
       .log_lines = 5},
      {.what = "shadow group with the user",
       .file = "gshadow",
       .line = "users:!::ann\n",
       .name = "users",
       .message = "tarnix: failed to prepare the new %s entry 'users'\n",
       .status = 10,
       .at_once = true,
       .edit_records = 6,
       .log_lines = 6},
  };
  const std::vector<AuditRecord> edits = standard_edit_records();
  const std::vector<std::string> texts = standard_log_texts();
  for (const Case& c : cases) {
    harness::Scene scene;
    const TempTree& tree = scene.tree();
    AccountFiles files = harness::standard_accounts();
    std::optional<std::string>* target =
        std::string(c.file) == "shadow"  ? &files.shadow
        : std::string(c.file) == "group" ? &files.group
                                         : &files.gshadow;
    **target += c.line;
    tree.write_accounts(files);
    Files before = tree.snapshot();
    Result r = scene.run_prefixed({"ann"});

    const std::string path = tree.root() + "//etc/" + c.file;
    std::string own(c.message);
    own.replace(own.find("%s"), 2, path);
    EXPECT_EQ(c.status, r.status) << c.what << r.describe();
    EXPECT_EQ(std::string("Multiple entries named '") + c.name + "' in " +
                  path + ". Please fix this with lantor or mirvel.\n" + own,
              r.err)
        << c.what;
    std::vector<AuditRecord> records(edits.begin(),
                                     edits.begin() + c.edit_records);
    if (!c.at_once) records.push_back(user_record("deleting user", 0));
    EXPECT_EQ(records, r.audit) << c.what;
    const std::vector<std::string> info = scene.log_texts(LOG_INFO);
    EXPECT_EQ(
        std::vector<std::string>(texts.begin(), texts.begin() + c.log_lines),
        info)
        << c.what;

    // Nothing was written back; only the lock files may differ.
    Files after = tree.snapshot();
    std::vector<std::string> left = tree.leftovers();
    for (const std::string& name : left) after.erase(name);
    EXPECT_EQ(before, after) << c.what;
    if (!c.at_once) {
      EXPECT_TRUE(left.empty()) << c.what << testing::PrintToString(left);
      continue;
    }
    EXPECT_EQ(left, (std::vector<std::string>{"group.lock", "gshadow.lock",
                                              "passwd.lock", "shadow.lock",
                                              "subgid.lock", "subuid.lock"}))
        << c.what;
    // The locks name a process that has ended: the next run takes them.
    tree.write_accounts(harness::standard_accounts());
    r = scene.run_prefixed({"ann"});
    EXPECT_EQ(0, r.status) << c.what << r.describe();
    EXPECT_EQ("", r.err) << c.what;
    EXPECT_EQ(kPasswdAfter, tree.read("etc/passwd").value_or("")) << c.what;
    EXPECT_TRUE(tree.leftovers().empty())
        << c.what << testing::PrintToString(tree.leftovers());
  }
}

// No range written under the name survives, whatever its start and count:
// up to the top of the 32-bit and of the 64-bit id space, a range that
// wraps past the largest id, and an empty one.
TEST_F(Deletion, EveryNamedRangeGoesUpToTheTopId) {
  AccountFiles files = harness::standard_accounts();
  const std::string top =
      "ann:4294967295:1\n"
      "bob:4294967294:2\n"
      "ann:4294967290:10\n"
      "ann:18446744073709551615:10\n"
      "ann:18446744073709551615:1\n"
      "ann:18446744073709551610:0xffffffffffffffff\n"
      "ann:18446744073709551615:0\n"
      "ann:7:0\n"
      "41001:4294967295:1\n";
  files.subuid = top;
  files.subgid = top;
  tree().write_accounts(files);
  Result r = run_prefixed({"ann"});
  EXPECT_EQ(0, r.status) << r.describe();
  EXPECT_EQ("", r.err);
  const std::string kept = "bob:4294967294:2\n41001:4294967295:1\n";
  EXPECT_EQ(kept, tree().read("etc/subuid").value_or(""));
  EXPECT_EQ(kept, tree().read("etc/subgid").value_or(""));
  EXPECT_TRUE(tree().leftovers().empty());
}

// The id-mapping helpers take a range written under the user id as the
// user's, so those ranges go with the account, lest the next account
// given the id inherit them; only the id in decimal as they compare it,
// not another spelling of it. While another account of passwd has the
// same id they are its ranges as much, and stay. The same with and
// without a prefix.
TEST_F(Deletion, RangesUnderTheUserIdGoUnlessAnotherAccountHasIt) {
  const std::string ranges =
      "41000:100:10\n"
      "ann:200:10\n"
      "41001:300:10\n"
      "041000:400:10\n"
      "41000:500:10\n";
  const std::string others = "41001:300:10\n041000:400:10\n";
  struct Case {
    bool shared;  // ann2 has ann's id
    bool prefixed;
    std::string after;
  };
  const Case cases[] = {
      {false, true, others},
      {false, false, others},
      {true, true, "41000:100:10\n" + others + "41000:500:10\n"},
      {true, false, "41000:100:10\n" + others + "41000:500:10\n"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.shared ? "shared id" : "own id") +
                             (c.prefixed ? ", prefixed" : ", as the system");
    harness::Scene scene;
    const TempTree& tree = scene.tree();
    AccountFiles files = harness::standard_accounts();
    const std::string ann2 = "ann2:x:41000:41001::/home/ann2:/bin/sh\n";
    if (c.shared) *files.passwd += ann2;
    files.subuid = ranges;
    files.subgid = ranges;
    tree.write_accounts(files);
    Result r =
        c.prefixed ? scene.run_prefixed({"ann"}) : scene.run_as_system({"ann"});
    EXPECT_EQ(0, r.status) << what << r.describe();
    EXPECT_EQ("", r.err) << what;
    EXPECT_EQ(c.after, tree.read("etc/subuid").value_or("")) << what;
    EXPECT_EQ(c.after, tree.read("etc/subgid").value_or("")) << what;
    EXPECT_EQ(std::string(kPasswdAfter) + (c.shared ? ann2 : ""),
              tree.read("etc/passwd").value_or(""))
        << what;
  }
}

// The account files named by the calls of a traced run, in call order:
// the targets of renames that put a file in place, and the lock files
// removed, in the directory `etc` as the kernel names it. The trace is
// written with -y: each call names its file relative to a directory
// descriptor, shown with its path. Each name is the file's base name
// without ".lock".
struct TracedOrder {
  std::vector<std::string> put_in_place, unlocked;
};
TracedOrder traced_order(const std::string& trace, const std::string& etc) {
  TracedOrder order;
  const std::regex relative("<([^<>]*)>, \"([^\"]*)\"");
  for (const std::string& line : harness::lines_of(trace)) {
    if (line.find(" = 0") == std::string::npos) continue;
    // The last name of the call: the target of a rename.
    std::string directory, name;
    for (std::sregex_iterator it(line.begin(), line.end(), relative), stop;
         it != stop; ++it) {
      directory = (*it)[1].str();
      name = (*it)[2].str();
    }
    if (directory != etc) continue;
    if (line.find("rename") != std::string::npos) {
      // A backup is renamed onto "FILE-" in the prepare.
      if (!name.ends_with("-")) order.put_in_place.push_back(name);
    } else if (line.find("unlink") != std::string::npos &&
               name.ends_with(".lock")) {
      order.unlocked.push_back(name.substr(0, name.size() - 5));
    }
  }
  return order;
}

// The new files are put in place with passwd last, and the locks released
// in locking order after the last rename; the failure exit releases group
// before shadow. Seen from outside through a system-call trace.
TEST_F(Deletion, CommitAndReleaseOrders) {
  SKIP_UNLESS_STRACE();
  struct Case {
    bool open_fails;  // subgid cannot be opened: the failure exit runs
    int status;
    std::vector<std::string> put_in_place, unlocked;
  };
  const std::vector<std::string> locking(std::begin(harness::kAccountFiles),
                                         std::end(harness::kAccountFiles));
  const std::vector<std::string> renaming = {"shadow", "gshadow", "group",
                                             "subuid", "subgid",  "passwd"};
  const Case cases[] = {
      {false, 0, renaming, locking},
      {true,
       18,
       {},
       {"passwd", "group", "shadow", "gshadow", "subuid", "subgid"}},
  };
  for (const Case& c : cases) {
    TempTree tree;
    tree.write_accounts(harness::standard_accounts());
    if (c.open_fails &&
        !harness::set_immutable(tree.path("etc/subgid"), true)) {
      GTEST_SKIP() << "the temporary file system has no immutable attribute";
    }
    const std::string trace_path = tree.path("trace");
    Result r = harness::run(harness::under_strace(
        {"-f", "-qq", "-y", "-o", trace_path, "-e",
         "trace=rename,renameat,renameat2,unlink,unlinkat"},
        {"-P", tree.root(), "ann"}));
    if (c.open_fails) harness::set_immutable(tree.path("etc/subgid"), false);
    std::string trace = tree.read("trace").value_or("");
    EXPECT_EQ(c.status, r.status) << r.describe();
    TracedOrder order = traced_order(trace, tree.root() + "/etc");
    EXPECT_EQ(c.put_in_place, order.put_in_place) << trace;
    EXPECT_EQ(c.unlocked, order.unlocked) << trace;
  }
}

// Every new file is prepared before the first is put in place: a failure
// of /etc/group's leaves every file as it was, with the backups made so
// far and no new file.
TEST_F(Deletion, GroupWriteBackFailureChangesNoFile) {
  AccountFiles files = harness::standard_accounts();
  tree().write_accounts(files);
  tree().mkdir("etc/group-");  // the backup of /etc/group cannot be made
  Result r = run_prefixed({"ann"});
  EXPECT_EQ(10, r.status) << r.describe();
  EXPECT_EQ("tarnix: " + etc("group-") +
                " is not a regular file\n"
                "tarnix: failure while writing changes to " +
                etc("group") + "\ntarnix: " + etc("group") +
                "-: Is a directory\n",
            r.err);
  EXPECT_EQ((Files{{"passwd", *files.passwd},
                   {"passwd-", *files.passwd},
                   {"shadow", *files.shadow},
                   {"shadow-", *files.shadow},
                   {"group", *files.group},
                   {"gshadow", *files.gshadow},
                   {"subuid", *files.subuid},
                   {"subgid", *files.subgid},
                   {"login.defs", *files.login_defs}}),
            tree().snapshot());
  EXPECT_TRUE(tree().leftovers().empty())
      << testing::PrintToString(tree().leftovers());
  std::vector<AuditRecord> records = standard_edit_records();
  records.push_back(user_record("deleting user", 0));
  EXPECT_EQ(records, r.audit);
  EXPECT_EQ(standard_log_texts(), log_texts(LOG_INFO));
  EXPECT_EQ(log_texts(LOG_ERR),
            (std::vector<std::string>{"failure while writing changes to " +
                                      etc("group")}));
}

// Each file's open failure, made by the immutable attribute: the file can
// be read, its lock taken, but it cannot be opened for writing.
// A write-back that fails ends the run with its file's status, and every
// file stays as it was: only the backups of the files before it in the
// locking order are made, and no lock or new file is left.
TEST_F(Deletion, WriteBackFailureOfEachFile) {
  struct Case {
    const char* file;
    int status;
  };
  const Case cases[] = {{"passwd", 1},
                        {"shadow", 1},
                        {"gshadow", 10},
                        {"subuid", 16},
                        {"subgid", 18}};
  const auto& locking_order = harness::kAccountFiles;
  const AccountFiles files = harness::standard_accounts();
  const Files before = {
      {"passwd", *files.passwd},        {"shadow", *files.shadow},
      {"group", *files.group},          {"gshadow", *files.gshadow},
      {"subuid", *files.subuid},        {"subgid", *files.subgid},
      {"login.defs", *files.login_defs}};
  for (const Case& c : cases) {
    harness::Scene scene;
    const TempTree& tree = scene.tree();
    tree.write_accounts(files);
    // The backup of the file cannot be made.
    tree.mkdir(std::string("etc/") + c.file + "-");
    Files expected = before;
    for (const char* name : locking_order) {
      if (strcmp(name, c.file) == 0) break;
      expected[std::string(name) + "-"] = before.at(name);
    }
    Result r = scene.run_prefixed({"ann"});
    const std::string path = scene.prefixed("/etc/") + c.file;
    EXPECT_EQ(c.status, r.status) << c.file << r.describe();
    EXPECT_EQ("tarnix: " + path +
                  "- is not a regular file\n"
                  "tarnix: failure while writing changes to " +
                  path + "\ntarnix: " + path + "-: Is a directory\n",
              r.err)
        << c.file;
    EXPECT_EQ(expected, tree.snapshot()) << c.file;
    EXPECT_TRUE(tree.leftovers().empty())
        << c.file << testing::PrintToString(tree.leftovers());
    std::vector<AuditRecord> records = standard_edit_records();
    records.push_back(user_record("deleting user", 0));
    EXPECT_EQ(records, r.audit) << c.file;
    EXPECT_EQ(
        scene.log_texts(LOG_ERR),
        (std::vector<std::string>{"failure while writing changes to " + path}))
        << c.file;
  }
}

// A commit cut short (a crash, a failed rename) leaves the first files of
// the rename order new and the rest old, passwd last. The account is then
// still in passwd, and a rerun finishes the deletion as if nothing had
// happened: what the new files no longer hold (the shadow line, the
// private group and its gshadow line, the memberships, the ranges) is
// taken as done.
TEST_F(Deletion, RerunAfterEachPartialCommitFinishesTheDeletion) {
  const char* const rename_order[] = {"shadow", "gshadow", "group",
                                      "subuid", "subgid",  "passwd"};
  const AccountFiles files = harness::standard_accounts();
  const Files after = standard_after();
  for (size_t renamed = 0; renamed < std::size(rename_order); ++renamed) {
    harness::Scene scene;
    const TempTree& tree = scene.tree();
    tree.write_accounts(files);
    for (size_t i = 0; i < renamed; ++i) {
      const std::string name = std::string("etc/") + rename_order[i];
      const mode_t mode = tree.stat(name).st_mode & 07777;
      tree.write(name, after.at(rename_order[i]), mode);
      tree.write(name + "-", after.at(std::string(rename_order[i]) + "-"),
                 mode);
    }
    Result r = scene.run_prefixed({"ann"});
    EXPECT_EQ(0, r.status) << renamed << " renamed\n" << r.describe();
    EXPECT_EQ("", r.err) << renamed << " renamed";
    EXPECT_EQ(after, tree.snapshot()) << renamed << " renamed";
    EXPECT_TRUE(tree.leftovers().empty())
        << renamed << " renamed " << testing::PrintToString(tree.leftovers());
  }
}

// A backup with a second hard link (a snapshot of /etc made with cp -al)
// is replaced, never written through: the deletion goes on and the
// snapshot keeps its content.
TEST_F(Deletion, HardLinkedBackupsAreReplacedAndTheirOtherLinksKept) {
  const AccountFiles files = harness::standard_accounts();
  tree().write_accounts(files);
  tree().mkdir("snapshot");
  for (const char* name : harness::kAccountFiles) {
    const std::string kept = std::string("kept ") + name + "-\n";
    ASSERT_TRUE(tree().write(std::string("snapshot/") + name + "-", kept));
    ASSERT_EQ(0,
              link(tree().path(std::string("snapshot/") + name + "-").c_str(),
                   tree().path(std::string("etc/") + name + "-").c_str()));
  }
  Result r = run_prefixed({"ann"});
  EXPECT_EQ(0, r.status) << r.describe();
  EXPECT_EQ("", r.err);
  EXPECT_EQ(standard_after(), tree().snapshot());
  EXPECT_TRUE(tree().leftovers().empty())
      << testing::PrintToString(tree().leftovers());
  for (const char* name : harness::kAccountFiles) {
    const std::string rel = std::string("snapshot/") + name + "-";
    EXPECT_EQ(std::string("kept ") + name + "-\n", tree().read(rel)) << name;
    EXPECT_EQ(1u, tree().stat(rel).st_nlink) << name;
  }
}

// The index (from 1) of the sync of the directory `etc` that follows the
// rename of `file`'s new file, among the fsync calls of a trace written
// with -y; 0 when there is none.
int directory_sync_after_rename(const std::string& trace,
                                const std::string& etc,
                                const std::string& file) {
  const std::string rename = "<" + etc + ">, \"" + file + "\") = 0";
  const std::string sync = "fsync(";
  const std::string directory = "<" + etc + ">)";
  int syncs = 0;
  bool renamed = false;
  for (const std::string& line : harness::lines_of(trace)) {
    if (line.starts_with("renameat") && line.ends_with(rename)) renamed = true;
    if (!line.starts_with(sync)) continue;
    ++syncs;
    if (renamed && line.find(directory) != std::string::npos) return syncs;
  }
  return 0;
}

// A sync of the directory that fails after a rename is reported with the
// directory and the reason, and ends the run with the status of the file
// just renamed: that rename stays, and no later file is renamed, so that
// the order of the renames still holds should the sync have lost one.
TEST_F(Deletion, AFailedSyncAfterARenameStopsTheCommitWithThatFilesStatus) {
  SKIP_UNLESS_STRACE();
  struct Case {
    const char* file;
    int status;
    std::vector<std::string> new_files;  // the files renamed
  };
  const Case cases[] = {
      {"gshadow", 10, {"shadow", "gshadow"}},
      {"passwd",
       1,
       {"shadow", "gshadow", "group", "subuid", "subgid", "passwd"}},
  };
  const AccountFiles files = harness::standard_accounts();
  const Files after = standard_after();
  // Which fsync call is the directory's after each rename.
  TempTree clean;
  clean.write_accounts(files);
  ASSERT_EQ(0, harness::run(harness::under_strace(
                                {"-qq", "-y", "-o", clean.path("trace"), "-e",
                                 "trace=fsync,renameat"},
                                {"-P", clean.root(), "ann"}))
                   .status);
  const std::string trace = clean.read("trace").value_or("");
  for (const Case& c : cases) {
    const int sync =
        directory_sync_after_rename(trace, clean.root() + "/etc", c.file);
    ASSERT_GT(sync, 0) << c.file << "\n" << trace;
    TempTree tree;
    tree.write_accounts(files);
    Result r = harness::run(harness::under_strace(
        {"-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
         "inject=fsync:error=EIO:when=" + std::to_string(sync)},
        {"-P", tree.root(), "ann"}));
    const std::string path = tree.root() + "//etc/" + c.file;
    EXPECT_EQ(c.status, r.status) << c.file << r.describe();
    EXPECT_EQ("tarnix: failure while writing changes to " + path +
                  "\ntarnix: " + tree.root() + "//etc: Input/output error\n",
              r.err)
        << c.file;
    for (const char* name : harness::kAccountFiles) {
      const bool renamed = std::find(c.new_files.begin(), c.new_files.end(),
                                     name) != c.new_files.end();
      const AccountFiles& old = files;
      const std::map<std::string, std::string> before = {
          {"passwd", *old.passwd}, {"shadow", *old.shadow},
          {"group", *old.group},   {"gshadow", *old.gshadow},
          {"subuid", *old.subuid}, {"subgid", *old.subgid}};
      EXPECT_EQ(renamed ? after.at(name) : before.at(name),
                tree.read(std::string("etc/") + name))
          << c.file << ": " << name;
    }
    EXPECT_TRUE(tree.leftovers().empty())
        << c.file << testing::PrintToString(tree.leftovers());
  }
}

// The temporary lock file is synced before it becomes the lock: a sync
// that fails is the lock's failure, as a failed write is, and nothing is
// left or changed.
TEST_F(Deletion, AFailedSyncOfTheTemporaryLockFileFailsTheLock) {
  SKIP_UNLESS_STRACE();
  tree().write_accounts(harness::standard_accounts());
  const Files before = tree().snapshot();
  const Invocation traced =
      harness::under_strace({"-qq", "-o", "/dev/null", "-e", "trace=fsync",
                             "-e", "inject=fsync:error=EIO:when=1"},
                            {"ann"});
  Result r = run_as_system(traced.args, traced);
  EXPECT_EQ(1, r.status) << r.describe();
  EXPECT_TRUE(std::regex_match(
      r.err,
      std::regex("tarnix: /etc/passwd\\.[0-9]+: Input/output error\n"
                 "tarnix: cannot lock /etc/passwd; try again later\\.\n")))
      << r.err;
  Files now = tree().snapshot();
  now.erase(".pwd.lock");  // the system lock's file stays, as always
  EXPECT_EQ(before, now);
  EXPECT_TRUE(tree().leftovers().empty())
      << testing::PrintToString(tree().leftovers());
}

TEST_F(Deletion, OpenFailureOfEachFileReleasesEveryLock) {
  struct Case {
    const char* file;
    const char* op;
    int status;
  };
  const Case cases[] = {
      {"passwd", "opening password file", 1},
      {"shadow", "opening shadow password file", 1},
      {"group", "opening group file", 10},
      {"gshadow", "opening shadow group file", 10},
      {"subuid", "opening subordinate user file", 16},
      {"subgid", "opening subordinate group file", 18},
  };
  for (const Case& c : cases) {
    TempTree tree;
    tree.write_accounts(harness::standard_accounts());
    if (!harness::set_immutable(tree.path(std::string("etc/") + c.file),
                                true)) {
      GTEST_SKIP() << "the temporary file system has no immutable attribute";
    }
    Files before = tree.snapshot();
    Invocation inv;
    inv.args = {"-P", tree.root(), "ann"};
    Result r = harness::run(inv);
    harness::set_immutable(tree.path(std::string("etc/") + c.file), false);
    EXPECT_EQ(c.status, r.status) << c.file << r.describe();
    EXPECT_EQ("tarnix: cannot open " + tree.root() + "//etc/" + c.file + "\n",
              r.err)
        << c.file;
    EXPECT_EQ(before, tree.snapshot()) << c.file;
    EXPECT_TRUE(tree.leftovers().empty())
        << c.file << testing::PrintToString(tree.leftovers());
    EXPECT_EQ(r.audit,
              (std::vector<AuditRecord>{user_record(c.op, 0),
                                        user_record("deleting user", 0)}))
        << c.file;
  }
}

// A lock held by a running process. In a prefix tree the lock is tried 15
// times a second apart, so the cases run side by side (about 14 seconds).
TEST(DeletionLocks, LockHeldByARunningProcessOnEachFile) {
  struct Case {
    const char* file;
    const char* op;  // "" when the run succeeds
    int status;
    bool force_shadow_without_shadow;
  };
  const Case cases[] = {
      {"passwd", "locking password file", 1, false},
      {"shadow", "locking shadow password file", 1, false},
      {"group", "locking group file", 10, false},
      {"gshadow", "locking shadow group file", 10, false},
      {"subuid", "locking subordinate user file", 16, false},
      {"subgid", "locking subordinate group file", 18, false},
      // shadow takes part through FORCE_SHADOW alone
      {"shadow", "locking shadow password file", 1, true},
  };
  constexpr size_t kCount = sizeof cases / sizeof cases[0];
  SKIP_UNLESS_ROOT("the lock is retried");
  harness::SleepingProcess owner;
  std::vector<std::unique_ptr<TempTree>> trees;
  std::vector<Files> before;
  std::vector<harness::Pending> pending;
  for (const Case& c : cases) {
    trees.push_back(std::make_unique<TempTree>());
    TempTree& tree = *trees.back();
    AccountFiles files = harness::standard_accounts();
    if (c.force_shadow_without_shadow) {
      files.shadow = std::nullopt;
      files.login_defs = "USERGROUPS_ENAB yes\nFORCE_SHADOW yes\n";
    }
    tree.write_accounts(files);
    tree.write(std::string("etc/") + c.file + ".lock",
               harness::lock_content(owner.pid()), 0600);
    before.push_back(tree.snapshot());
    Invocation inv;
    inv.args = {"-P", tree.root(), "ann"};
    pending.push_back(harness::start(inv));
  }
  for (size_t i = 0; i < kCount; ++i) {
    const Case& c = cases[i];
    TempTree& tree = *trees[i];
    Result r = harness::finish(pending[i]);
    std::string path = tree.root() + "//etc/" + c.file;
    EXPECT_EQ(c.status, r.status) << c.file << r.describe();
    EXPECT_EQ("tarnix: lock " + path + ".lock already used by PID " +
                  std::to_string(owner.pid()) +
                  "\n"
                  "tarnix: cannot lock " +
                  path + "; try again later.\n",
              r.err)
        << c.file;
    // Unchanged, and only the other process's lock file is left.
    EXPECT_EQ(before[i], tree.snapshot()) << c.file;
    EXPECT_EQ(tree.leftovers(),
              (std::vector<std::string>{std::string(c.file) + ".lock"}))
        << c.file;
    EXPECT_EQ(r.audit,
              (std::vector<AuditRecord>{user_record(c.op, 0),
                                        user_record("deleting user", 0)}))
        << c.file;
  }
}

TEST_F(Deletion, LockOfAFileThatTakesNoPartIsIgnored) {
  AccountFiles files = harness::standard_accounts();
  files.shadow.reset();
  files.gshadow.reset();
  files.subuid.reset();
  files.subgid.reset();
  tree().write_accounts(files);
  harness::SleepingProcess owner;
  const char* absent[] = {"shadow", "gshadow", "subuid", "subgid"};
  for (const char* name : absent) {
    tree().write(std::string("etc/") + name + ".lock",
                 harness::lock_content(owner.pid()), 0600);
  }
  Result r = run_prefixed({"ann"});
  EXPECT_EQ(0, r.status) << r.describe();
  EXPECT_EQ("", r.err);
  for (const char* name : absent) {
    EXPECT_FALSE(tree().exists(std::string("etc/") + name)) << name;
    EXPECT_EQ(harness::lock_content(owner.pid()),
              tree().read(std::string("etc/") + name + ".lock").value_or(""))
        << name;
  }
}

// A lock file last changed before the system started was left by a run
// that a power cut ended; after the reboot its process id may be another
// live process's (here the test's own). It is taken over as a stale lock
// is, without a word.
TEST_F(Deletion, ALockFromBeforeTheBootIsTakenOverWhateverItHolds) {
  FILE* stat = fopen("/proc/stat", "r");
  ASSERT_NE(nullptr, stat);
  char line[4096];
  long long booted = 0;
  while (fgets(line, sizeof line, stat) != nullptr &&
         sscanf(line, "btime %lld", &booted) != 1) {
  }
  fclose(stat);
  ASSERT_GT(booted, 3600);
  tree().write_accounts(harness::standard_accounts());
  tree().write("etc/passwd.lock", harness::lock_content(getpid()), 0600);
  tree().write("etc/group.lock", "", 0600);
  for (const char* name : {"etc/passwd.lock", "etc/group.lock"}) {
    const struct timespec times[2] = {{booted - 3600, 0}, {booted - 3600, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, tree().path(name).c_str(), times, 0));
  }
  Result r = run_prefixed({"ann"});
  EXPECT_EQ(0, r.status) << r.describe();
  EXPECT_EQ("", r.err);
  EXPECT_EQ(standard_after(), tree().snapshot());
  EXPECT_TRUE(tree().leftovers().empty())
      << testing::PrintToString(tree().leftovers());
}

// Without a prefix the system lock is taken first and each lock file is
// tried once.
TEST_F(Deletion, LockHeldOnTheSystemGroupFile) {
  tree().write_accounts(harness::standard_accounts());
  harness::SleepingProcess owner;
  tree().write("etc/group.lock", harness::lock_content(owner.pid()), 0600);
  Files before = tree().snapshot();
  Result r = run_as_system({"ann"});
  EXPECT_EQ(10, r.status) << r.describe();
  EXPECT_EQ("tarnix: lock /etc/group.lock already used by PID " +
                std::to_string(owner.pid()) +
                "\ntarnix: cannot lock /etc/group; try again later.\n",
            r.err);
  Files after = tree().snapshot();
  after.erase(".pwd.lock");  // the system lock's file stays, as always
  EXPECT_EQ(before, after);
  EXPECT_EQ(tree().leftovers(), (std::vector<std::string>{"group.lock"}));
  EXPECT_EQ(r.audit,
            (std::vector<AuditRecord>{user_record("locking group file", 0),
                                      user_record("deleting user", 0)}));
}

// The system lock held by another process (a record lock on
// /etc/.pwd.lock, as the host's other account tools take it) refuses the
// first lock after the platform's wait: nothing is locked or changed and
// root gets no message of the engine's own.
TEST_F(Deletion, SystemLockHeldByAnotherProcess) {
  tree().write_accounts(harness::standard_accounts());
  tree().write("etc/.pwd.lock", "", 0600);
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t holder = fork();
  ASSERT_NE(-1, holder);
  if (holder == 0) {
    int fd = open(tree().path("etc/.pwd.lock").c_str(), O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(1, read(ready[0], &byte, 1)) << "the holder did not take the lock";
  close(ready[0]);
  Files before = tree().snapshot();
  Result r = run_as_system({"ann"});
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(1, r.status) << r.describe();
  EXPECT_EQ("tarnix: cannot lock /etc/passwd; try again later.\n", r.err);
  EXPECT_EQ(before, tree().snapshot());
  EXPECT_TRUE(tree().leftovers().empty());
  EXPECT_EQ(r.audit,
            (std::vector<AuditRecord>{user_record("locking password file", 0),
                                      user_record("deleting user", 0)}));
  EXPECT_TRUE(log_texts(LOG_ERR).empty());
}

TEST_F(Deletion, PrivateGroupRules) {
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/sh\n"
      "ann:x:41000:41000:Ann:/home/ann:/bin/sh\n";
  const std::string bob_primary =
      passwd + "bob:x:41001:41000:Bob:/home/bob:/bin/sh\n";
  struct Case {
    const char* what = "";
    std::string passwd{};
    std::string private_group{};  // the line of group "ann"
    std::string login_defs = "USERGROUPS_ENAB yes\n";
    std::vector<std::string> options{};
    bool removed = false;
    std::string notice{};
  };
  const Case cases[] = {
      {.what = "only member was the user",
       .passwd = passwd,
       .private_group = "ann:x:41000:ann\n",
       .removed = true},
      {.what = "another gid",
       .passwd = passwd,
       .private_group = "ann:x:42000:\n",
       .notice = "tarnix: group ann not removed because it is not the primary "
                 "group of user ann.\n"},
      {.what = "other members",
       .passwd = passwd,
       .private_group = "ann:x:41000:bob,ann\n",
       .notice =
           "tarnix: group ann not removed because it has other members.\n"},
      {.what = "primary group of bob",
       .passwd = bob_primary,
       .private_group = "ann:x:41000:\n",
       .notice =
           "tarnix: group ann is the primary group of another user and is not "
           "removed.\n"},
      // bob's line is longer than any read buffer of the list of accounts.
      {.what = "primary group of bob, on a long line",
       .passwd = passwd + "bob:x:41001:41000:" + std::string(70000, 'B') +
                 ":/home/bob:/bin/sh\n",
       .private_group = "ann:x:41000:\n",
       .notice =
           "tarnix: group ann is the primary group of another user and is not "
           "removed.\n"},
      {.what = "primary group of bob, forced",
       .passwd = bob_primary,
       .private_group = "ann:x:41000:\n",
       .options = {"-f"},
       .removed = true},
      {.what = "USERGROUPS_ENAB absent",
       .passwd = passwd,
       .private_group = "ann:x:41000:\n",
       .login_defs = ""},
      {.what = "USERGROUPS_ENAB no",
       .passwd = passwd,
       .private_group = "ann:x:41000:\n",
       .login_defs = "USERGROUPS_ENAB no\n"},
      // A comment longer than any read buffer is one line, to its end.
      {.what = "USERGROUPS_ENAB at the end of a long comment",
       .passwd = passwd,
       .private_group = "ann:x:41000:\n",
       .login_defs = "#" + std::string(2000, ' ') + "USERGROUPS_ENAB yes\n"},
  };
  for (const Case& c : cases) {
    TempTree tree;
    std::string group = "root:x:0:\n" + c.private_group + "users:x:100:ann\n";
    tree.write_accounts(
        {.passwd = c.passwd, .group = group, .login_defs = c.login_defs});
    Invocation inv;
    inv.args = {"-P", tree.root()};
    inv.args.insert(inv.args.end(), c.options.begin(), c.options.end());
    inv.args.push_back("ann");
    Result r = harness::run(inv);
    EXPECT_EQ(0, r.status) << c.what << r.describe();
    EXPECT_EQ(c.notice, r.err) << c.what;
    std::string kept_line = c.private_group;
    if (kept_line == "ann:x:41000:bob,ann\n") kept_line = "ann:x:41000:bob\n";
    if (kept_line == "ann:x:41000:ann\n") kept_line = "ann:x:41000:\n";
    std::string expected = "root:x:0:\n" +
                           (c.removed ? std::string() : kept_line) +
                           "users:x:100:\n";
    EXPECT_EQ(expected, tree.read("etc/group").value_or("")) << c.what;
    std::vector<AuditRecord> records = {user_record("deleting user entries")};
    if (c.private_group.find("ann\n") != std::string::npos) {
      records.push_back(user_record("deleting user from group"));
    }
    records.push_back(user_record("deleting user from group"));
    if (c.removed) {
      records.push_back({kDelGroup, "deleting group", "ann", kIdNone, 1});
    }
    EXPECT_EQ(records, r.audit) << c.what;
    EXPECT_TRUE(tree.leftovers().empty()) << c.what;
  }
}

TEST_F(Deletion, PrePassErrorsEndWithStatusThree) {
  tree().write_accounts(harness::standard_accounts());
  tree().write("plainfile", "");
  Files before = tree().snapshot();
  const std::string file = tree().path("plainfile");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-R", "relative/dir", "ann"},
       "tarnix: invalid chroot path 'relative/dir'\n"},
      {{"-R", "/nonexistent-e2e-root", "ann"},
       "tarnix: cannot access chroot directory /nonexistent-e2e-root: No such "
       "file or directory\n"},
      {{"--root", file, "ann"},
       "tarnix: cannot chdir to chroot directory " + file +
           ": Not a directory\n"},
      {{"-R", tree().root(), "--root", tree().root(), "ann"},
       "tarnix: multiple --root options\n"},
      {{"-R", "-R", "ann"}, "tarnix: multiple --root options\n"},
      {{"ann", "-R"}, "tarnix: option '-R' requires an argument\n"},
      {{"ann", "--root"}, "tarnix: option '--root' requires an argument\n"},
      {{"-P", tree().root(), "--prefix", tree().root(), "ann"},
       "tarnix: multiple --prefix options\n"},
      {{"-P", "-P", "ann"}, "tarnix: multiple --prefix options\n"},
      {{"ann", "--prefix"}, "tarnix: option '--prefix' requires an argument\n"},
  };
  for (const Case& c : cases) {
    std::string shown = testing::PrintToString(c.args);
    Result r = run_as_system(c.args);
    EXPECT_EQ(3, r.status) << shown << r.describe();
    EXPECT_EQ("", r.out) << shown;
    EXPECT_EQ(c.err, r.err) << shown;
    EXPECT_TRUE(r.audit.empty()) << shown;
  }
  EXPECT_EQ(before, tree().snapshot());
  EXPECT_TRUE(tree().leftovers().empty());
  EXPECT_FALSE(tree().exists("etc/.pwd.lock"));
}

// A root or prefix option written in a form the pre-passes do not act on
// must not leave the command working on the system's own files.
TEST_F(Deletion, AttachedAndAbbreviatedFormsAreRefused) {
  tree().write_accounts(harness::standard_accounts());
  TempTree other;
  other.write_accounts(harness::standard_accounts());
  Files before = tree().snapshot();
  Files other_before = other.snapshot();
  const std::string dir = other.root();
  const std::string root_hint =
      "' must be given as a separate argument: -R DIR or --root DIR\n";
  const std::string prefix_hint =
      "' must be given as a separate argument: -P DIR or --prefix DIR\n";
  struct Form {
    std::vector<std::string> args;
    std::string written;  // the argument the message names
    bool root;
  };
  const Form forms[] = {
      {{"--root=" + dir, "ann"}, "--root=" + dir, true},
      {{"-R" + dir, "ann"}, "-R" + dir, true},
      {{"--ro", dir, "ann"}, "--ro", true},
      {{"--roo=" + dir, "ann"}, "--roo=" + dir, true},
      {{"-fR" + dir, "ann"}, "-fR" + dir, true},
      {{"-fR", dir, "ann"}, "-fR", true},
      {{"ann", "-rfR", dir}, "-rfR", true},
      {{"--prefix=" + dir, "ann"}, "--prefix=" + dir, false},
      {{"-P" + dir, "ann"}, "-P" + dir, false},
      {{"--pre", dir, "ann"}, "--pre", false},
      {{"--p", dir, "ann"}, "--p", false},
      {{"--pre=" + dir, "ann"}, "--pre=" + dir, false},
      {{"-fP" + dir, "ann"}, "-fP" + dir, false},
      {{"-rfP", dir, "ann"}, "-rfP", false},
  };
  for (const Form& form : forms) {
    std::string shown = testing::PrintToString(form.args);
    Result r = run_as_system(form.args);
    EXPECT_EQ(3, r.status) << shown << r.describe();
    EXPECT_EQ("", r.out) << shown;
    EXPECT_EQ("tarnix: option '" + form.written +
                  (form.root ? root_hint : prefix_hint),
              r.err)
        << shown;
    EXPECT_TRUE(r.audit.empty()) << shown;
  }
  EXPECT_EQ(before, tree().snapshot());
  EXPECT_EQ(other_before, other.snapshot());
  EXPECT_TRUE(tree().leftovers().empty());
  EXPECT_FALSE(tree().exists("etc/.pwd.lock"));
}

// The long options as separate arguments, also after a cluster of flags,
// are acted on like the short ones.
TEST_F(Deletion, SeparateLongFormsAreActedOn) {
  const std::vector<std::vector<std::string>> forms = {
      {"--prefix", "TREE", "ann"},
      {"-rf", "--prefix", "TREE", "ann"},
      {"--root", "TREE", "ann"},
      {"ann", "-f", "--root", "TREE"},
  };
  for (std::vector<std::string> args : forms) {
    TempTree tree;
    AccountFiles files = harness::standard_accounts();
    files.login_defs = "USERGROUPS_ENAB yes\nMAIL_FILE .mail\n";
    tree.write_accounts(files);
    std::string shown = testing::PrintToString(args);
    std::replace(args.begin(), args.end(), std::string("TREE"), tree.root());
    Invocation inv;
    inv.args = args;
    inv.detect_leaks = false;  // no /proc inside a changed root
    Result r = harness::run(inv);
    EXPECT_EQ(0, r.status) << shown << r.describe();
    EXPECT_EQ(kPasswdAfter, tree.read("etc/passwd").value_or("")) << shown;
    EXPECT_TRUE(tree.leftovers().empty()) << shown;
  }
}

// The root directory in any spelling is no prefix: the system's own files
// are edited as without -P, under the system password lock.
TEST_F(Deletion, EmptyPrefixAndEverySpellingOfTheRootMeanTheSystemFiles) {
  for (const char* prefix : {"/", "", "//", "/.", "/./", "/../", "/.//../."}) {
    harness::Scene scene;
    const TempTree& tree = scene.tree();
    tree.write_accounts(harness::standard_accounts());
    Result r = scene.run_as_system({"-P", prefix, "ann"});
    EXPECT_EQ(0, r.status) << '"' << prefix << '"' << r.describe();
    EXPECT_EQ("", r.err);
    Files after = tree.snapshot();
    // The system lock was taken: the paths were not rebased.
    EXPECT_EQ(1u, after.erase(".pwd.lock")) << prefix;
    EXPECT_EQ(standard_after(), after) << prefix;
    EXPECT_TRUE(tree.leftovers().empty()) << prefix;
    EXPECT_EQ(standard_edit_records(), r.audit) << prefix;
  }
}

TEST_F(Deletion, BusyAccountIsRefusedUnlessForced) {
  struct Case {
    const char* what;
    uid_t ruid, euid, suid;
  };
  const Case cases[] = {
      {"real id", kAnnUid, 0, 0},
      {"effective id", 0, kAnnUid, 0},
      {"saved id", 0, 0, kAnnUid},
  };
  for (const Case& c : cases) {
    TempTree tree;
    tree.write_accounts(harness::standard_accounts());
    Files before = tree.snapshot();
    harness::SleepingProcess user(c.ruid, c.euid, c.suid, 41000);
    Namespace ns;
    ns.etc = tree.path("etc");
    Invocation inv;
    inv.args = {"ann"};
    Result r = harness::run(inv, &ns);
    std::string message = "tarnix: user ann is currently used by process " +
                          std::to_string(user.pid()) + "\n";
    EXPECT_EQ(8, r.status) << c.what << r.describe();
    EXPECT_EQ(message, r.err) << c.what;
    EXPECT_EQ(r.audit,
              (std::vector<AuditRecord>{
                  {kDelUser, "deleting user logged in", "ann", kIdNone, 0}}))
        << c.what;
    EXPECT_EQ(before, tree.snapshot()) << c.what;
    EXPECT_TRUE(tree.leftovers().empty()) << c.what;

    inv.args = {"-f", "ann"};
    r = harness::run(inv, &ns);
    EXPECT_EQ(0, r.status) << c.what << r.describe();
    EXPECT_EQ(message, r.err) << c.what;
    Files after = tree.snapshot();
    after.erase(".pwd.lock");
    EXPECT_EQ(standard_after(), after) << c.what;
    EXPECT_EQ(standard_edit_records(), r.audit) << c.what;
  }
}

// The raw call changes the ids of the calling thread only.
bool take_ids_of_this_thread(uid_t uid) {
  return syscall(SYS_setresuid, uid, uid, uid) == 0;
}

void* second_thread_as_ann(void* pipe_fds) {
  char byte = take_ids_of_this_thread(kAnnUid) ? 'y' : 'n';
  if (write(static_cast<int*>(pipe_fds)[1], &byte, 1) != 1) return nullptr;
  for (;;) pause();
}

// The other ways a process can be the user's, and one that is not: a
// thread, a child user namespace whose uid 0 is an id of the user's
// subordinate range, and a process of the user under another root.
TEST_F(Deletion, BusyCheckThreadsNamespacesAndOtherRoots) {
  constexpr uid_t kSubordinate = 4173050;
  TempTree other_root;
  struct Case {
    const char* what;
    std::function<bool(HelperProcess&)> setup;
    bool namespaced;  // the parent maps the child's uid 0 to kSubordinate
    bool busy;
  };
  const Case cases[] = {
      {"a thread other than the main one",
       [](HelperProcess&) {
         int fds[2];
         pthread_t thread;
         char byte = 0;
         return pipe(fds) == 0 &&
                pthread_create(&thread, nullptr, second_thread_as_ann, fds) ==
                    0 &&
                read(fds[0], &byte, 1) == 1 && byte == 'y' && getuid() == 0;
       },
       false, true},
      {"a child user namespace in the subordinate range",
       [](HelperProcess& self) {
         return unshare(CLONE_NEWUSER) == 0 && self.pause_for_parent() &&
                take_ids_of_this_thread(0);
       },
       true, true},
      {"the user under another root",
       [&](HelperProcess&) {
         return chroot(other_root.root().c_str()) == 0 && chdir("/") == 0 &&
                take_ids_of_this_thread(kAnnUid);
       },
       false, false},
  };
  for (const Case& c : cases) {
    TempTree tree;
    AccountFiles files = harness::standard_accounts();
    files.subuid = "bob:4173000:100\nann:4173040:20\n";
    tree.write_accounts(files);
    Files before = tree.snapshot();
    HelperProcess helper(c.setup);
    if (c.namespaced) {
      if (!helper.wait_for('p')) {
        GTEST_SKIP() << "user namespaces are not available here";
      }
      std::string map = "0 " + std::to_string(kSubordinate) + " 1\n";
      // A map is written in one call to a file that cannot be chowned.
      std::string map_path =
          "/proc/" + std::to_string(helper.pid()) + "/uid_map";
      int fd = open(map_path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_LE(0, fd) << map_path;
      EXPECT_EQ(static_cast<ssize_t>(map.size()),
                write(fd, map.data(), map.size()))
          << map_path;
      close(fd);
      helper.resume();
    }
    ASSERT_TRUE(helper.wait_for('r')) << c.what;
    Namespace ns;
    ns.etc = tree.path("etc");
    Result r = harness::run_args({"ann"}, &ns);
    if (!c.busy) {
      EXPECT_EQ(0, r.status) << c.what << r.describe();
      EXPECT_EQ("", r.err) << c.what;
      EXPECT_EQ(kPasswdAfter, tree.read("etc/passwd").value_or("")) << c.what;
      continue;
    }
    EXPECT_EQ(8, r.status) << c.what << r.describe();
    EXPECT_EQ("tarnix: user ann is currently used by process " +
                  std::to_string(helper.pid()) + "\n",
              r.err)
        << c.what;
    EXPECT_EQ(r.audit,
              (std::vector<AuditRecord>{
                  {kDelUser, "deleting user logged in", "ann", kIdNone, 0}}))
        << c.what;
    EXPECT_EQ(before, tree.snapshot()) << c.what;
    EXPECT_TRUE(tree.leftovers().empty()) << c.what;
  }
}

// With a prefix the tree is not this host's, so its processes are not
// looked at: a running process of the user changes nothing.
TEST_F(Deletion, PrefixRunSkipsTheBusyCheck) {
  tree().write_accounts(harness::standard_accounts());
  harness::SleepingProcess user(kAnnUid, kAnnUid, kAnnUid, 41000);
  Result r = run_prefixed({"ann"});
  EXPECT_EQ(0, r.status) << r.describe();
  EXPECT_EQ("", r.err);
  EXPECT_EQ(standard_after(), tree().snapshot());
}

// Under a prefix every account file and the login definitions are
// resolved in the tree as the tree sees itself. An etc that would lead out
// of the tree on the host (to "/etc", here a test tree shown as /etc, to
// another tree by its absolute path, or through "..") leads to a place
// inside the tree, where nothing is: no login definitions, no passwd to
// look the user up in. The files outside stay as they were, and no lock
// of theirs is taken, the system password lock included.
TEST_F(Deletion, PrefixWhoseEtcLinksOutwardStaysInTheTree) {
  TempTree outside;
  outside.write_accounts(harness::standard_accounts());
  const Files before = outside.snapshot();
  for (const std::string& target :
       {std::string("/etc"), outside.path("etc"),
        "../" + outside.root().substr(outside.root().rfind('/') + 1) +
            "/etc"}) {
    TempTree tree;
    ASSERT_TRUE(tree.symlink(target, "etc")) << target;
    SyslogCapture log(tree.path("log.sock"));
    Invocation inv;
    inv.args = {"-P", tree.root(), "ann"};
    Namespace ns;
    ns.etc = outside.path("etc");
    ns.dev_log = log.path();
    Result r = harness::run(inv, &ns);
    EXPECT_EQ(1, r.status) << target << r.describe();
    // "/etc" leads to itself in the tree, for ever.
    const char* reason = target == "/etc" ? "Too many levels of symbolic links"
                                          : "No such file or directory";
    EXPECT_EQ(
        "tarnix: cannot read " + tree.root() + "//etc/passwd: " + reason + "\n",
        r.err)
        << target;
    EXPECT_EQ(std::vector<std::string>{}, log.texts()) << target;
    EXPECT_EQ(before, outside.snapshot()) << target;
    EXPECT_TRUE(outside.leftovers().empty()) << target;
  }
}

// A distribution image: account files and the login definitions behind
// absolute links into the image (etc/shadow -> /var/lib/secure/shadow,
// etc/login.defs -> /etc/static/login.defs with etc/static -> a store
// path), others behind relative ones. Each file is edited where its links
// lead, its backup beside it there; the links stay as they are, the locks
// are taken at the names and are gone afterwards. The same run gives the
// same result where the kernel has no openat2.
TEST_F(Deletion, ImageWithAbsoluteLinksIsEditedWhereTheLinksLead) {
  const AccountFiles files = harness::standard_accounts();
  const Files after = standard_after();
  struct Placed {
    const char* name;  // in etc/
    const char* link;  // its link; null: the file itself
    const char* file;  // where the file lies in the tree
  };
  const Placed placed[] = {
      {"passwd", "../usr/share/base/passwd", "usr/share/base/passwd"},
      {"shadow", "/var/lib/secure/shadow", "var/lib/secure/shadow"},
      {"group", nullptr, "etc/group"},
      {"gshadow", "/var/lib/secure/gshadow", "var/lib/secure/gshadow"},
      {"subuid", "/etc/static/subuid", "nix/store/x-etc/etc/subuid"},
      {"subgid", "static/subgid", "nix/store/x-etc/etc/subgid"},
      {"login.defs", "/etc/static/login.defs",
       "nix/store/x-etc/etc/login.defs"},
  };
  const std::map<std::string, std::optional<std::string>> content = {
      {"passwd", files.passwd},        {"shadow", files.shadow},
      {"group", files.group},          {"gshadow", files.gshadow},
      {"subuid", files.subuid},        {"subgid", files.subgid},
      {"login.defs", files.login_defs}};
  for (bool walk : {false, true}) {
    TempTree tree;
    ASSERT_TRUE(tree.mkdir("etc"));
    ASSERT_TRUE(tree.symlink("/nix/store/x-etc/etc", "etc/static"));
    for (const Placed& p : placed) {
      ASSERT_TRUE(tree.write(p.file, *content.at(p.name))) << p.name;
      if (p.link != nullptr) {
        ASSERT_TRUE(tree.symlink(p.link, std::string("etc/") + p.name));
      }
    }
    Invocation inv;
    if (walk) {
      inv.program = harness::build_paths().tools_dir + "/without_openat2";
      inv.args = {harness::build_paths().tarnix, "tarnix"};
    }
    inv.args.insert(inv.args.end(), {"-P", tree.root(), "ann"});
    SyslogCapture log(tree.path("log.sock"));
    Namespace ns;
    ns.dev_log = log.path();
    Result r = harness::run(inv, &ns);
    const std::string what = walk ? "by the walk" : "by openat2";
    EXPECT_EQ(0, r.status) << what << r.describe();
    EXPECT_EQ("", r.err) << what;
    EXPECT_EQ(standard_edit_records(), r.audit) << what;
    for (const Placed& p : placed) {
      const std::string name = p.name;
      const std::string file = p.file;
      EXPECT_EQ(after.at(name), tree.read(file).value_or("<none>"))
          << name << " " << what;
      if (name != "login.defs") {
        EXPECT_EQ(after.at(name + "-"),
                  tree.read(file + "-").value_or("<none>"))
            << name << " " << what;
      }
      if (p.link != nullptr) {
        char target[4096] = {};
        ASSERT_GT(readlink(tree.path("etc/" + name).c_str(), target,
                           sizeof target - 1),
                  0)
            << name << " " << what;
        EXPECT_STREQ(p.link, target) << "the link stays: " << name;
      }
    }
    for (const char* dir :
         {"etc", "usr/share/base", "var/lib/secure", "nix/store/x-etc/etc"}) {
      EXPECT_TRUE(tree.leftovers(dir).empty())
          << dir << " " << what << testing::PrintToString(tree.leftovers(dir));
    }
  }
}

// Without a prefix a link at an account file is followed as the system
// follows it, and the file is edited where it leads, the link kept.
TEST_F(Deletion, SystemAccountFileBehindALinkIsEditedWhereItLeads) {
  tree().write_accounts(harness::standard_accounts());
  ASSERT_EQ(0, rename(tree().path("etc/shadow").c_str(),
                      tree().path("etc/shadow.real").c_str()));
  ASSERT_TRUE(tree().symlink("/etc/shadow.real", "etc/shadow"));
  Result r = run_as_system({"ann"});
  EXPECT_EQ(0, r.status) << r.describe();
  EXPECT_EQ("", r.err);
  Files expected = standard_after();
  expected["shadow.real"] = expected["shadow"];
  expected["shadow.real-"] = expected["shadow-"];
  expected.erase("shadow");
  expected.erase("shadow-");
  Files after = tree().snapshot();
  after.erase(".pwd.lock");
  EXPECT_EQ(expected, after);
  char target[4096] = {};
  ASSERT_GT(
      readlink(tree().path("etc/shadow").c_str(), target, sizeof target - 1),
      0);
  EXPECT_STREQ("/etc/shadow.real", target);
  EXPECT_TRUE(tree().leftovers().empty())
      << testing::PrintToString(tree().leftovers());
}

// An optional account file whose name leads nowhere (a dangling link, a
// loop, a link through a file) is absent: it takes no part, and its link is
// left as it is, no lock, backup or new file made beside it.
TEST_F(Deletion, OptionalFileLeadingNowhereIsAbsentAndLeftAlone) {
  const char* const optional[] = {"shadow", "gshadow", "subuid", "subgid"};
  const char* const targets[] = {"nowhere", "/var/nowhere", "", "passwd/x"};
  const AccountFiles files = harness::standard_accounts();
  for (const char* name : optional) {
    for (const char* target : targets) {
      // An empty target stands for a link to itself.
      const std::string link = *target == '\0' ? name : target;
      const std::string what = std::string(name) + " -> " + link;
      harness::Scene scene;
      const TempTree& tree = scene.tree();
      tree.write_accounts(files);
      ASSERT_EQ(0, unlink(tree.path(std::string("etc/") + name).c_str()));
      ASSERT_TRUE(tree.symlink(link, std::string("etc/") + name)) << what;
      Result r = scene.run_prefixed({"ann"});
      EXPECT_EQ(0, r.status) << what << r.describe();
      EXPECT_EQ("", r.err) << what;
      Files expected = standard_after();
      expected.erase(name);
      expected.erase(std::string(name) + "-");
      Files got = tree.snapshot();
      EXPECT_EQ(expected, got) << what;
      char read[4096] = {};
      ASSERT_GT(readlink(tree.path(std::string("etc/") + name).c_str(), read,
                         sizeof read - 1),
                0)
          << what;
      EXPECT_EQ(link, read) << what;
      EXPECT_TRUE(tree.leftovers().empty())
          << what << testing::PrintToString(tree.leftovers());
    }
  }
}

// Only regular files are read or written. A fifo, or a device made with
// the numbers of /dev/null or of /dev/zero, at any name the run opens (an
// account file, the login definitions, a lock file, a new file)
// is not opened as a file: the run says what it found, fails as with a
// file that cannot be opened, with that file's status, and leaves every
// account file as it was and nothing of its own behind.
TEST_F(Deletion, NoRegularFileAtANameThatIsOpenedFailsTheRun) {
  struct Place {
    const char* name;  // in etc/
    int status;
    const char* then;  // the failure that follows, after "tarnix: "; %s: path
  };
  const Place places[] = {
      {"passwd", 1, "cannot read %s: Invalid argument\n"},
      {"shadow", 1, "cannot open %s\n"},
      {"group", 10, "cannot open %s\n"},
      {"gshadow", 10, "cannot open %s\n"},
      {"subuid", 16, "cannot open %s\n"},
      {"subgid", 18, "cannot open %s\n"},
      {"login.defs", 1, nullptr},
      {"passwd.lock", 1, "cannot lock %s; try again later.\n"},
      {"subgid.lock", 18, "cannot lock %s; try again later.\n"},
      {"gshadow+", 10, "failure while writing changes to %s\n"},
  };
  const AccountFiles files = harness::standard_accounts();
  for (const Place& place : places) {
    for (const harness::SpecialNode& kind : harness::kSpecialNodes) {
      const std::string name = place.name;
      const std::string what = name + ", " + kind.what;
      harness::Scene scene;
      const TempTree& tree = scene.tree();
      tree.write_accounts(files);
      const Files before = tree.snapshot();
      const std::string node = tree.path("etc/" + name);
      unlink(node.c_str());
      ASSERT_EQ(0, mknod(node.c_str(), kind.type | 0600, kind.device)) << what;
      Invocation inv;
      inv.timeout_seconds = 30;
      Result r = scene.run_prefixed({"ann"}, inv);
      EXPECT_EQ(place.status, r.status) << what << r.describe();
      auto in_tree = [&](const std::string& entry) {
        return tree.root() + "//etc/" + entry;
      };
      std::string expected =
          "tarnix: " + in_tree(name) + " is not a regular file\n";
      // The file whose step failed: the account file of a lock, backup or
      // new file.
      std::string file = name.substr(0, name.find_first_of(".-+"));
      if (name == "login.defs") file = name;
      if (place.then != nullptr) {
        char then[256];
        snprintf(then, sizeof then, place.then, in_tree(file).c_str());
        expected += std::string("tarnix: ") + then;
      }
      // A failed write-back names the failing file and its reason too.
      if (name.ends_with("+")) {
        expected += "tarnix: " + in_tree(name) + ": Invalid argument\n";
      }
      EXPECT_EQ(expected, r.err) << what;
      struct stat status;
      ASSERT_EQ(0, lstat(node.c_str(), &status)) << what;
      EXPECT_EQ(kind.type, status.st_mode & S_IFMT) << what << ": left alone";
      for (const auto& [entry, bytes] : before) {
        if (entry == name || entry.ends_with("-")) continue;
        EXPECT_EQ(bytes, tree.read("etc/" + entry).value_or("<none>"))
            << entry << ", " << what;
      }
      std::vector<std::string> left = tree.leftovers();
      std::erase(left, name);
      EXPECT_TRUE(left.empty()) << what << testing::PrintToString(left);
    }
  }
}

// A link that stays inside the tree is followed, for the directory of the
// account files as for the login definitions; the host's system password
// lock (here in a test tree shown as /etc) is not taken under a prefix.
TEST_F(Deletion, PrefixLinksInsideTheTreeAreFollowed) {
  AccountFiles files = harness::standard_accounts();
  const std::string defs = *files.login_defs + "NO_SUCH_ITEM 1\n";
  files.login_defs.reset();
  tree().write_accounts(files);
  ASSERT_EQ(0,
            rename(tree().path("etc").c_str(), tree().path("sysconf").c_str()));
  ASSERT_TRUE(tree().symlink("sysconf", "etc"));
  // An item of the login definitions that the run reports shows that they
  // were read.
  ASSERT_TRUE(tree().mkdir("share"));
  ASSERT_TRUE(tree().write("share/login.defs", defs));
  ASSERT_TRUE(tree().symlink("../share/login.defs", "sysconf/login.defs"));
  TempTree system;
  ASSERT_TRUE(system.mkdir("etc"));
  Invocation inv;
  inv.args = {"-P", tree().root(), "ann"};
  Namespace ns;
  ns.etc = system.path("etc");
  ns.dev_log = log().path();
  Result r = harness::run(inv, &ns);
  EXPECT_EQ(0, r.status) << r.describe();
  EXPECT_EQ(
      "configuration error - unknown item 'NO_SUCH_ITEM' (notify "
      "administrator)\n",
      r.err);
  // The snapshot leaves the link login.defs out.
  Files expected = standard_after();
  expected.erase("login.defs");
  EXPECT_EQ(expected, tree().snapshot("sysconf"));
  EXPECT_TRUE(tree().leftovers("sysconf").empty());
  EXPECT_EQ(Files{}, system.snapshot()) << "the system password lock";
}

// -R: the command changes its root to the tree before reading anything; the
// system log, the cache programs and the site command are those of the tree.
TEST_F(Deletion, ChangedRootWorksInsideTheTree) {
  std::string why;
  std::string recorder = harness::static_recorder_program(&why);
  if (recorder.empty()) GTEST_SKIP() << why;
  TempTree tree;
  AccountFiles files = harness::standard_accounts();
  files.login_defs = "USERGROUPS_ENAB yes\nTARNIX_CMD /usr/sbin/e2e-site\n";
  tree.write_accounts(files);
  ASSERT_TRUE(harness::install_recorders(tree, "usr/sbin", recorder));
  tree.mkdir("dev");
  SyslogCapture log(tree.path("dev/log"));
  // With a change of root the busy check is skipped.
  harness::SleepingProcess user(kAnnUid, kAnnUid, kAnnUid, 41000);
  Invocation inv;
  inv.args = {"-R", tree.root(), "ann"};
  inv.env = {"E2E_MARK=inherited"};
  inv.detect_leaks = false;  // no /proc inside the tree
  Result r = harness::run(inv);
  EXPECT_EQ(0, r.status) << r.describe();
  EXPECT_EQ("", r.err);
  Files after = tree.snapshot();
  EXPECT_EQ(1u, after.erase(".pwd.lock"));  // the system lock of the tree
  Files expected = standard_after();
  expected["login.defs"] = *files.login_defs;
  EXPECT_EQ(expected, after);
  EXPECT_TRUE(tree.leftovers().empty());
  EXPECT_EQ(standard_edit_records(), r.audit);
  std::vector<std::string> info;
  for (const harness::SyslogLine& line : log.lines()) {
    EXPECT_EQ(LOG_AUTHPRIV, line.facility()) << line.raw;
    EXPECT_EQ("tarnix", line.ident) << line.raw;
    if (line.level() == LOG_INFO) info.push_back(line.text);
  }
  EXPECT_EQ(standard_log_texts(), info);

  std::vector<harness::RecordedCall> calls = harness::parse_recorder_log(
      tree.read("usr/sbin/e2e-calls.log").value_or(""));
  ASSERT_EQ(7u, calls.size())
      << tree.read("usr/sbin/e2e-calls.log").value_or("");
  // The site command runs while the account is still on disk, with the
  // command's environment.
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{"/usr/sbin/e2e-site", "ann"}));
  EXPECT_EQ("yes", calls[0].passwd_has);
  EXPECT_NE(calls[0].env.end(),
            std::find(calls[0].env.begin(), calls[0].env.end(),
                      "E2E_MARK=inherited"));
  // The engine flushes when its last lock goes, the command once more.
  const std::vector<std::vector<std::string>> flush = {
      {"nscd", "-i", "passwd"}, {"nscd", "-i", "group"}, {"sss_cache", "-UG"}};
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(flush[(i - 1) % 3], calls[i].argv) << i;
    EXPECT_TRUE(calls[i].env.empty()) << i;
  }
}

}  // namespace
