// End-to-end runs of the built command: start-up, usage, the audit
// connection, the program name, the look-up of the account and the login
// definitions file.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

[[maybe_unused]] const bool namespaces_required =
    harness::register_root_runs_need_mount_namespaces();

using harness::AuditRecord;
using harness::Invocation;
using harness::kDelUser;
using harness::kIdNone;
using harness::Result;
using harness::TempTree;

const char kUsage[] =
    "Usage: tarnix [options] LOGIN\n"
    "\n"
    "Options:\n"
    "  -f, --force                   force removal of files,\n"
    "                                even if not owned by user\n"
    "  -h, --help                    display this help message and exit\n"
    "  -r, --remove                  remove home directory and mail spool\n"
    "  -R, --root CHROOT_DIR         directory to chroot into\n"
    "  -P, --prefix PREFIX_DIR       prefix directory where are located the "
    "/etc/* files\n"
    "\n";

std::string usage_for(const std::string& name) {
  std::string text = kUsage;
  text.replace(text.find("tarnix"), 6, name);
  return text;
}

const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "ann:x:1000:1000:Ann:/home/ann:/bin/sh\n";
const char kShadow[] =
    "root:*:19000:0:99999:7:::\n"
    "ann:$6$salt$hash:19000:0:99999:7:::\n"
    "ghost:!:19000:0:99999:7:::\n";
const char kGroup[] = "root:x:0:\nann:x:1000:\n";

// A prefix tree in which "nobody2" has no account.
void write_small_tree(const TempTree& tree) {
  tree.write_accounts({.passwd = kPasswd, .shadow = kShadow, .group = kGroup});
}

// For a run that must end with nothing on standard error: only a root run
// has a /usr/sbin of its own; elsewhere the run's cache flushes reach the
// host's nscd, which refuses a user that is not root.
#define SKIP_IF_HOST_NSCD_ANSWERS()                                   \
  do {                                                                \
    if (!harness::is_root() && access("/usr/sbin/nscd", X_OK) == 0) { \
      GTEST_SKIP() << "needs root: the host's nscd would answer the " \
                      "flush";                                        \
    }                                                                 \
  } while (0)

Result run_in(const TempTree& tree, std::vector<std::string> args,
              Invocation options = {}) {
  options.args = {"-P", tree.root()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  return harness::run(options);
}

TEST(Startup, HelpGoesToStandardOutputWithStatusZero) {
  SKIP_UNLESS_PRIVATE_ETC();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"-h", "ann", "bob"}, {"-f", "-h", "-x"}}) {
    std::string shown = testing::PrintToString(args);
    Result r = harness::run_args(args);
    EXPECT_EQ(0, r.status) << shown << r.describe();
    EXPECT_EQ(kUsage, r.out) << shown;
    EXPECT_EQ("", r.err) << shown;
    EXPECT_TRUE(r.audit.empty()) << shown;
  }
}

TEST(Startup, WrongUsageGoesToStandardErrorWithStatusTwo) {
  SKIP_UNLESS_PRIVATE_ETC();
  struct Case {
    std::vector<std::string> args;
    std::string parser_message;  // printed by the option parser first
  };
  const Case cases[] = {
      {{"-x", "-h"}, "tarnix: invalid option -- 'x'\n"},
      {{"--bogus", "ann"}, "tarnix: unrecognized option '--bogus'\n"},
      {{}, ""},
      {{"-f", "-r"}, ""},
      {{"ann", "bob"}, ""},
      {{"-f", "ann", "bob"}, ""},
  };
  for (const Case& c : cases) {
    std::string shown = testing::PrintToString(c.args);
    Result r = harness::run_args(c.args);
    EXPECT_EQ(2, r.status) << shown << r.describe();
    EXPECT_EQ("", r.out) << shown;
    EXPECT_EQ(c.parser_message + kUsage, r.err) << shown;
    EXPECT_TRUE(r.audit.empty()) << shown;
  }
}

TEST(Startup, UnknownUserIsReportedWithStatusSix) {
  TempTree tree;
  write_small_tree(tree);
  auto before = tree.snapshot();
  // "ghost" has a shadow line only: it does not exist either.
  for (const char* name : {"nobody2", "ghost"}) {
    Result r = run_in(tree, {name});
    EXPECT_EQ(6, r.status) << name << r.describe();
    EXPECT_EQ("", r.out);
    EXPECT_EQ(std::string("tarnix: user '") + name + "' does not exist\n",
              r.err);
    EXPECT_EQ(r.audit,
              (std::vector<AuditRecord>{
                  {kDelUser, "deleting user not found", name, kIdNone, 0}}));
  }
  EXPECT_EQ(before, tree.snapshot());
  EXPECT_TRUE(tree.leftovers().empty());
}

// Lines that are no valid passwd record, each meant for "ann". The last
// is over 4096 bytes long, so reading it takes more than one buffer.
const std::string kBadAnnLines[] = {
    "ann:x:1000:1000:Ann:/home/ann",                // six fields
    "ann:x:1000:1000:Ann:/home/ann:/bin/sh:extra",  // eight fields
    "ann:x::1000:Ann:/home/ann:/bin/sh",            // empty user id
    "ann:x:1000::Ann:/home/ann:/bin/sh",            // empty group id
    "ann:x:-1:1000:Ann:/home/ann:/bin/sh",          // negative id
    "ann:x:4294967296:1000:Ann:/home/ann:/bin/sh",  // beyond 32 bits
    "ann:x:1000:99999999999999999999:Ann:/home/ann:/bin/sh",
    "ann:x:1000x:1000:Ann:/home/ann:/bin/sh",
    "ann\x01:x:1000:1000:Ann:/home/ann:/bin/sh",  // another name
    std::string("ann\0:x:1000:1000:Ann:/home/ann:/bin/sh", 38),
    "+ann:x:1000:1000:Ann:/home/ann:/bin/sh",
    "ann:x:1000:x:" + std::string(5000, 'A') + ":/home/ann:/bin/sh",
};

TEST(Startup, LinesThatAreNoRecordsNameNoAccount) {
  for (const std::string& line : kBadAnnLines) {
    std::string shown = testing::PrintToString(line.substr(0, 60));
    TempTree tree;
    tree.write_accounts({.passwd = "root:x:0:0:root:/root:/bin/sh\n" + line +
                                   "\nbob:x:1001:1001::/home/bob:/bin/sh\n",
                         .group = kGroup});
    auto before = tree.snapshot();
    Result r = run_in(tree, {"ann"});
    EXPECT_EQ(6, r.status) << shown << r.describe();
    EXPECT_EQ("tarnix: user 'ann' does not exist\n", r.err) << shown;
    EXPECT_EQ(r.audit,
              (std::vector<AuditRecord>{
                  {kDelUser, "deleting user not found", "ann", kIdNone, 0}}))
        << shown;
    EXPECT_TRUE(before == tree.snapshot()) << shown;
  }
}

// A long line is an account like any other: the user's own (past the
// 4096 bytes of one read, too) is found and removed, and another
// account's is written back as it was.
TEST(Startup, AccountOnALongLineIsFound) {
  SKIP_IF_HOST_NSCD_ANSWERS();
  for (size_t length : {1100, 5000}) {
    const std::string comment(length, 'A');
    const std::string bob =
        "bob:x:1001:1001:" + comment + ":/home/bob:/bin/sh\n";
    TempTree tree;
    tree.write_accounts(
        {.passwd = "root:x:0:0:root:/root:/bin/sh\nann:x:1000:1000:" + comment +
                   ":/home/ann:/bin/sh\n" + bob,
         .group = kGroup});
    Result r = run_in(tree, {"ann"});
    EXPECT_EQ(0, r.status) << length << r.describe();
    EXPECT_EQ("", r.err) << length;
    EXPECT_TRUE("root:x:0:0:root:/root:/bin/sh\n" + bob ==
                tree.read("etc/passwd").value_or(""))
        << length;
  }
}

TEST(Startup, OperandIsLookedUpAsItStands) {
  TempTree tree;
  write_small_tree(tree);
  for (const std::string& name :
       {std::string(""), std::string("ann "), std::string("Ann"),
        std::string("ann\x01\x7f\xff"), std::string("root:x"),
        std::string(1500, 'n')}) {
    std::string shown = testing::PrintToString(name.substr(0, 20));
    Result r = run_in(tree, {name});
    EXPECT_EQ(6, r.status) << shown << r.describe();
    EXPECT_TRUE("tarnix: user '" + name + "' does not exist\n" == r.err)
        << shown;
    ASSERT_EQ(1u, r.audit.size()) << shown;
    EXPECT_TRUE(name == r.audit[0].name) << shown;
  }
}

// The home directory and the spool are taken below the prefix, each path
// keeping its own leading "/". Both are absent here, so the run only names
// them; the look-up finds ann past lines that are no records, and those
// lines are written back unchanged. (A line holding a NUL byte keeps only
// the text before it; it is left out here.)
TEST(Startup, FoundAccountsHomeAndSpoolLieBelowThePrefix) {
  SKIP_IF_HOST_NSCD_ANSWERS();
  std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
  for (const std::string& line : kBadAnnLines) {
    if (line.find('\0') == std::string::npos) passwd += line + "\n";
  }
  const std::string ann = "ann:x:1000:1000:Ann:/home/ann:/bin/sh\n";
  TempTree tree;
  tree.write_accounts({.passwd = passwd + ann, .group = kGroup});
  Result r = run_in(tree, {"-r", "ann"});
  EXPECT_EQ(0, r.status) << r.describe();
  EXPECT_EQ("tarnix: ann mail spool (" + tree.root() +
                "//var/mail/ann) not found\n"
                "tarnix: ann home directory (" +
                tree.root() + "//home/ann) not found\n",
            r.err);
  EXPECT_TRUE(passwd == tree.read("etc/passwd").value_or(""))
      << "the lines that are no records changed";
}

// Started with standard input, output and error closed, the command must
// not let the account files take those numbers: the notices printed while
// the files are open would be written into them. With the new passwd file
// blocked, the run ends before shadow is written back, so the shadow file
// on disk shows whatever reached it.
TEST(Startup, ClosedStandardStreamsNeverReachTheAccountFiles) {
  for (bool block_passwd : {false, true}) {
    TempTree tree;
    write_small_tree(tree);
    if (block_passwd) tree.mkdir("etc/passwd+");
    Invocation inv;
    inv.program = "/bin/sh";
    inv.argv0 = "sh";
    inv.args = {"-c",
                "exec \"$0\" \"$@\" <&- >&- 2>&-",
                harness::build_paths().tarnix,
                "-P",
                tree.root(),
                "-r",
                "ann"};
    Result r = harness::run(inv);
    EXPECT_EQ(block_passwd ? 1 : 0, r.status) << block_passwd << r.describe();
    for (const auto& [name, bytes] : tree.snapshot()) {
      EXPECT_EQ(std::string::npos, bytes.find("tarnix"))
          << name << ": " << bytes;
    }
    if (block_passwd) {
      EXPECT_EQ(kShadow, tree.read("etc/shadow").value_or(""));
    }
  }
}

// Only a passwd file read whole without the account means that the user
// does not exist. One that cannot be opened or read may well hold it: the
// run names the file and the reason, ends with status 1 and changes
// nothing.
// What is no regular file is named as such first (`found`).
void expect_passwd_unread(const TempTree& tree, const Result& r,
                          const std::map<std::string, std::string>& before,
                          const std::string& reason,
                          const std::string& found = "") {
  EXPECT_EQ(1, r.status) << reason << r.describe();
  const std::string passwd = tree.root() + "//etc/passwd";
  EXPECT_EQ(found + "tarnix: cannot read " + passwd + ": " + reason + "\n",
            r.err);
  EXPECT_EQ((std::vector<AuditRecord>{
                {kDelUser, "opening password file", "ann", kIdNone, 0}}),
            r.audit)
      << reason;
  EXPECT_TRUE(before == tree.snapshot()) << reason;
  EXPECT_TRUE(tree.leftovers().empty()) << reason;
}

TEST(Startup, PasswdThatCannotBeOpenedOrReadIsAFailure) {
  struct Case {
    const char* reason;
    bool directory;  // else no passwd at all
  };
  constexpr Case cases[] = {{"No such file or directory", false},
                            {"Is a directory", true}};
  for (const Case& c : cases) {
    TempTree tree;
    tree.write_accounts({.shadow = kShadow, .group = kGroup});
    if (c.directory) tree.mkdir("etc/passwd");
    auto before = tree.snapshot();
    Result r = run_in(tree, {"ann"});
    expect_passwd_unread(
        tree, r, before, c.reason,
        c.directory
            ? "tarnix: " + tree.root() + "//etc/passwd is not a regular file\n"
            : "");
  }
}

// A failing disk: the first read of passwd fails with EIO, made to happen
// by strace at that read, which a clean trace of the same run numbers.
TEST(Startup, PasswdReadErrorIsAFailure) {
  SKIP_UNLESS_STRACE();
  auto traced = [](const TempTree& tree, const std::string& option) {
    std::vector<std::string> strace_options = {
        "-qq", "-y", "-o", tree.path("trace"), "-e", "trace=read"};
    if (!option.empty()) strace_options.push_back(option);
    return harness::run(
        harness::under_strace(strace_options, {"-P", tree.root(), "ann"}));
  };
  TempTree clean;
  write_small_tree(clean);
  ASSERT_EQ(0, traced(clean, "").status);
  // The reads in order, each with the path of its descriptor.
  std::string trace = clean.read("trace").value_or("");
  const std::string passwd = clean.root() + "/etc/passwd>";
  size_t first = 0;
  size_t count = 0;
  for (size_t at = 0; at < trace.size() && first == 0;) {
    size_t end = trace.find('\n', at);
    std::string line = trace.substr(at, end - at);
    if (line.starts_with("read(")) ++count;
    if (line.starts_with("read(") && line.find(passwd) != std::string::npos) {
      first = count;
    }
    at = end == std::string::npos ? trace.size() : end + 1;
  }
  ASSERT_NE(0u, first) << trace;

  TempTree tree;
  write_small_tree(tree);
  auto before = tree.snapshot();
  Result r =
      traced(tree, "--inject=read:error=EIO:when=" + std::to_string(first));
  expect_passwd_unread(tree, r, before, "Input/output error");
}

TEST(Startup, ProgramNameIsTheBaseNameOfArgvZero) {
  SKIP_UNLESS_PRIVATE_ETC();
  TempTree tree;
  write_small_tree(tree);
  tree.symlink(harness::build_paths().tarnix, "bin/acctdel");
  struct Case {
    std::string program;  // "" for the built binary
    std::string argv0;
    std::string name;
  };
  const Case cases[] = {
      {"", "/usr/sbin/tarnix", "tarnix"},
      {"", "tarnix", "tarnix"},
      {"", "/opt/tools/", ""},
      {tree.path("bin/acctdel"), tree.path("bin/acctdel"), "acctdel"},
  };
  for (const Case& c : cases) {
    Invocation options;
    options.program = c.program;
    options.argv0 = c.argv0;
    Result r = run_in(tree, {"nobody2"}, options);
    EXPECT_EQ(6, r.status) << c.argv0 << r.describe();
    EXPECT_EQ(c.name + ": user 'nobody2' does not exist\n", r.err) << c.argv0;

    options.args = {"ann", "bob"};
    r = harness::run(options);
    EXPECT_EQ(2, r.status) << c.argv0;
    EXPECT_EQ(usage_for(c.name), r.err) << c.argv0;
  }
}

TEST(Startup, RefusedAuditConnectionAbortsEvenHelp) {
  SKIP_UNLESS_PRIVATE_ETC();
  TempTree tree;
  write_small_tree(tree);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"-h"}, {"-P", tree.root(), "ann"}, {"ann", "bob"}}) {
    Invocation options;
    options.args = args;
    options.audit_errno = std::to_string(EPERM);
    Result r = harness::run(options);
    std::string shown = testing::PrintToString(args);
    EXPECT_EQ(1, r.status) << shown << r.describe();
    EXPECT_EQ("", r.out) << shown;
    EXPECT_EQ("Cannot open audit interface - aborting.\n", r.err) << shown;
    EXPECT_TRUE(r.audit.empty());
  }
  EXPECT_TRUE(tree.leftovers().empty());
}

TEST(Startup, KernelWithoutAuditRunsWithoutRecords) {
  TempTree tree;
  write_small_tree(tree);
  for (int err : {EINVAL, EPROTONOSUPPORT, EAFNOSUPPORT}) {
    Invocation options;
    options.audit_errno = std::to_string(err);
    Result r = run_in(tree, {"nobody2"}, options);
    EXPECT_EQ(6, r.status) << err << r.describe();
    EXPECT_EQ("tarnix: user 'nobody2' does not exist\n", r.err) << err;
    EXPECT_TRUE(r.audit.empty()) << err;
  }
}

// A prefix that cannot be opened at start-up holds no files: its passwd
// cannot be read, for the reason the prefix could not be opened, and
// nothing is made in its place.
TEST(Startup, PrefixThatCannotBeOpenedHoldsNoAccount) {
  TempTree tree;
  write_small_tree(tree);
  const struct {
    std::string prefix;
    const char* reason;
  } cases[] = {{tree.path("missing"), "No such file or directory"},
               {tree.path("etc/passwd"), "Not a directory"}};
  for (const auto& c : cases) {
    const std::string& prefix = c.prefix;
    Invocation options;
    options.args = {"-P", prefix, "ann"};
    Result r = harness::run(options);
    EXPECT_EQ(1, r.status) << prefix << r.describe();
    EXPECT_EQ(
        "tarnix: cannot read " + prefix + "//etc/passwd: " + c.reason + "\n",
        r.err)
        << prefix;
    EXPECT_FALSE(tree.exists("missing")) << prefix;
    EXPECT_EQ(kPasswd, tree.read("etc/passwd").value_or("")) << prefix;
  }
}

// The login definitions reader logs its errors at LOG_CRIT; the capture
// needs a /dev/log, which only a private mount namespace can provide here.
class LoginDefs : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("mount namespace");
    write_small_tree(tree_);
  }

  Result run_logged(harness::SyslogCapture& log, std::vector<std::string> args,
                    Invocation options = {}) {
    harness::Namespace ns;
    ns.dev_log = log.path();
    options.args = {"-P", tree_.root()};
    options.args.insert(options.args.end(), args.begin(), args.end());
    return harness::run(options, &ns);
  }

  std::string defs_path() const { return tree_.root() + "//etc/login.defs"; }

  TempTree tree_;
};

// Only a regular file is read: a directory, a fifo (which would hold the
// run for ever) or a device (of /dev/null's or /dev/zero's numbers, made in
// the tree) in place of the file cannot be opened as one. The run says
// what it found and ends with status 1 before anything is locked, having
// read not a byte of it.
TEST_F(LoginDefs, NoRegularFileInPlaceEndsWithStatusOne) {
  struct Case {
    const char* what;
    mode_t type;
    dev_t device;
    const char* reason;
  };
  const Case cases[] = {
      {"directory", S_IFDIR, 0, "Is a directory"},
      {"fifo", S_IFIFO, 0, "Invalid argument"},
      {"null device", S_IFCHR, makedev(1, 3), "Invalid argument"},
      {"zero device", S_IFCHR, makedev(1, 5), "Invalid argument"},
  };
  int runs = 0;
  for (const Case& c : cases) {
    const std::string path = tree_.path("etc/login.defs");
    if (c.type == S_IFDIR) {
      ASSERT_TRUE(tree_.mkdir("etc/login.defs"));
    } else {
      ASSERT_EQ(0, mknod(path.c_str(), c.type | 0644, c.device)) << c.what;
    }
    harness::SyslogCapture log(tree_.path("log" + std::to_string(++runs)));
    Invocation options;
    options.timeout_seconds = 20;
    Result r = run_logged(log, {"ann"}, options);
    EXPECT_EQ(1, r.status) << c.what << r.describe();
    EXPECT_EQ("tarnix: " + defs_path() + " is not a regular file\n", r.err)
        << c.what;
    ASSERT_EQ(1u, log.lines().size()) << testing::PrintToString(log.lines());
    EXPECT_EQ(LOG_AUTHPRIV | LOG_CRIT, log.lines()[0].priority);
    EXPECT_EQ(
        "cannot open login definitions " + defs_path() + " [" + c.reason + "]",
        log.lines()[0].text)
        << c.what;
    EXPECT_TRUE(r.audit.empty()) << c.what;
    EXPECT_EQ(kPasswd, tree_.read("etc/passwd").value_or(""));
    EXPECT_TRUE(tree_.leftovers().empty()) << c.what;
    if (c.type == S_IFDIR) {
      ASSERT_EQ(0, rmdir(path.c_str()));
    } else {
      ASSERT_EQ(0, unlink(path.c_str()));
    }
  }
}

// The file is found as the tree finds it: an image's absolute links
// (etc/login.defs -> /etc/static/login.defs, etc/static -> a store path)
// lead to the file inside the tree, which is read (its unknown item is
// reported). A link that would leave the tree on the host leads to a place
// inside it instead, where nothing is; a link that leads nowhere (dangling,
// a loop, through a file) gives no definitions. The file outside the tree
// is never read.
TEST_F(LoginDefs, LinksResolveInTheTreeAndOnesLeadingNowhereGiveNoDefinitions) {
  TempTree outside;
  ASSERT_TRUE(outside.write("login.defs", "OUTSIDE_ITEM 1\n"));
  const std::string outside_name =
      outside.root().substr(outside.root().rfind('/') + 1);
  ASSERT_TRUE(
      tree_.write("nix/store/x-etc/etc/login.defs", "NO_SUCH_ITEM 1\n"));
  ASSERT_TRUE(tree_.symlink("/nix/store/x-etc/etc", "etc/static"));
  const std::string unknown =
      "configuration error - unknown item 'NO_SUCH_ITEM' (notify "
      "administrator)\n";
  struct Case {
    std::string target;
    bool read;  // the file in the store is read
  };
  const Case cases[] = {
      {"/etc/static/login.defs", true},
      {"static/login.defs", true},
      {outside.path("login.defs"), false},
      {"../../" + outside_name + "/login.defs", false},
      {"nowhere", false},
      {"login.defs", false},  // a loop
      {"passwd/login.defs", false},
  };
  int runs = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(tree_.symlink(c.target, "etc/login.defs")) << c.target;
    harness::SyslogCapture log(tree_.path("log" + std::to_string(++runs)));
    Result r = run_logged(log, {"nobody2"});
    EXPECT_EQ(6, r.status) << c.target << r.describe();
    EXPECT_EQ(std::string(c.read ? unknown : "") +
                  "tarnix: user 'nobody2' does not exist\n",
              r.err)
        << c.target;
    EXPECT_EQ(c.read ? 1u : 0u, log.lines().size())
        << c.target << testing::PrintToString(log.lines());
    ASSERT_EQ(0, unlink(tree_.path("etc/login.defs").c_str()));
  }
  EXPECT_TRUE(tree_.exists("etc/static")) << "links are left alone";
}

// The bytes of a message catalogue (.mo) holding `messages`, original to
// translation, with a header that declares UTF-8.
std::string message_catalogue(std::map<std::string, std::string> messages) {
  messages[""] = "Content-Type: text/plain; charset=UTF-8\n";
  const uint32_t count = messages.size();
  const uint32_t originals = 28, translations = originals + 8 * count;
  std::string original_table, translated_table, texts;
  uint32_t text_offset = translations + 8 * count;
  auto add_word = [](std::string& out, uint32_t word) {
    out.append(reinterpret_cast<const char*>(&word), 4);
  };
  for (const auto& [original, translation] : messages) {  // sorted, as needed
    add_word(original_table, original.size());
    add_word(original_table, text_offset + texts.size());
    texts += original + '\0';
  }
  for (const auto& [original, translation] : messages) {
    add_word(translated_table, translation.size());
    add_word(translated_table, text_offset + texts.size());
    texts += translation + '\0';
  }
  std::string header;
  for (uint32_t word :
       {0x950412deu, 0u, count, originals, translations, 0u, text_offset}) {
    add_word(header, word);
  }
  return header + original_table + translated_table + texts;
}

// The system's error text reaches the log untranslated even when the
// caller's locale translates it.
TEST_F(LoginDefs, ErrorTextInTheLogIsNotTranslated) {
  if (!harness::path_exists("/usr/share/locale/de/LC_MESSAGES/libc.mo")) {
    GTEST_SKIP() << "no German system messages (the libc-l10n package)";
  }
  tree_.mkdir("locales");
  std::string why = harness::compile_german_locale(tree_.path("locales"));
  if (!why.empty()) GTEST_SKIP() << why;
  tree_.mkdir("etc/login.defs");  // no regular file: EISDIR
  harness::SyslogCapture log(tree_.path("log.sock"));
  Invocation options;
  options.env = {"LOCPATH=" + tree_.path("locales"), "LC_ALL=de_DE.UTF-8"};
  Result r = run_logged(log, {"ann"}, options);
  EXPECT_EQ(1, r.status) << r.describe();
  ASSERT_EQ(1u, log.lines().size()) << testing::PrintToString(log.lines());
  EXPECT_EQ(
      "cannot open login definitions " + defs_path() + " [Is a directory]",
      log.lines()[0].text);
}

// Messages on standard error come from the "quenlo" catalogue under
// /usr/share/locale (a private one here); system-log lines never do.
TEST_F(LoginDefs, MessagesComeFromTheCatalogueAndLogLinesDoNot) {
  tree_.mkdir("locales");
  std::string why = harness::compile_german_locale(tree_.path("locales"));
  if (!why.empty()) GTEST_SKIP() << why;
  if (!harness::path_exists("/usr/share/locale")) {
    GTEST_SKIP() << "no /usr/share/locale to show the catalogue at";
  }
  tree_.write(
      "share-locale/de/LC_MESSAGES/quenlo.mo",
      message_catalogue({
          {"%s: user '%s' does not exist\n", "%s: KEIN '%s'\n"},
          {"Cannot open audit interface - aborting.\n", "AUDIT KAPUTT\n"},
          {"Usage: %s [options] LOGIN\n\nOptions:\n", "AUFRUF: %s LOGIN\n"},
          {"configuration error - unknown item '%s' (notify "
           "administrator)\n",
           "UNBEKANNT '%s'\n"},
          {"unknown configuration item `%s'", "LOG UNBEKANNT %s"},
      }));
  tree_.write("etc/login.defs", "BOGUS_ITEM 1\n");
  struct Case {
    std::vector<std::string> args;
    std::string audit_errno;
    int status;
    std::string err;
  };
  const std::string usage_rest =
      std::string(kUsage).substr(std::string(kUsage).find("  -f, --force"));
  const Case cases[] = {
      {{"nobody2"}, "", 6, "UNBEKANNT 'BOGUS_ITEM'\ntarnix: KEIN 'nobody2'\n"},
      {{"ann", "bob"}, "", 2, "AUFRUF: tarnix LOGIN\n" + usage_rest},
      {{"nobody2"}, std::to_string(EPERM), 1, "AUDIT KAPUTT\n"},
  };
  for (const Case& c : cases) {
    std::string shown = testing::PrintToString(c.args) + " " + c.audit_errno;
    harness::SyslogCapture log(tree_.path("log.sock"));
    harness::Namespace ns;
    ns.dev_log = log.path();
    ns.usr_share_locale = tree_.path("share-locale");
    Invocation options;
    options.args = {"-P", tree_.root()};
    options.args.insert(options.args.end(), c.args.begin(), c.args.end());
    options.env = {"LOCPATH=" + tree_.path("locales"), "LC_ALL=de_DE.UTF-8"};
    options.audit_errno = c.audit_errno;
    Result r = harness::run(options, &ns);
    EXPECT_EQ(c.status, r.status) << shown << r.describe();
    EXPECT_EQ(c.err, r.err) << shown;
    std::vector<std::string> crit;
    for (const harness::SyslogLine& line : log.lines()) {
      if (line.level() == LOG_CRIT) crit.push_back(line.text);
    }
    if (c.status == 6) {
      EXPECT_EQ(crit, (std::vector<std::string>{
                          "unknown configuration item `BOGUS_ITEM'"}));
    }
    unlink(tree_.path("log.sock").c_str());
  }
}

// Whether the user may execute `program` and read `library`, tried in a
// child that takes the user's ids.
bool reachable_for(uid_t user, const std::string& program,
                   const std::string& library) {
  int status = harness::in_child([&] {
    bool ok = setgroups(0, nullptr) == 0 && setgid(user) == 0 &&
              setuid(user) == 0 && access(program.c_str(), X_OK) == 0 &&
              access(library.c_str(), R_OK) == 0;
    _exit(ok ? 0 : 1);
  });
  return status == 0;
}

// A passwd file that the open refuses to an ordinary user (the command
// run without privileges) is passwd's failure too, not a missing user.
TEST(Startup, PasswdRefusedByTheOpenIsAFailure) {
  SKIP_UNLESS_ROOT("runs as another user");
  TempTree tree;
  write_small_tree(tree);
  ASSERT_TRUE(tree.write("etc/passwd", kPasswd, 0600));
  // The command and the audit stand-in run from copies that every user
  // can reach (see PermissionDeniedForAnOrdinaryUser below).
  const std::string program = tree.path("bin/tarnix");
  const std::string stub = tree.path("bin/audit_stub.so");
  ASSERT_TRUE(tree.write(
      "bin/tarnix",
      harness::read_file(harness::build_paths().tarnix).value_or(""), 0755));
  ASSERT_TRUE(tree.write(
      "bin/audit_stub.so",
      harness::read_file(harness::build_paths().audit_stub).value_or(""),
      0644));
  if (!reachable_for(65534, program, stub)) {
    GTEST_SKIP() << "the temporary directory " << tree.root()
                 << " cannot be reached by an ordinary user";
  }
  auto before = tree.snapshot();
  Invocation options;
  options.program = program;
  options.env = {"LD_PRELOAD=" + stub};
  options.uid = 65534;
  options.gid = 65534;
  Result r = run_in(tree, {"ann"}, options);
  expect_passwd_unread(tree, r, before, "Permission denied");
}

TEST_F(LoginDefs, PermissionDeniedForAnOrdinaryUser) {
  SKIP_UNLESS_ROOT("runs as another user");
  tree_.write("etc/login.defs", "MAIL_DIR /var/mail\n", 0600);
  // The build tree may lie below a directory that only its owner may
  // enter (a checkout in a private directory): the command and the audit
  // stand-in run from copies in the tree, which every user can walk into.
  const std::string program = tree_.path("bin/tarnix");
  const std::string stub = tree_.path("bin/audit_stub.so");
  ASSERT_TRUE(tree_.write(
      "bin/tarnix",
      harness::read_file(harness::build_paths().tarnix).value_or(""), 0755));
  ASSERT_TRUE(tree_.write(
      "bin/audit_stub.so",
      harness::read_file(harness::build_paths().audit_stub).value_or(""),
      0644));
  if (!reachable_for(65534, program, stub)) {
    GTEST_SKIP() << "the temporary directory " << tree_.root()
                 << " cannot be reached by an ordinary user";
  }
  harness::SyslogCapture log(tree_.path("log.sock"));
  Invocation options;
  options.program = program;
  options.env = {"LD_PRELOAD=" + stub};
  options.uid = 65534;
  options.gid = 65534;
  Result r = run_logged(log, {"ann"}, options);
  EXPECT_EQ(1, r.status) << r.describe();
  EXPECT_EQ("", r.err);
  ASSERT_EQ(1u, log.lines().size()) << testing::PrintToString(log.lines());
  EXPECT_EQ(LOG_AUTHPRIV | LOG_CRIT, log.lines()[0].priority);
  EXPECT_EQ(
      "cannot open login definitions " + defs_path() + " [Permission denied]",
      log.lines()[0].text);
}

// A definitions file laid out like the stock one of a current
// distribution: every item its other tools read, this command's own among
// them. A deletion with it prints nothing and logs no configuration error.
TEST_F(LoginDefs, StockLikeFileReadsWithoutAMessage) {
  static const char* const kStockItems[][2] = {
      {"MAIL_DIR", "/var/mail"},
      {"FAILLOG_ENAB", "yes"},
      {"LOG_UNKFAIL_ENAB", "no"},
      {"LOG_OK_LOGINS", "no"},
      {"SYSLOG_SU_ENAB", "yes"},
      {"SYSLOG_SG_ENAB", "yes"},
      {"FTMP_FILE", "/var/log/btmp"},
      {"SU_NAME", "su"},
      {"HUSHLOGIN_FILE", ".hushlogin"},
      {"ENV_SUPATH", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"},
      {"ENV_PATH", "PATH=/usr/local/bin:/usr/bin"},
      {"TTYGROUP", "tty"},
      {"TTYPERM", "0600"},
      {"ERASECHAR", "0177"},
      {"KILLCHAR", "025"},
      {"UMASK", "022"},
      {"HOME_MODE", "0700"},
      {"PASS_MAX_DAYS", "99999"},
      {"PASS_MIN_DAYS", "0"},
      {"PASS_WARN_AGE", "7"},
      {"UID_MIN", "1000"},
      {"UID_MAX", "60000"},
      {"SYS_UID_MIN", "100"},
      {"SYS_UID_MAX", "999"},
      {"GID_MIN", "1000"},
      {"GID_MAX", "60000"},
      {"SYS_GID_MIN", "100"},
      {"SYS_GID_MAX", "999"},
      {"SUB_UID_MIN", "100000"},
      {"SUB_UID_MAX", "600100000"},
      {"SUB_UID_COUNT", "65536"},
      {"SUB_GID_MIN", "100000"},
      {"SUB_GID_MAX", "600100000"},
      {"SUB_GID_COUNT", "65536"},
      {"LOGIN_RETRIES", "5"},
      {"LOGIN_TIMEOUT", "60"},
      {"CHFN_RESTRICT", "rwh"},
      {"DEFAULT_HOME", "yes"},
      {"NONEXISTENT", "/nonexistent"},
      {"USERGROUPS_ENAB", "yes"},
      {"ENCRYPT_METHOD", "SHA512"},
      {"SHA_CRYPT_MIN_ROUNDS", "5000"},
      {"SHA_CRYPT_MAX_ROUNDS", "5000"},
      {"BCRYPT_MIN_ROUNDS", "8"},
      {"BCRYPT_MAX_ROUNDS", "13"},
      {"YESCRYPT_COST_FACTOR", "5"},
      {"PREVENT_NO_AUTH", "superuser"},
      {"MOTD_FILE", "/etc/motd"},
      {"ENV_TZ", "TZ=CST6CDT"},
      {"ENV_HZ", "HZ=100"},
      {"CHFN_AUTH", "yes"},
      {"CHSH_AUTH", "yes"},
      {"ISSUE_FILE", "/etc/issue"},
      {"LASTLOG_ENAB", "yes"},
      {"MAIL_CHECK_ENAB", "yes"},
      {"OBSCURE_CHECKS_ENAB", "yes"},
      {"PASS_MIN_LEN", "5"},
      {"PASS_MAX_LEN", "8"},
      {"PORTTIME_CHECKS_ENAB", "yes"},
      {"QUOTAS_ENAB", "yes"},
      {"ULIMIT", "2097152"},
      {"SU_WHEEL_ONLY", "no"},
      {"NOLOGINS_FILE", "/etc/nologin"},
      {"ENVIRON_FILE", "/etc/environment"},
      {"LOGIN_STRING", "\"Password: \""},
      {"CRACKLIB_DICTPATH", "/var/cache/cracklib/cracklib_dict"},
      {"PASS_CHANGE_TRIES", "5"},
      {"PASS_ALWAYS_WARN", "yes"},
  };
  std::string defs = "#\n# Site settings of the account tools\n#\n";
  for (const auto& [name, value] : kStockItems) {
    defs += std::string("\n# ") + name + "\n" + name + "\t\t" + value + "\n";
  }
  tree_.write("etc/login.defs", defs);
  harness::SyslogCapture log(tree_.path("log.sock"));
  Result r = run_logged(log, {"ann"});
  EXPECT_EQ(0, r.status) << r.describe();
  EXPECT_EQ("", r.err);
  EXPECT_EQ("", r.out);
  for (const harness::SyslogLine& line : log.lines()) {
    EXPECT_NE(LOG_CRIT, line.level()) << line.raw;
    EXPECT_NE(LOG_ERR, line.level()) << line.raw;
  }
  EXPECT_EQ("root:x:0:0:root:/root:/bin/sh\n", tree_.read("etc/passwd"));
}

TEST_F(LoginDefs, UnknownItemIsReportedAndTheRunGoesOn) {
  tree_.write("etc/login.defs",
              "ULIMIT 2048\nmail_dir /var/mail\nBOGUS_ITEM 1\n");
  harness::SyslogCapture log(tree_.path("log.sock"));
  Result r = run_logged(log, {"nobody2"});
  EXPECT_EQ(6, r.status) << r.describe();
  EXPECT_EQ(
      "configuration error - unknown item 'mail_dir' (notify administrator)\n"
      "configuration error - unknown item 'BOGUS_ITEM' (notify "
      "administrator)\n"
      "tarnix: user 'nobody2' does not exist\n",
      r.err);
  std::vector<std::string> crit;
  for (const harness::SyslogLine& line : log.lines()) {
    EXPECT_EQ(LOG_AUTHPRIV, line.facility()) << line.raw;
    if (line.level() == LOG_CRIT) crit.push_back(line.text);
  }
  EXPECT_EQ(crit, (std::vector<std::string>{
                      "unknown configuration item `mail_dir'",
                      "unknown configuration item `BOGUS_ITEM'"}));
  EXPECT_EQ(r.audit,
            (std::vector<AuditRecord>{
                {kDelUser, "deleting user not found", "nobody2", kIdNone, 0}}));
}

}  // namespace
