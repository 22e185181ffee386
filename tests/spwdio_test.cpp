// The shadow binding: copy and release, the writer's field test, the
// presence test, and the file written back through the engine.
#include "accountdb/spwdio.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "bindings_fixture.h"
#include "harness.h"

using bindings_test::close_and_unlock;
using bindings_test::LoginDefs;
using bindings_test::write_to_string;
using harness::path_exists;
using harness::read_file;
using harness::TempDir;
using harness::write_file;

namespace {

struct spwd sample_spwd() {
  static char name[] = "ann", pass[] = "$6$salt$hash";
  return {
      name, pass, 19000, 0, 99999, 7, -1, -1, static_cast<unsigned long>(-1)};
}

TEST(WriteShadowEntry, RefusesWhatWouldNotReadBackAndReadsBackTheRest) {
  std::string out;
  EXPECT_EQ(-1, write_to_string(write_shadow_entry, nullptr, &out));

  static char colon[] = "a:b", newline[] = "a\nb", empty[] = "",
              ctl[] = "!\x01";
  struct Case {
    char* name;
    char* pass;
    int result;
  };
  struct spwd base = sample_spwd();
  const Case cases[] = {
      {colon, base.sp_pwdp, -1},   {base.sp_namp, colon, -1},
      {base.sp_namp, newline, -1}, {newline, base.sp_pwdp, -1},
      {base.sp_namp, nullptr, -1}, {base.sp_namp, empty, 0},
      {base.sp_namp, ctl, 0},
  };
  for (const Case& c : cases) {
    struct spwd sp = base;
    sp.sp_namp = c.name;
    sp.sp_pwdp = c.pass;
    EXPECT_EQ(c.result, write_to_string(write_shadow_entry, &sp, &out))
        << sp.sp_namp << " / " << (sp.sp_pwdp ? sp.sp_pwdp : "(null)");
  }

  ASSERT_EQ(0, write_to_string(write_shadow_entry, &base, &out));
  EXPECT_EQ("ann:$6$salt$hash:19000:0:99999:7:::\n", out);
  out.pop_back();
  struct spwd* back = sgetspent(out.c_str());
  ASSERT_NE(nullptr, back);
  EXPECT_STREQ("ann", back->sp_namp);
  EXPECT_STREQ("$6$salt$hash", back->sp_pwdp);
  EXPECT_EQ(19000, back->sp_lstchg);
  EXPECT_EQ(99999, back->sp_max);
  EXPECT_EQ(-1, back->sp_inact);
}

// The binding's parse: the C library's, without its endless retry on a
// refused line whose number is out of range. Run in a child under an alarm,
// so that a parse that never returns fails the test instead of hanging it.
TEST(ParseShadowLine, RefusedLinesReturnAtOnce) {
  struct Case {
    const char* line;
    bool parsed;
  };
  const Case cases[] = {
      {"ann::99999999999999999999::", false},
      {"ann:x:99999999999999999999999999", false},
      {"ann:x:1:2:3:4:5:6:7:8", false},
      {"not a shadow line", false},
      {"ann:$6$x:99999999999999999999:0:99999:7:::", false},
      {"ann:$6$x:4294967296:0:99999:7:::", false},
      {"ann:$6$x:19001:0:99999:7:::", true},
      {"bob:!:19002::::::", true},
  };
  // In a child, so that a parse that never returns ends with the alarm.
  int status = harness::in_child([&] {
    alarm(10);
    for (const Case& c : cases) {
      void* sp = shadow_db.operations->parse_record(c.line);
      EXPECT_EQ(c.parsed, sp != nullptr) << c.line;
    }
    auto* sp = static_cast<struct spwd*>(
        shadow_db.operations->parse_record("ann:$6$x:19001:0:99999:7::20000:"));
    ASSERT_NE(nullptr, sp) << "the sample line";
    EXPECT_STREQ("ann", sp->sp_namp);
    EXPECT_STREQ("$6$x", sp->sp_pwdp);
    EXPECT_EQ(19001, sp->sp_lstchg);
    EXPECT_EQ(99999, sp->sp_max);
    EXPECT_EQ(-1, sp->sp_inact);
    EXPECT_EQ(20000, sp->sp_expire);
  });
  EXPECT_EQ(0, status) << "the parse did not return (128 + the signal)";
}

TEST(CopySpwd, DeepCopyAndRelease) {
  struct spwd sp = sample_spwd();
  struct spwd* copy = copy_spwd(&sp);
  ASSERT_NE(nullptr, copy);
  EXPECT_NE(sp.sp_namp, copy->sp_namp);
  EXPECT_NE(sp.sp_pwdp, copy->sp_pwdp);
  EXPECT_STREQ("$6$salt$hash", copy->sp_pwdp);
  EXPECT_EQ(7, copy->sp_warn);
  EXPECT_EQ(static_cast<unsigned long>(-1), copy->sp_flag);
  EXPECT_STREQ("ann", spwd_key(copy));
  free_spwd(copy);

  copy = copy_spwd(&sp);
  ASSERT_NE(nullptr, copy);
  free(copy->sp_pwdp);
  copy->sp_pwdp = nullptr;
  free_spwd(copy);
}

class ShadowFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("shadow");
    ASSERT_EQ(1, spdb_set_name(path_.c_str()));
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(ShadowFile, PresenceFollowsTheFileOrForceShadow) {
  {
    LoginDefs defs("");
    EXPECT_FALSE(spdb_present());
    write_file(path_, "");
    EXPECT_TRUE(spdb_present());
  }
  ASSERT_EQ(0, unlink(path_.c_str()));
  {
    LoginDefs defs("FORCE_SHADOW yes\n");
    EXPECT_TRUE(spdb_present());
  }
}

// Absence counts only when it is certain: the name leads to no file
// (ENOENT, ENOTDIR, ELOOP). A file behind a failing existence test takes
// part, so that opening it reports the failure.
TEST_F(ShadowFile, PresenceIsAbsentOnlyWhenCertain) {
  LoginDefs defs("");
  write_file(dir_.file("plain"), "");
  ASSERT_EQ(1, spdb_set_name(dir_.file("plain/shadow").c_str()));  // ENOTDIR
  EXPECT_FALSE(spdb_present());
  ASSERT_EQ(1, spdb_set_name(dir_.file("none/shadow").c_str()));  // ENOENT
  EXPECT_FALSE(spdb_present());
  ASSERT_EQ(0, symlink("loop", dir_.file("loop").c_str()));
  ASSERT_EQ(1, spdb_set_name(dir_.file("loop").c_str()));  // ELOOP
  EXPECT_FALSE(spdb_present());

  SKIP_UNLESS_ROOT("a directory that another user cannot search");
  // An unprivileged process cannot search a root-only directory: EACCES.
  ASSERT_EQ(0, mkdir(dir_.file("closed").c_str(), 0700));
  write_file(dir_.file("closed/shadow"), "");
  ASSERT_EQ(1, spdb_set_name(dir_.file("closed/shadow").c_str()));
  ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
  EXPECT_EQ(
      0, harness::in_child([&] {
        ASSERT_TRUE(setgid(65534) == 0 && setuid(65534) == 0) << "cannot drop";
        ASSERT_TRUE(access(dir_.file("closed/shadow").c_str(), F_OK) != 0 &&
                    errno == EACCES)
            << "the file is not hidden from the user";
        EXPECT_TRUE(spdb_present());
      }));
}

TEST_F(ShadowFile, UnchangedLinesKeptAndChangedWritten) {
  LoginDefs defs("");
  const std::string before =
      "root:*:19000:0:99999:7:::\n"
      "ann:$6$x:19001:0:99999:7:::\n"
      "not a shadow line\n"
      "bob:!:19002::::::\n";
  write_file(path_, before, 0640);
  ASSERT_EQ(1, spdb_lock());
  ASSERT_EQ(1, spdb_open(O_CREAT | O_RDWR));
  ASSERT_NE(nullptr, spdb_locate("bob"));
  ASSERT_EQ(1, spdb_remove("ann"));
  ASSERT_EQ(1, close_and_unlock(&shadow_db));
  EXPECT_EQ("root:*:19000:0:99999:7:::\nnot a shadow line\nbob:!:19002::::::\n",
            read_file(path_));

  // A refused password text makes the whole write-back fail.
  const std::string kept = read_file(path_).value_or("");
  ASSERT_EQ(1, spdb_lock());
  ASSERT_EQ(1, spdb_open(O_CREAT | O_RDWR));
  struct spwd* root = copy_spwd(spdb_locate("root"));
  ASSERT_NE(nullptr, root);
  free(root->sp_pwdp);
  root->sp_pwdp = strdup("a:b");
  ASSERT_EQ(1, spdb_update(root));
  free_spwd(root);
  EXPECT_EQ(0, close_and_unlock(&shadow_db));
  EXPECT_EQ(kept, read_file(path_));
}

// Which lines the C library's parser takes as records, and that every line,
// record or not, comes back as it was when another line is removed.
TEST_F(ShadowFile, LinesAreRecordsOrRawAndComeBackExactly) {
  LoginDefs defs("");
  struct Case {
    const char* line;
    bool record;
  };
  constexpr Case cases[] = {
      {"ann:x:1:2:3:4:5:6:7", true},
      {"ann:x:::::::", true},
      {"ann:x:1:2:3:4:5:6", true},  // eight fields: written back as read
      {"ann::0x1::::::", false},
      {"ann:x:1:2:3:4:5:6:7:8", false},
      {"ann:x:abc::::::", false},
      {"ann:x:1 ::::::", false},
      {"ann:x", false},
      {"ann", false},
  };
  for (const Case& c : cases) {
    write_file(path_,
               std::string("root:*:19000:0:99999:7:::\n") + c.line + "\n",
               0640);
    ASSERT_EQ(1, spdb_lock());
    ASSERT_EQ(1, spdb_open(O_CREAT | O_RDWR));
    EXPECT_EQ(c.record, spdb_locate("ann") != nullptr) << c.line;
    ASSERT_EQ(1, spdb_remove("root"));
    ASSERT_EQ(1, close_and_unlock(&shadow_db));
    EXPECT_EQ(std::string(c.line) + "\n", read_file(path_)) << c.line;
  }
}

TEST_F(ShadowFile, ForcedShadowWithoutFileCreatesNothingUnlessChanged) {
  LoginDefs defs("FORCE_SHADOW yes\n");
  ASSERT_TRUE(spdb_present());
  ASSERT_EQ(1, spdb_lock());
  ASSERT_EQ(1, spdb_open(O_CREAT | O_RDWR));
  EXPECT_EQ(nullptr, spdb_locate("ann"));
  ASSERT_EQ(1, close_and_unlock(&shadow_db));
  EXPECT_FALSE(path_exists(path_));

  // A record added to the empty database creates the file, 0400.
  SKIP_UNLESS_ROOT("a file made from nothing is given to root");
  ASSERT_EQ(1, spdb_lock());
  ASSERT_EQ(1, spdb_open(O_CREAT | O_RDWR));
  struct spwd sp = sample_spwd();
  ASSERT_EQ(1, spdb_update(&sp));
  ASSERT_EQ(1, close_and_unlock(&shadow_db));
  EXPECT_EQ("ann:$6$salt$hash:19000:0:99999:7:::\n", read_file(path_));
  struct stat st;
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  EXPECT_EQ(0400u, st.st_mode & 07777);
  EXPECT_FALSE(path_exists(path_ + "-"));
}

}  // namespace
