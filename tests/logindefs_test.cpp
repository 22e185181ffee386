/*
 * Tests the reader of login.defs: how it splits lines, converts values, falls back to defaults,
 * reports bad items and ends the process on some failures. The reader's state belongs to the
 * process and is filled by the first request, so a test first names a file and then asks for an
 * item; a case that needs another file resets the reader before that. Requests whose messages
 * matter run inside capture, which hands back what was printed. Where the request may end the
 * process, it runs in a child whose output goes to files that the parent reads afterwards.
 */
#include "support/logindefs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::capture;
using harness::in_child;
using harness::Output;
using harness::TempDir;

class LoginDefsTest : public ::testing::Test {
 protected:
  // Reset on both sides of a test: values once loaded stay, so the next test would otherwise see
  // them and never read its own file.
  void SetUp() override { defs_reset(); }
  void TearDown() override { defs_reset(); }

  // Points the reader at a file holding `content`.
  void use_file(const std::string& content) {
    ASSERT_TRUE(harness::write_file(path_, content));
    // Only names the file; the next request reads it, so the content must be written by then.
    defs_set_file(path_.c_str());
  }

  TempDir dir_;
  // Must stay below dir_: members are initialized in the order of declaration, and this one uses
  // the directory's path.
  std::string path_ = dir_ / "login.defs";
};

// Keeps an unset item (nullopt) apart from one set to an empty value (""), and copies the text so
// that it stays valid after a later reset.
std::optional<std::string> str_of(const char* name) {
  const char* value = defs_str(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Every kept item keeps the value that the file sets; every ignored item
// is accepted without a message and keeps nothing; the items that the
// command reads are kept ones.
TEST_F(LoginDefsTest,
       KeptItemsHoldTheirValuesAndIgnoredOnesAreAcceptedQuietly) {
  std::string content;
  std::vector<std::string> kept, ignored;
  // Both tables end with an entry whose name is null. Building the file from the tables covers
  // whatever items they hold.
  for (const defs_item* item = defs_items; item->name != nullptr; ++item) {
    kept.emplace_back(item->name);
    // Each value is derived from its item's name, so a value stored under the wrong item would
    // show.
    content += kept.back() + " value-of-" + kept.back() + "\n";
  }
  for (const defs_item* item = defs_ignored_items; item->name != nullptr;
       ++item) {
    ignored.emplace_back(item->name);
    content += ignored.back() + " 1\n";
  }
  use_file(content);
  std::vector<std::optional<std::string>> kept_values;
  std::vector<bool> ignored_found;
  // The first lookup in here loads the file, so the messages of loading are captured together with
  // those of the lookups.
  Output output = capture([&] {
    for (const std::string& name : kept) {
      kept_values.push_back(str_of(name.c_str()));
    }
    for (const std::string& name : ignored) {
      ignored_found.push_back(defs_lookup(name.c_str()) != nullptr ||
                              defs_str(name.c_str()) != nullptr);
    }
  });
  EXPECT_EQ("", output.err) << "no item of the tables is unknown";
  EXPECT_EQ("", output.out);
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ("value-of-" + kept[i], kept_values[i]) << kept[i];
  }
  for (size_t i = 0; i < ignored.size(); ++i) {
    EXPECT_FALSE(ignored_found[i]) << ignored[i] << " keeps a value";
  }
  // These names are spelled out because the loops above follow the table and would not notice an
  // item dropped from it.
  for (const char* name :
       {"USERGROUPS_ENAB", "MAIL_DIR", "MAIL_FILE", "TARNIX_CMD",
        "MAX_MEMBERS_PER_GROUP", "FORCE_SHADOW"}) {
    EXPECT_NE(kept.end(), std::find(kept.begin(), kept.end(), name)) << name;
  }
}

TEST_F(LoginDefsTest, MissingFileLeavesEveryItemUnset) {
  std::string absent = dir_ / "absent";
  defs_set_file(absent.c_str());
  Output output = capture([] {
    EXPECT_FALSE(defs_bool("USERGROUPS_ENAB"));
    EXPECT_EQ(nullptr, defs_str("MAIL_DIR"));
    // 77 is the caller's default, which comes back unchanged when the item has no value.
    EXPECT_EQ(77u, defs_uint("MAX_MEMBERS_PER_GROUP", 77));
  });
  EXPECT_EQ("", output.out);
  EXPECT_EQ("", output.err);
}

TEST_F(LoginDefsTest, LineParsing) {
  struct Case {
    const char* line;
    const char* name;
    std::optional<std::string> value;
  };
  // The expected values fit one rule: skip the blanks and quotes that lead the value, then stop at
  // the next quote or at the end without its trailing white space. So \" \" \"/var/mail\" gives
  // /var/mail, and a\"b gives a. A "#" starts a comment only as the first character after leading
  // blanks; later it is part of the value. The last value given wins, but a name with no value
  // sets nothing, so an earlier /old stays.
  const Case kCases[] = {
      {"MAIL_DIR /var/mail\n", "MAIL_DIR", "/var/mail"},
      {"MAIL_DIR /var/mail  \r\n", "MAIL_DIR", "/var/mail"},
      {"MAIL_DIR\t/var/mail\t\f\v\n", "MAIL_DIR", "/var/mail"},
      {" \t MAIL_DIR /var/mail\n", "MAIL_DIR", "/var/mail"},
      {"MAIL_DIR \t \t/var/mail\n", "MAIL_DIR", "/var/mail"},
      {"MAIL_DIR /var/mail # a word\n", "MAIL_DIR", "/var/mail # a word"},
      {"MAIL_DIR \"/var/spool mail\"\n", "MAIL_DIR", "/var/spool mail"},
      {"MAIL_DIR \"/var/spool mail\" trailing\n", "MAIL_DIR",
       "/var/spool mail"},
      {"MAIL_DIR \"/var/spool mail\n", "MAIL_DIR", "/var/spool mail"},
      {"MAIL_DIR \" \" \"/var/mail\"\n", "MAIL_DIR", "/var/mail"},
      {"MAIL_DIR a\"b\n", "MAIL_DIR", "a"},
      {"MAIL_DIR \"\"\n", "MAIL_DIR", ""},
      {"MAIL_DIR a b\tc\n", "MAIL_DIR", "a b\tc"},
      {"MAIL_DIR /var/mail", "MAIL_DIR", "/var/mail"},  // no final newline
      {"MAIL_DIR\n", "MAIL_DIR", std::nullopt},
      {"MAIL_DIR   \t \n", "MAIL_DIR", std::nullopt},
      {"# MAIL_DIR /var/mail\n", "MAIL_DIR", std::nullopt},
      {"  \t# MAIL_DIR /var/mail\n", "MAIL_DIR", std::nullopt},
      {"#MAIL_DIR /var/mail\n", "MAIL_DIR", std::nullopt},
      // Only blanks and tabs lead a line; other white space is part of the
      // name, which is then unknown.
      {"\vMAIL_DIR /var/mail\n", "MAIL_DIR", std::nullopt},
      {"MAIL_DIR=/var/mail\n", "MAIL_DIR", std::nullopt},
      {"MAIL_DIR /old\nMAIL_DIR /new\n", "MAIL_DIR", "/new"},
      {"MAIL_DIR /old\nMAIL_DIR\n", "MAIL_DIR", "/old"},
      {"\n\n   \n\t\nTARNIX_CMD /usr/local/sbin/site-cleanup\n", "TARNIX_CMD",
       "/usr/local/sbin/site-cleanup"},
      {"FORCE_SHADOW yes\r\nMAIL_FILE .mail\r\n", "MAIL_FILE", ".mail"},
  };
  for (const Case& c : kCases) {
    // The file is read only once per reset, so without this each later case would see the values
    // of the first.
    defs_reset();
    use_file(c.line);
    std::optional<std::string> value;
    // Some cases hold unknown names and cause messages; capture keeps them out of the test's
    // output. Their text is checked in UnknownAndIgnoredItems.
    capture([&] { value = str_of(c.name); });
    EXPECT_EQ(c.value, value) << c.line;
  }
}

TEST_F(LoginDefsTest, LongLinesAreReadWhole) {
  // A line is one line, whatever its length: the tail of a long comment
  // sets nothing, and a long value is kept whole.
  const std::string comment = "#" + std::string(1022, 'x');
  const std::string long_value = "/var/" + std::string(3000, 'm');
  // The first comment is 1 + 1022 = 1023 characters, just what fgets returns for a buffer of 1024,
  // so a reader taking such pieces for lines would find UMASK at the start of one. The 5000 blanks
  // do the same for other sizes: a piece cut among them would start with blanks, which are
  // skipped, and then SU_NAME.
  use_file(comment + "UMASK 027\n" + "# " + std::string(5000, ' ') +
           "SU_NAME toor\n" + "MAIL_DIR " + long_value + "\n" +
           "MAIL_FILE .mail\n");
  EXPECT_EQ(std::nullopt, str_of("UMASK"));
  EXPECT_EQ(std::nullopt, str_of("SU_NAME"));
  EXPECT_EQ(long_value, str_of("MAIL_DIR").value_or("?"));
  // The item after the long value shows that reading resumes at the right line.
  EXPECT_EQ(".mail", str_of("MAIL_FILE").value_or("?"));
}

TEST_F(LoginDefsTest, UnknownAndIgnoredItems) {
  // Names are matched by case, so mail_dir is unknown although MAIL_DIR is kept. ULIMIT and
  // YESCRYPT_COST_FACTOR are ignored items and must not appear among the messages.
  use_file(
      "mail_dir /var/mail\n"
      "ULIMIT 2000\n"
      "NO_SUCH_ITEM 1\n"
      "YESCRYPT_COST_FACTOR 5\n"
      "BCRYPT_ROUNDS 12\n"
      "MAIL_DIR /var/mail\n");
  Output output = capture([] {
    EXPECT_EQ("/var/mail", str_of("MAIL_DIR").value_or("?"));
    EXPECT_EQ(std::nullopt, str_of("ULIMIT"));
  });
  // Unknown names are reported in file order when the file is loaded, once each; the second lookup
  // adds nothing.
  EXPECT_EQ(
      "configuration error - unknown item 'mail_dir' (notify administrator)\n"
      "configuration error - unknown item 'NO_SUCH_ITEM' (notify "
      "administrator)\n"
      "configuration error - unknown item 'BCRYPT_ROUNDS' (notify "
      "administrator)\n",
      output.err);

  // Asking for an unknown name reports it too; an ignored one is silent.
  output = capture([] {
    EXPECT_EQ(nullptr, defs_str("NOT_AN_ITEM"));
    // An ignored item behaves like an unset one: false here, and the caller's default for the
    // number below.
    EXPECT_FALSE(defs_bool("QUOTAS_ENAB"));
    EXPECT_EQ(5u, defs_uint("PASS_MAX_LEN", 5));
  });
  EXPECT_EQ(
      "configuration error - unknown item 'NOT_AN_ITEM' (notify "
      "administrator)\n",
      output.err);
  EXPECT_EQ("", output.out);
}

TEST_F(LoginDefsTest, BooleanValues) {
  struct Case {
    const char* value;
    bool result;
  };
  // Only the whole word "yes" is true, in any mix of case; "y", "true" and "1" are all false.
  const Case kCases[] = {{"yes", true}, {"YES", true},   {"Yes", true},
                         {"yEs", true}, {"y", false},    {"true", false},
                         {"1", false},  {"yes!", false}, {"\"\"", false},
                         {"no", false}};
  for (const Case& c : kCases) {
    defs_reset();
    use_file(std::string("USERGROUPS_ENAB ") + c.value + "\n");
    EXPECT_EQ(c.result, defs_bool("USERGROUPS_ENAB")) << c.value;
  }
  defs_reset();
  use_file("");
  EXPECT_FALSE(defs_bool("USERGROUPS_ENAB"));
}

TEST_F(LoginDefsTest, NumericValues) {
  struct Case {
    const char* value;
    unsigned int result;
    bool message;
  };
  // The prefix chooses the base: 0x10 and 020 are both 16, and 08 fails because 8 is no octal
  // digit. The largest value taken is 2147483647; one more is refused, as is 4294967296, which
  // would wrap to 0 in 32 bits. The default 9 equals none of the accepted values, so it shows that
  // parsing failed.
  const Case kCases[] = {
      {"16", 16, false},
      {"0x10", 16, false},
      {"020", 16, false},
      {"0", 0, false},
      {"+16", 16, false},
      {"2147483647", 2147483647u, false},
      {"-1", 9, true},
      {"12abc", 9, true},
      {"2147483648", 9, true},
      {"4294967296", 9, true},
      {"99999999999999999999", 9, true},
      {"08", 9, true},
      {"\"\"", 9, true},
      {"1 2", 9, true},
  };
  for (const Case& c : kCases) {
    defs_reset();
    use_file(std::string("MAX_MEMBERS_PER_GROUP ") + c.value + "\n");
    unsigned int result = 0;
    Output output =
        capture([&] { result = defs_uint("MAX_MEMBERS_PER_GROUP", 9); });
    EXPECT_EQ(c.result, result) << c.value;
    // The message quotes the value as stored, not as written in the file: \"\" appears as ''. The
    // stored text is still there after the failed conversion.
    const std::optional<std::string> stored = str_of("MAX_MEMBERS_PER_GROUP");
    const std::string expected =
        c.message ? "configuration error - cannot parse MAX_MEMBERS_PER_GROUP "
                    "value: '" +
                        stored.value_or("?") + "'"
                  : "";
    EXPECT_EQ(expected, output.err) << c.value;
  }
}

TEST_F(LoginDefsTest, FileIsReadOnceOnFirstRequest) {
  use_file("MAIL_DIR /first\n");
  // This request loads the file; everything changed after it must have no effect.
  EXPECT_EQ("/first", str_of("MAIL_DIR").value_or("?"));
  // Neither a changed file nor another path is read again.
  ASSERT_TRUE(harness::write_file(path_, "MAIL_DIR /second\n"));
  std::string other = dir_ / "other.defs";
  ASSERT_TRUE(harness::write_file(other, "MAIL_DIR /third\n"));
  defs_set_file(other.c_str());
  EXPECT_EQ("/first", str_of("MAIL_DIR").value_or("?"));
  // Asking for an item that the file did not set does not cause another read either.
  EXPECT_EQ(nullptr, defs_str("MAIL_FILE"));
}

TEST_F(LoginDefsTest, StoreReadsTheFileFirstAndReplaces) {
  use_file("MAIL_DIR /from/file\nUMASK 022\n");
  // The store is the first request here, so it has to load the file before it sets the value; a
  // load after it would put /from/file back. UMASK below shows that the file was read.
  EXPECT_EQ(0, defs_store("MAIL_DIR", "/stored"));
  EXPECT_EQ("/stored", str_of("MAIL_DIR").value_or("?"));
  EXPECT_EQ("022", str_of("UMASK").value_or("?"));
  Output output = capture([] {
    // Both names are refused with -1, but only the unknown one is reported.
    EXPECT_EQ(-1, defs_store("ULIMIT", "1"));
    EXPECT_EQ(-1, defs_store("BOGUS", "1"));
  });
  EXPECT_EQ(
      "configuration error - unknown item 'BOGUS' (notify administrator)\n",
      output.err);
  // The file does not set FORCE_SHADOW: a lookup finds the entry of a kept item whether or not it
  // has a value.
  EXPECT_NE(nullptr, defs_lookup("FORCE_SHADOW"));
  EXPECT_STREQ("FORCE_SHADOW", defs_lookup("FORCE_SHADOW")->name);
}

// Runs the first request in a child; its exit status and what it printed.
struct FatalRun {
  int status;
  std::string out, err;
};
// The callers make no request before this one, so the request in the child is the one that reads
// the file.
FatalRun first_request_in_child(const std::string& path, bool unprivileged) {
  TempDir results;
  // Open to everyone, because the child may have dropped to user 65534 by the time it creates its
  // output files here.
  chmod(results.path().c_str(), 0777);
  const std::string err_path = results / "err";
  const std::string out_path = results / "out";
  FatalRun run;
  run.status = in_child([&] {
    if (unprivileged) {
      // The group goes first: once the user id is no longer root's, the process may not change its
      // group.
      ASSERT_TRUE(setgid(65534) == 0 && setuid(65534) == 0)
          << "cannot drop to nobody";
    }
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_TRUE(err_fd >= 0 && out_fd >= 0) << "cannot redirect the output";
    // Redirected only after the checks above, so that their failure messages do not end up in the
    // captured files.
    dup2(err_fd, 2);
    dup2(out_fd, 1);
    defs_set_file(path.c_str());
    defs_bool("USERGROUPS_ENAB");  // does not return when the read is fatal
  });
  // "?" stands for a file that could not be read, which keeps that case apart from an empty
  // output.
  run.err = harness::read_file(err_path).value_or("?");
  run.out = harness::read_file(out_path).value_or("?");
  return run;
}

TEST_F(LoginDefsTest, NameLeadingNowhereIsNoFileAndADirectoryEndsTheProcess) {
  ASSERT_TRUE(harness::write_file(path_, "MAIL_DIR /x\n"));
  const std::string loop = dir_ / "loop";
  // The link names itself, so following it can only end in ELOOP.
  ASSERT_EQ(0, symlink(loop.c_str(), loop.c_str()));
  // Status 0 with no message means that the request returned as it does for a missing file; the
  // directory case has to end the child with status 1.
  const struct {
    std::string path;
    int status;
    std::string err;
  } cases[] = {
      // A name that leads nowhere gives no definitions.
      {path_ + "/below-a-file", 0, ""},  // ENOTDIR
      {loop, 0, ""},                     // ELOOP
      // A directory is no definitions file.
      {dir_.path(), 1, "tarnix: " + dir_.path() + " is not a regular file\n"},
  };
  for (const auto& c : cases) {
    FatalRun run = first_request_in_child(c.path, false);
    EXPECT_EQ(c.status, run.status) << c.path;
    EXPECT_EQ(c.err, run.err) << c.path;
    EXPECT_EQ("", run.out) << c.path;
  }
}

TEST_F(LoginDefsTest, PermissionDeniedEndsTheProcess) {
  ASSERT_TRUE(harness::write_file(path_, "MAIL_DIR /x\n", 0600));
  // Root is not refused by the mode: run the request as another user then.
  bool drop = harness::is_root();
  if (drop) {
    // Others need search permission on the directory to reach the file, so that it is the file's
    // own mode, 0600, that refuses them.
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
  } else {
    ASSERT_EQ(0, chmod(path_.c_str(), 0));  // the owner itself is refused
  }
  FatalRun run = first_request_in_child(path_, drop);
  EXPECT_EQ(1, run.status);
  // Being refused ends the process with status 1 but prints nothing to standard error, unlike the
  // directory case above.
  EXPECT_EQ("", run.err);
}

}  // namespace
