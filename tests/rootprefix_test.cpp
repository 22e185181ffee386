// The --root and --prefix pre-passes and the prefixed passwd enumeration.
//
// Both pre-passes end the process on a malformed command line and change
// process-wide state (ids, root directory, database paths), so every case
// runs in a forked child; the parent checks the child's exit status and
// the exact bytes it wrote to standard error.
#include "support/rootprefix.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "accountdb/groupio.h"
#include "accountdb/gshadowio.h"
#include "accountdb/passwdio.h"
#include "accountdb/spwdio.h"
#include "accountdb/subidio.h"
#include "harness_env.h"
#include "harness_files.h"
#include "harness_process.h"
#include "harness_tree.h"
#include "support/logindefs.h"
#include "support/report.h"

namespace {

using harness::TempTree;

struct ChildResult {
  int status = -1;  // as harness::in_child gives it
  std::string err;  // everything written to standard error
};

// Runs `body` in a child (harness::in_child) whose standard error goes to a
// file, with prog_name set as the command sets it. A body that returns ends
// the child with status 0; code under test that exits gives its own status.
ChildResult run_child(const std::function<void()>& body) {
  harness::TempDir dir;
  const std::string err_path = dir / "stderr";
  ChildResult result;
  result.status = harness::in_child([&] {
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_LE(0, fd) << harness::errno_text("open " + err_path, errno);
    dup2(fd, STDERR_FILENO);
    close(fd);
    prog_name = "tarnix";
    body();
  });
  result.err = harness::read_file(err_path).value_or("");
  return result;
}

// A mutable argument vector built from texts.
class Argv {
 public:
  explicit Argv(std::vector<std::string> args) : texts_(std::move(args)) {
    for (std::string& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts_.size()); }
  char** argv() { return pointers_.data(); }
  std::string joined() const {
    std::string all;
    for (const std::string& text : texts_) all += "[" + text + "]";
    return all;
  }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// Writes "returned" on standard error when the root pre-pass comes back.
void root_pass(Argv& args) {
  apply_root_option("-R", args.argc(), args.argv());
  fputs("returned", stderr);
}

void prefix_pass(Argv& args) {
  apply_prefix_option("-P", args.argc(), args.argv());
  fputs("returned", stderr);
}

struct ScanCase {
  bool root;  // which pre-pass
  std::vector<std::string> args;
  int status;
  const char* err;
};

TEST(OptionScan, SeparateFormsOnlyAndEveryElementCounts) {
  // clang-format off
  const ScanCase cases[] = {
      {true, {"tarnix", "ann"}, 0, "returned"},
      {true, {"tarnix", "-R", "/a", "-R", "/b", "ann"}, 3,
       "tarnix: multiple --root options\n"},
      {true, {"tarnix", "--root", "/a", "-R", "/b", "ann"}, 3,
       "tarnix: multiple --root options\n"},
      // The value is examined as an element of its own.
      {true, {"tarnix", "-R", "-R", "ann"}, 3,
       "tarnix: multiple --root options\n"},
      {true, {"tarnix", "--root", "--root", "ann"}, 3,
       "tarnix: multiple --root options\n"},
      {true, {"tarnix", "ann", "-R"}, 3,
       "tarnix: option '-R' requires an argument\n"},
      {true, {"tarnix", "ann", "--root"}, 3,
       "tarnix: option '--root' requires an argument\n"},
      // argv[0] is scanned too.
      {true, {"-R", "here", "ann"}, 3, "tarnix: invalid chroot path 'here'\n"},
      // Attached values and abbreviations are left to the option parser.
      {true, {"tarnix", "--root=/nonexistent", "ann"}, 0, "returned"},
      {true, {"tarnix", "-R/nonexistent", "ann"}, 0, "returned"},
      {true, {"tarnix", "--ro", "/nonexistent", "ann"}, 0, "returned"},
      // The other pre-pass's option is not this one's.
      {true, {"tarnix", "-P", "/mnt", "ann"}, 0, "returned"},
      {false, {"tarnix", "-P", "/a", "--prefix", "/b", "ann"}, 3,
       "tarnix: multiple --prefix options\n"},
      {false, {"tarnix", "-P", "-P", "ann"}, 3,
       "tarnix: multiple --prefix options\n"},
      {false, {"tarnix", "ann", "--prefix"}, 3,
       "tarnix: option '--prefix' requires an argument\n"},
      {false, {"tarnix", "ann", "-P"}, 3,
       "tarnix: option '-P' requires an argument\n"},
      {false, {"tarnix", "-R", "/x", "ann"}, 0, "returned"},
  };
  // clang-format on
  for (const ScanCase& c : cases) {
    Argv args(c.args);
    ChildResult result = run_child([&] {
      if (c.root) {
        root_pass(args);
      } else {
        prefix_pass(args);
      }
    });
    EXPECT_EQ(c.status, result.status) << args.joined();
    EXPECT_EQ(c.err, result.err) << args.joined();
  }
}

TEST(RootOption, InvalidDirectories) {
  TempTree tree;
  tree.write("plain", "not a directory\n");
  std::string plain = tree.path() + "/plain";
  struct Case {
    std::string value;
    std::string err;
  };
  const Case cases[] = {
      {"relative/dir", "tarnix: invalid chroot path 'relative/dir'\n"},
      {"", "tarnix: invalid chroot path ''\n"},
      {tree.path() + "/missing", "tarnix: cannot access chroot directory " +
                                     tree.path() +
                                     "/missing: No such file or directory\n"},
      {plain, "tarnix: cannot chdir to chroot directory " + plain +
                  ": Not a directory\n"},
  };
  for (const Case& c : cases) {
    Argv args({"tarnix", "-R", c.value, "ann"});
    ChildResult result = run_child([&] { root_pass(args); });
    EXPECT_EQ(3, result.status) << c.value;
    EXPECT_EQ(c.err, result.err) << c.value;
  }
}

// A caller whose real id is not root gets no change of root, even when its
// effective id is root: the ids are dropped to the real ones first.
TEST(RootOption, DropsToTheRealIdsBeforeChangingRoot) {
  SKIP_UNLESS_ROOT("setting the real user id");
  TempTree tree;
  const uid_t real = 4071901;
  const gid_t real_group = 4071902;
  Argv args({"tarnix", "-R", tree.path(), "ann"});
  ChildResult result = run_child([&] {
    if (setresgid(real_group, 0, 0) != 0 || setresuid(real, 0, 0) != 0) {
      _exit(90);
    }
    apply_root_option("-R", args.argc(), args.argv());
  });
  EXPECT_EQ(3, result.status);
  EXPECT_EQ("tarnix: unable to chroot to directory " + tree.path() +
                ": Operation not permitted\n",
            result.err);

  // The drop happens before the path is even looked at.
  Argv relative({"tarnix", "-R", "relative", "ann"});
  result = run_child([&] {
    if (setresgid(real_group, 0, 0) != 0 || setresuid(real, 0, 0) != 0) {
      _exit(90);
    }
    atexit([] {
      uid_t r, e, s;
      gid_t rg, eg, sg;
      getresuid(&r, &e, &s);
      getresgid(&rg, &eg, &sg);
      fprintf(stderr, "ids %u %u %u %u %u %u\n", r, e, s, rg, eg, sg);
    });
    apply_root_option("-R", relative.argc(), relative.argv());
  });
  EXPECT_EQ(3, result.status);
  EXPECT_EQ(
      "tarnix: invalid chroot path 'relative'\n"
      "ids 4071901 4071901 4071901 4071902 4071902 4071902\n",
      result.err);
}

TEST(RootOption, NoRootOptionKeepsIdsAndRoot) {
  SKIP_UNLESS_ROOT("setting the real user id");
  Argv args({"tarnix", "--root=/tmp", "ann"});
  ChildResult result = run_child([&] {
    if (setresuid(4071903, 0, 0) != 0) _exit(90);
    struct stat before;
    stat("/", &before);
    apply_root_option("-R", args.argc(), args.argv());
    struct stat after;
    stat("/", &after);
    EXPECT_EQ(0u, geteuid());
    EXPECT_EQ(before.st_ino, after.st_ino);
  });
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ("", result.err);
}

// Makes one system call fail with EPERM for the rest of the process.
bool refuse_syscall(long number) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {
      .len = static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
      .filter = filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(RootOption, FailedPrivilegeDropEndsWithStatusOne) {
  TempTree tree;
  for (long call :
       {static_cast<long>(SYS_setregid), static_cast<long>(SYS_setreuid)}) {
    Argv args({"tarnix", "-R", tree.path(), "ann"});
    ChildResult result = run_child([&] {
      if (!refuse_syscall(call)) _exit(90);
      root_pass(args);
    });
    EXPECT_EQ(1, result.status) << "system call " << call;
    EXPECT_EQ("tarnix: failed to drop privileges (Operation not permitted)\n",
              result.err)
        << "system call " << call;
  }
}

// After the change of root the working directory is the new root and the
// prefix paths are resolved inside it.
TEST(RootOption, ChangesRootThenPrefixResolvesInside) {
  SKIP_UNLESS_ROOT("chroot");
  TempTree tree;
  tree.write("marker", "");
  tree.write("srv/etc/passwd", "inside:x:4071904:4071904::/home/in:/bin/sh\n");
  Argv args({"tarnix", "-R", tree.path(), "-P", "/srv", "inside"});
  ChildResult result = run_child([&] {
    apply_root_option("-R", args.argc(), args.argv());
    char cwd[256] = "";
    EXPECT_NE(nullptr, getcwd(cwd, sizeof cwd));
    EXPECT_STREQ("/", cwd);
    EXPECT_EQ(0, access("/marker", F_OK));
    ASSERT_STREQ("/srv", apply_prefix_option("-P", args.argc(), args.argv()));
    pwlist_begin();
    struct passwd* entry = pwlist_next();
    ASSERT_NE(nullptr, entry);
    EXPECT_STREQ("inside", entry->pw_name);
    EXPECT_EQ(nullptr, pwlist_next());
    pwlist_end();
  });
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ("", result.err);
}

TEST(PrefixOption, RebasesEveryPathWithTheDoubledSlash) {
  struct Case {
    const char* prefix;
    const char* base;  // what comes before "/etc/..."
  };
  const Case cases[] = {
      {"/mnt", "/mnt/"},
      {"/mnt/", "/mnt//"},  // three slashes in a row
      {"tree", "tree/"},    // a relative prefix gives relative paths
  };
  for (const Case& c : cases) {
    Argv args({"tarnix", "--prefix", c.prefix, "ann"});
    ChildResult result = run_child([&] {
      const char* returned =
          apply_prefix_option("-P", args.argc(), args.argv());
      EXPECT_EQ(args.argv()[2], returned);  // the element itself
      std::string base = c.base;
      EXPECT_EQ(base + "/etc/passwd", pwdb_name());
      EXPECT_EQ(base + "/etc/group", grdb_name());
      EXPECT_EQ(base + "/etc/gshadow", sgdb_name());
      EXPECT_EQ(base + "/etc/shadow", spdb_name());
      EXPECT_EQ(base + "/etc/subuid", subuid_name());
      EXPECT_EQ(base + "/etc/subgid", subgid_name());
      EXPECT_EQ(base + "/etc/passwd", prefixed_passwd_file);
      EXPECT_EQ(base + "/etc/login.defs", prefixed_login_defs_file);
    });
    EXPECT_EQ(0, result.status) << c.prefix << ": " << result.err;
  }
}

// A prefix that names the root directory, however it is spelled, is no
// prefix: the files are the system's own, and every path stays as it is.
TEST(PrefixOption, EverySpellingOfTheRootMeansNoPrefix) {
  harness::TempDir dir("tarnix-root-spelling");
  const std::string to_root = dir / "to-root";
  ASSERT_EQ(0, symlink("/", to_root.c_str()));
  const std::string spellings[] = {"//",  "/.",   "/./",     "/../",
                                   "/..", "///.", "/./../.", to_root};
  for (const std::string& spelling : spellings) {
    Argv args({"tarnix", "-P", spelling.c_str(), "ann"});
    ChildResult result = run_child([&] {
      EXPECT_STREQ("", apply_prefix_option("-P", args.argc(), args.argv()));
      EXPECT_STREQ("/etc/passwd", pwdb_name());
      EXPECT_STREQ("/etc/subgid", subgid_name());
      EXPECT_STREQ("/etc/login.defs", defs_file());
      EXPECT_EQ(nullptr, prefixed_passwd_file);
      EXPECT_EQ(-EBADF, prefix_top_fd());
    });
    EXPECT_EQ(0, result.status) << spelling << ": " << result.err;
  }
}

TEST(PrefixOption, LoginDefinitionsComeFromTheTree) {
  TempTree tree;
  tree.write("etc/login.defs", "MAIL_DIR /var/prefixed-mail\n");
  Argv args({"tarnix", "-P", tree.path(), "ann"});
  ChildResult result = run_child([&] {
    defs_reset();
    apply_prefix_option("-P", args.argc(), args.argv());
    EXPECT_STREQ("/var/prefixed-mail", defs_str("MAIL_DIR"));
  });
  EXPECT_EQ(0, result.status) << result.err;
}

TEST(PrefixOption, EmptyOrRootPrefixMeansNone) {
  const std::vector<std::string> cases[] = {
      {"tarnix", "ann"},
      {"tarnix", "-P", "", "ann"},
      {"tarnix", "--prefix", "/", "ann"},
      {"tarnix", "--prefix=/mnt", "ann"},
      {"tarnix", "-P/mnt", "ann"},
  };
  for (const std::vector<std::string>& c : cases) {
    Argv args(c);
    ChildResult result = run_child([&] {
      EXPECT_STREQ("", apply_prefix_option("-P", args.argc(), args.argv()));
      EXPECT_STREQ("/etc/passwd", pwdb_name());
      EXPECT_STREQ("/etc/group", grdb_name());
      EXPECT_STREQ("/etc/gshadow", sgdb_name());
      EXPECT_STREQ("/etc/shadow", spdb_name());
      EXPECT_STREQ("/etc/subuid", subuid_name());
      EXPECT_STREQ("/etc/subgid", subgid_name());
      EXPECT_EQ(nullptr, prefixed_passwd_file);
      EXPECT_EQ(nullptr, prefixed_login_defs_file);
    });
    EXPECT_EQ(0, result.status) << args.joined() << ": " << result.err;
  }
}

// A cut path would name another file of the tree, which the engine would
// then lock and write; such a prefix is refused before any path changes.
TEST(PrefixOption, RefusesPathsTooLongForTheDatabases) {
  // "/etc/gshadow" is the longest path; with 1023 characters it just fits.
  const std::string fits = "/" + std::string(1009, 'p');
  Argv fitting({"tarnix", "-P", fits, "ann"});
  ChildResult result = run_child([&] {
    apply_prefix_option("-P", fitting.argc(), fitting.argv());
    EXPECT_EQ(fits + "//etc/gshadow", sgdb_name());
    EXPECT_EQ(fits + "//etc/passwd", pwdb_name());
  });
  EXPECT_EQ(0, result.status) << result.err;

  const std::string too_long = fits + "p";
  Argv refused({"tarnix", "-P", too_long, "ann"});
  result = run_child([&] {
    atexit([] { fprintf(stderr, "passwd %s\n", pwdb_name()); });
    prefix_pass(refused);
  });
  EXPECT_EQ(3, result.status);
  EXPECT_EQ("tarnix: prefix directory too long: " + too_long +
                "\npasswd /etc/passwd\n",
            result.err);
}

TEST(PasswdEnumeration, ReadsThePrefixedFile) {
  TempTree tree;
  tree.write("etc/passwd",
             "ann:x:4071910:4071910:Ann:/home/ann:/bin/sh\n"
             "bob:x:4071911:4071911::/home/bob:/bin/sh\n");
  Argv args({"tarnix", "-P", tree.path(), "ann"});
  ChildResult result = run_child([&] {
    // Without the prefix the listing would be the host's accounts.
    ASSERT_STREQ(tree.path().c_str(),
                 apply_prefix_option("-P", args.argc(), args.argv()));
    // Two passes: a new begin starts from the first entry again.
    for (int pass = 0; pass < 2; pass++) {
      pwlist_begin();
      std::vector<std::string> names;
      while (struct passwd* entry = pwlist_next()) {
        names.push_back(entry->pw_name);
        if (names.size() == 1) {
          EXPECT_EQ(4071910u, entry->pw_uid);
        }
      }
      EXPECT_EQ((std::vector<std::string>{"ann", "bob"}), names) << pass;
    }
    pwlist_end();
    // After the end nothing is read.
    EXPECT_EQ(nullptr, pwlist_next());
  });
  EXPECT_EQ(0, result.status) << result.err;
}

// One entry as text, every field in order.
std::string entry_text(const struct passwd* entry) {
  return std::string(entry->pw_name) + ":" + entry->pw_passwd + ":" +
         std::to_string(entry->pw_uid) + ":" + std::to_string(entry->pw_gid) +
         ":" + entry->pw_gecos + ":" + entry->pw_dir + ":" + entry->pw_shell;
}

// The prefixed enumeration yields what the C library's reader yields on the
// file itself, entry for entry: its rules for blank, comment, malformed and
// long lines included, across more than one buffer of the file.
TEST(PasswdEnumeration, SameEntriesAsTheLibraryReaderOnTheFile) {
  std::string content =
      "ann:x:4071910:4071910:Ann:/home/ann:/bin/sh\n"
      "\n"
      "# a comment line\n"
      "   \tlead:x:4071911:4071911::/home/lead:/bin/sh\n"
      "malformed line without fields\n"
      "baduid:x:notanumber:4071912::/home/b:/bin/sh\n"
      "short:x:4071913\n"
      "+nis:::::/home/nis:\n"
      "-minus::::::\n"
      "crlf:x:4071914:4071914::/home/crlf:/bin/sh\r\n";
  content += std::string("nul:x:4071915:4071915:before") + '\0' +
             "after:/home/nul:/bin/sh\n";
  // Longer than the library reader's first buffer, and than the stream's.
  content += "wide:x:4071916:4071916:" + std::string(3000, 'w') +
             ":/home/wide:/bin/sh\n";
  content += "huge:x:4071917:4071917:" + std::string(1500000, 'h') +
             ":/home/huge:/bin/sh\n";
  for (int i = 0; i < 30000; i++) {
    std::string name = "many" + std::to_string(i);
    content += name + ":x:" + std::to_string(4100000 + i) + ":" +
               std::to_string(4100000 + i) + ":Many " + std::to_string(i) +
               ":/home/" + name + ":/bin/sh\n";
  }
  content += "last:x:4071918:4071918::/home/last:/bin/sh";  // no newline
  TempTree tree;
  tree.write("etc/passwd", content);
  const std::string path = tree.path() + "/etc/passwd";

  std::vector<std::string> expected;
  FILE* file = fopen(path.c_str(), "r");
  ASSERT_NE(nullptr, file);
  while (struct passwd* entry = fgetpwent(file)) {
    expected.push_back(entry_text(entry));
  }
  fclose(file);
  // The rules themselves: the malformed lines are skipped, the rest kept.
  ASSERT_EQ(30000u + 9u, expected.size());
  EXPECT_EQ("ann:x:4071910:4071910:Ann:/home/ann:/bin/sh", expected[0]);
  EXPECT_EQ("last:x:4071918:4071918::/home/last:/bin/sh", expected.back());

  Argv args({"tarnix", "-P", tree.path(), "ann"});
  ChildResult result = run_child([&] {
    // Without the prefix the listing would be the host's accounts.
    ASSERT_STREQ(tree.path().c_str(),
                 apply_prefix_option("-P", args.argc(), args.argv()));
    pwlist_begin();
    std::vector<std::string> listed;
    while (struct passwd* entry = pwlist_next()) {
      listed.push_back(entry_text(entry));
    }
    pwlist_end();
    ASSERT_EQ(expected.size(), listed.size());
    for (size_t i = 0; i < expected.size(); i++) {
      ASSERT_EQ(expected[i], listed[i]) << "entry " << i;
    }
  });
  EXPECT_EQ(0, result.status) << result.err;
}

TEST(PasswdEnumeration, MissingPrefixedFileIsEmpty) {
  TempTree tree;
  Argv args({"tarnix", "-P", tree.path(), "ann"});
  ChildResult result = run_child([&] {
    // Without the prefix the listing would be the host's accounts.
    ASSERT_STREQ(tree.path().c_str(),
                 apply_prefix_option("-P", args.argc(), args.argv()));
    pwlist_begin();
    EXPECT_EQ(nullptr, pwlist_next());
    pwlist_end();
  });
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ("", result.err);
}

}  // namespace
