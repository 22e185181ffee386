// The passwd binding: the line parser, the id field parsers, the field test,
// the writer, and the file written back through the engine.
#include "accountdb/passwdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "bindings_fixture.h"
#include "harness.h"

using bindings_test::close_and_unlock;
using bindings_test::write_to_string;
using harness::read_file;
using harness::TempDir;
using harness::write_file;

namespace {

// Each accepted row gives the ids the parser must return; for a rejected row the ids are
// placeholders that are not compared, because the loop moves on once the parser has returned null.
TEST(ParsePasswdLine, TakesSevenFieldsWithDecimalIds) {
  struct Case {
    std::string line;
    bool valid;
    uid_t uid;
    gid_t gid;
  };
  const Case cases[] = {
      {"root:x:0:0:root:/root:/bin/sh", true, 0, 0},
      {"ann:x:1000:100:Ann,,,:/home/ann:/bin/bash", true, 1000, 100},
      {"::1:2:::", true, 1, 2},       // empty texts are accepted
      {"ann:x:+5:5:::", true, 5, 5},  // one sign
      {"ann:x: 5:5:::", true, 5, 5},  // leading blank
      {"ann:x:-0:0:::", true, 0, 0},
      {"ann:x:4294967295:4294967295:::", true, 4294967295u, 4294967295u},
      {"ann:x:1:1:a\x01\x7f\xff:/h:/s", true, 1, 1},  // non-printable bytes
      {"ann:x:1:1:\t:/h:/s", true, 1, 1},
      {"root:x:0:0:root:/root", false, 0, 0},           // six fields
      {"root:x:0:0:root:/root:/bin/sh:", false, 0, 0},  // eight fields
      {"root:x:0:0:root:/root:/bin:sh", false, 0, 0},
      {"", false, 0, 0},
      {"root", false, 0, 0},
      {"ann:x::1:::", false, 0, 0},  // empty uid
      {"ann:x:1::::", false, 0, 0},  // empty gid
      {"ann:x:-1:1:::", false, 0, 0},
      {"ann:x:4294967296:1:::", false, 0, 0},
      {"ann:x:1:99999999999999999999:::", false, 0, 0},
      {"ann:x:1a:1:::", false, 0, 0},
      {"ann:x:5 :1:::", false, 0, 0},
      {"ann:x:0x10:1:::", false, 0, 0},
  };
  for (const Case& c : cases) {
    struct passwd* pw = parse_passwd_line(c.line.c_str());
    // An assertion rather than an expectation: a row that should parse but gives null ends the
    // test here, before the id checks could dereference the null pointer.
    ASSERT_EQ(c.valid, pw != nullptr) << c.line;
    if (pw == nullptr) continue;
    EXPECT_EQ(c.uid, pw->pw_uid) << c.line;
    EXPECT_EQ(c.gid, pw->pw_gid) << c.line;
  }
}

TEST(ParsePasswdLine, FieldsOfALineOfAnyLength) {
  struct passwd* pw = parse_passwd_line("root:x:0:0:root:/root:/bin/sh");
  ASSERT_NE(nullptr, pw);
  EXPECT_STREQ("root", pw->pw_name);
  EXPECT_STREQ("x", pw->pw_passwd);
  EXPECT_STREQ("root", pw->pw_gecos);
  EXPECT_STREQ("/root", pw->pw_dir);
  EXPECT_STREQ("/bin/sh", pw->pw_shell);

  // An account is an account however long its line; a shorter line after
  // a long one is parsed whole too.
  for (size_t length : {1023, 1024, 5000, 70000, 12}) {
    std::string prefix = "u:x:1:1::/h:";
    // The prefix is 12 characters long, so length 1023 gives a shell of 1011 letters and length 12
    // gives an empty one. A length below 12 would wrap the unsigned subtraction around to a huge
    // count.
    std::string line = prefix + std::string(length - prefix.size(), 's');
    pw = parse_passwd_line(line.c_str());
    ASSERT_NE(nullptr, pw) << length;
    // The left side is a std::string, so this compares the text of the whole shell field; a shell
    // cut short at some buffer size would show up here.
    EXPECT_EQ(line.substr(prefix.size()), pw->pw_shell) << length;
    EXPECT_STREQ("/h", pw->pw_dir) << length;
  }
}

// Both id parsers go through the same table, and both must report success as 1 and leave the
// output alone on failure.
TEST(ParseIdField, AcceptsWholeNumbersUpTo32Bits) {
  struct Case {
    const char* text;
    bool valid;
    unsigned int value;
  };
  // The out-of-range rows catch silent truncation: 4294967296 and -4294967296 both become 0 when
  // cut to 32 bits, and 9223372036854775808 is one more than a signed 64-bit number can hold. The
  // sign alone is no reason to refuse, since -0 is accepted as 0.
  constexpr Case cases[] = {
      {"0", true, 0},
      {"12", true, 12},
      {"+12", true, 12},
      {" 12", true, 12},
      {"-0", true, 0},
      {"4294967295", true, 4294967295u},
      {"", false, 0},
      {"-1", false, 0},
      {"12x", false, 0},
      {"12 ", false, 0},
      {"4294967296", false, 0},
      {"-4294967296", false, 0},
      {"9223372036854775808", false, 0},
  };
  for (const Case& c : cases) {
    // 77 is a marker that no row has as its value. After a refused text both variables must still
    // hold it, which shows that the parsers write their output only on success.
    uid_t uid = 77;
    gid_t gid = 77;
    EXPECT_EQ(c.valid, parse_uid_field(c.text, &uid) == 1) << c.text;
    EXPECT_EQ(c.valid, parse_gid_field(c.text, &gid) == 1) << c.text;
    EXPECT_EQ(c.valid ? c.value : 77u, uid) << c.text;
    EXPECT_EQ(c.valid ? c.value : 77u, gid) << c.text;
  }
}

// The three results are -1 for a null text or one with a forbidden character, 1 for a text with a
// non-printable character, and 0 for the rest. A forbidden character outranks a non-printable one:
// \x7f followed by a colon gives -1, not 1.
TEST(CheckField, ForbiddenAndNonPrintable) {
  struct Case {
    const char* text;
    const char* forbidden;
    int result;
  };
  constexpr Case cases[] = {
      {nullptr, ":\n", -1}, {"", ":\n", 0},          {"ann", ":\n", 0},
      {"a:b", ":\n", -1},   {"a\nb", ":\n", -1},     {"a,b", ",:\n", -1},
      {"a,b", ":\n", 0},    {"a\tb", ":\n", 1},      {"\x01", ":\n", 1},
      {"\x7f:", ":\n", -1}, {"Ann Smith", ":\n", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, check_field(c.text, c.forbidden))
        << (c.text ? c.text : "(null)") << " / " << c.forbidden;
  }
}

// The texts are static arrays because struct passwd holds plain char pointers that must outlive
// this call. Every record returned shares them, so a test may point a field elsewhere but must not
// write into the text. The values follow glibc's member order.
struct passwd sample_passwd() {
  static char name[] = "ann", pass[] = "x", gecos[] = "Ann",
              dir[] = "/home/ann", shell[] = "/bin/sh";
  return {name, pass, 1000, 100, gecos, dir, shell};
}

// Starts from a record the writer accepts and spoils one field at a time, so that a refusal can
// only come from that field.
TEST(WritePasswdEntry, RefusesUnwritableRecords) {
  std::string out;
  EXPECT_EQ(-1, write_to_string(write_passwd_entry, nullptr, &out));

  struct Mutation {
    const char* what;
    void (*apply)(struct passwd*);
  };
  // Static, so that the lambdas below can name them without a capture; a lambda with captures
  // would not convert to the function pointer in Mutation.
  static char colon[] = "a:b", newline[] = "a\nb";
  const Mutation refused[] = {
      {"name with colon", [](struct passwd* p) { p->pw_name = colon; }},
      {"password with newline",
       [](struct passwd* p) { p->pw_passwd = newline; }},
      {"null password", [](struct passwd* p) { p->pw_passwd = nullptr; }},
      {"uid all ones",
       [](struct passwd* p) { p->pw_uid = static_cast<uid_t>(-1); }},
      {"gid all ones",
       [](struct passwd* p) { p->pw_gid = static_cast<gid_t>(-1); }},
      {"comment with colon", [](struct passwd* p) { p->pw_gecos = colon; }},
      {"comment with newline", [](struct passwd* p) { p->pw_gecos = newline; }},
      {"home with colon", [](struct passwd* p) { p->pw_dir = colon; }},
      {"shell with newline", [](struct passwd* p) { p->pw_shell = newline; }},
  };
  for (const Mutation& m : refused) {
    // A fresh record for each row keeps one mutation from leaking into the next.
    struct passwd pw = sample_passwd();
    m.apply(&pw);
    EXPECT_EQ(-1, write_to_string(write_passwd_entry, &pw, &out)) << m.what;
    // A refusal must not leave part of a line behind, even when the bad field is the last one, as
    // with the shell.
    EXPECT_EQ("", out) << m.what;
  }

  static char tab[] = "Ann\tSmith";
  struct passwd pw = sample_passwd();
  pw.pw_gecos = tab;
  // One below the all-ones value that the writer refuses above. The parser is wider here: it
  // accepts 4294967295, so a record can be read that cannot be written again. The tab shows that a
  // non-printable character alone does not stop the writer.
  pw.pw_uid = 4294967294u;
  EXPECT_EQ(0, write_to_string(write_passwd_entry, &pw, &out));
  EXPECT_EQ("ann:x:4294967294:100:Ann\tSmith:/home/ann:/bin/sh\n", out);
}

TEST(WritePasswdEntry, RoundTripsThroughTheParser) {
  struct passwd pw = sample_passwd();
  std::string out;
  ASSERT_EQ(0, write_to_string(write_passwd_entry, &pw, &out));
  ASSERT_EQ('\n', out.back());
  // The writer ends its line with a newline, while the parser tests pass lines without one, so it
  // is taken off before parsing.
  out.pop_back();
  struct passwd* back = parse_passwd_line(out.c_str());
  ASSERT_NE(nullptr, back) << out;
  EXPECT_STREQ(pw.pw_name, back->pw_name);
  EXPECT_STREQ(pw.pw_passwd, back->pw_passwd);
  EXPECT_EQ(pw.pw_uid, back->pw_uid);
  EXPECT_EQ(pw.pw_gid, back->pw_gid);
  EXPECT_STREQ(pw.pw_gecos, back->pw_gecos);
  EXPECT_STREQ(pw.pw_dir, back->pw_dir);
  EXPECT_STREQ(pw.pw_shell, back->pw_shell);
}

TEST(CopyPasswd, DeepCopyAndRelease) {
  struct passwd pw = sample_passwd();
  struct passwd* copy = copy_passwd(&pw);
  ASSERT_NE(nullptr, copy);
  // On char pointers this compares addresses, not text: the copy must have its own storage, while
  // the checks after it compare the contents.
  EXPECT_NE(pw.pw_name, copy->pw_name);
  EXPECT_NE(pw.pw_passwd, copy->pw_passwd);
  EXPECT_STREQ("ann", copy->pw_name);
  EXPECT_STREQ("/home/ann", copy->pw_dir);
  EXPECT_EQ(1000u, copy->pw_uid);
  EXPECT_STREQ("ann", passwd_key(copy));
  free_passwd(copy);

  // A record without password text is released all the same.
  copy = copy_passwd(&pw);
  ASSERT_NE(nullptr, copy);
  // The field is freed by hand and then set to null, so that free_passwd meets a record without
  // password text and does not free the same block twice.
  free(copy->pw_passwd);
  copy->pw_passwd = nullptr;
  free_passwd(copy);
}

// The text is overwritten up to its end and no further; null is ignored.
TEST(WipeText, ZeroesTheWholeTextAndNothingAfterIt) {
  char buffer[] = "secret\0kept";
  wipe_text(buffer);
  // The length is given explicitly because a string built from the pointer alone would stop at the
  // first zero byte. The 11 bytes compared are six wiped letters, the terminator that was already
  // zero, and the four letters of "kept".
  EXPECT_EQ(std::string(7, '\0') + "kept",
            std::string(buffer, sizeof buffer - 1));
  char empty[] = "\0kept";
  wipe_text(empty);
  EXPECT_EQ(std::string(1, '\0') + "kept",
            std::string(empty, sizeof empty - 1));
  wipe_text(nullptr);
  wipe_and_free(nullptr);
}

// A passwd file edited through the engine: what was not changed comes back
// byte for byte, what was changed goes through the writer, and a record
// the writer refuses leaves the old file in place.
class PasswdFile : public ::testing::Test {
 protected:
  // The database name is set through a global call, so each test points it at its own temporary
  // file before anything is opened.
  void SetUp() override {
    path_ = dir_.file("passwd");
    ASSERT_EQ(1, pwdb_set_name(path_.c_str()));
    EXPECT_EQ(path_, pwdb_name());
  }
  // The content is written first, then the lock is taken and the database opened for writing.
  // Tests that use this end with close_and_unlock, which undoes both steps.
  void open_for_edit(const std::string& content) {
    write_file(path_, content);
    ASSERT_EQ(1, pwdb_lock());
    ASSERT_EQ(1, pwdb_open(O_CREAT | O_RDWR));
  }

  TempDir dir_;
  std::string path_;
};

// Mixes records with lines that are not records: one without fields, a blank one, and "+nis",
// whose id fields are empty. Bob's comment holds a non-printable byte and a trailing blank, and
// the last line has no newline, so any tidying of untouched lines would show.
const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "ann:x:1000:1000:Ann:/home/ann:/bin/sh\n"
    "broken line without fields\n"
    "\n"
    "bob:x:1001:1001:B\x01ob :/home/bob:/bin/sh\n"
    "+nis::::::\n"
    "carl:x:1002:1002::/home/carl:/bin/sh";

TEST_F(PasswdFile, RemovalKeepsEveryOtherLineExactly) {
  open_for_edit(kPasswd);
  const struct passwd* ann = pwdb_locate("ann");
  ASSERT_NE(nullptr, ann);
  EXPECT_EQ(1000u, ann->pw_uid);
  // The line has seven fields, but its empty ids keep it from being a record. It cannot be looked
  // up, yet it must survive the rewrite below.
  EXPECT_EQ(nullptr, pwdb_locate("+nis"));
  ASSERT_EQ(1, pwdb_remove("ann"));
  ASSERT_EQ(1, close_and_unlock(&passwd_db));
  // The one difference besides Ann's missing line is the newline now ending Carl's.
  EXPECT_EQ(
      "root:x:0:0:root:/root:/bin/sh\n"
      "broken line without fields\n"
      "\n"
      "bob:x:1001:1001:B\x01ob :/home/bob:/bin/sh\n"
      "+nis::::::\n"
      "carl:x:1002:1002::/home/carl:/bin/sh\n",
      read_file(path_));
  // The backup holds the file as it was before the edit, including the missing newline at its end.
  EXPECT_EQ(kPasswd, read_file(path_ + "-"));
}

// The engine's copy of a record stays in the database's arena until the
// close, but the password text of a record that is removed or replaced is
// overwritten with zero bytes at once.
TEST_F(PasswdFile, ARemovedOrReplacedRecordHasItsPasswordWiped) {
  open_for_edit(
      "ann:$6$ann-secret:1000:1000:Ann:/home/ann:/bin/sh\n"
      "bob:$6$bob-secret:1001:1001:Bob:/home/bob:/bin/sh\n");
  const struct passwd* ann = pwdb_locate("ann");
  const struct passwd* bob = pwdb_locate("bob");
  ASSERT_NE(nullptr, ann);
  ASSERT_NE(nullptr, bob);
  // These pointers lead into the engine's own records and are read after the removal and the
  // update. That works only until the close, which gives up the arena.
  const char* ann_secret = ann->pw_passwd;
  const char* bob_secret = bob->pw_passwd;
  // Both passwords are 13 characters long, so one string of 13 zero bytes serves for both. The
  // comparisons pass its size because the wiped text now ends at its first byte.
  const std::string wiped(strlen("$6$ann-secret"), '\0');
  ASSERT_EQ("$6$ann-secret", std::string(ann_secret));
  ASSERT_EQ(1, pwdb_remove("ann"));
  EXPECT_EQ(wiped, std::string(ann_secret, wiped.size())) << "removed";

  struct passwd* changed = copy_passwd(bob);
  ASSERT_NE(nullptr, changed);
  // The fields of a copied record are heap blocks that free_passwd releases, so a new text has to
  // replace the old one in the same way: free, then strdup.
  free(changed->pw_gecos);
  changed->pw_gecos = strdup("Bob Smith");
  ASSERT_EQ(1, pwdb_update(changed));
  free_passwd(changed);
  EXPECT_EQ(wiped, std::string(bob_secret, wiped.size())) << "replaced";
  // The new record carries the same password text in storage of its own, so wiping the old record
  // must not touch it. The caller's copy is already freed by now, so the engine cannot be relying
  // on that either.
  EXPECT_STREQ("$6$bob-secret", pwdb_locate("bob")->pw_passwd);
  ASSERT_EQ(1, close_and_unlock(&passwd_db));
  EXPECT_EQ("bob:$6$bob-secret:1001:1001:Bob Smith:/home/bob:/bin/sh\n",
            read_file(path_));
}

// Ann's uid is written as 01000 in the file and comes back as 1000, which proves that her line was
// produced anew from the parsed record and not patched. Root's line is copied through.
TEST_F(PasswdFile, ChangedRecordGoesThroughTheWriter) {
  open_for_edit(
      "root:x:0:0:root:/root:/bin/sh\nann:x:01000:1000:Ann:/home/ann:/bin/"
      "sh\n");
  struct passwd* ann = copy_passwd(pwdb_locate("ann"));
  ASSERT_NE(nullptr, ann);
  free(ann->pw_gecos);
  ann->pw_gecos = strdup("Ann Smith");
  ASSERT_EQ(1, pwdb_update(ann));
  free_passwd(ann);
  ASSERT_EQ(1, close_and_unlock(&passwd_db));
  EXPECT_EQ(
      "root:x:0:0:root:/root:/bin/sh\nann:x:1000:1000:Ann "
      "Smith:/home/ann:/bin/sh\n",
      read_file(path_));
}

TEST_F(PasswdFile, RefusedFieldLeavesTheOldFile) {
  const std::string before =
      "root:x:0:0:root:/root:/bin/sh\nann:x:1000:1000:Ann:/home/ann:/bin/sh\n";
  open_for_edit(before);
  struct passwd* ann = copy_passwd(pwdb_locate("ann"));
  ASSERT_NE(nullptr, ann);
  free(ann->pw_gecos);
  ann->pw_gecos = strdup("Ann:Smith");
  // The update itself accepts the colon; the refusal comes when the writer runs at the close,
  // which then returns 0.
  ASSERT_EQ(1, pwdb_update(ann));
  free_passwd(ann);
  EXPECT_EQ(0, close_and_unlock(&passwd_db));
  EXPECT_EQ(before, read_file(path_));
  // The new content is prepared under the name with a plus sign, and a failed close must not leave
  // that file behind.
  EXPECT_FALSE(harness::path_exists(path_ + "+"));
}

// Reading needs no lock. The walk skips the malformed line, the blank one and "+nis", and still
// reaches Carl, whose line has no newline.
TEST_F(PasswdFile, ReadOnlyWalkSeesRecordsInFileOrder) {
  write_file(path_, kPasswd);
  ASSERT_EQ(1, pwdb_open(O_RDONLY));
  std::string names;
  ASSERT_EQ(1, pwdb_rewind());
  while (const struct passwd* pw = pwdb_next())
    names += std::string(pw->pw_name) + ",";
  EXPECT_EQ("root,ann,bob,carl,", names);
  EXPECT_EQ(1, pwdb_close());
}

}  // namespace
