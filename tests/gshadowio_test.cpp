// The gshadow binding: copy and release, the writer's field test, the
// presence test, and the file written back through the engine.
#include "accountdb/gshadowio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bindings_fixture.h"
#include "harness.h"

using bindings_test::close_and_unlock;
using bindings_test::list_of;
using bindings_test::LoginDefs;
using bindings_test::make_list;
using bindings_test::write_to_string;
using harness::read_file;
using harness::TempDir;
using harness::write_file;

namespace {

using List = std::vector<std::string>;

// The writer must refuse an entry whose line would parse back as something else. Each case pairs
// an entry with the result expected from write_gshadow_entry, and a null entry is refused as well.
TEST(WriteGshadowEntry, RefusesWhatWouldNotReadBack) {
  std::string out;
  EXPECT_EQ(-1, write_to_string(write_gshadow_entry, nullptr, &out));
  // Writable arrays, since the sgrp fields and the list elements are plain char pointers and
  // cannot point at string literals.
  static char staff[] = "staff", bang[] = "!", colon[] = "a:b", comma[] = "a,b",
              newline[] = "a\nb", alice[] = "alice", ctl[] = "b\x01";
  char* ok[] = {alice, ctl, nullptr};
  char* with_comma[] = {alice, comma, nullptr};
  char* with_colon[] = {colon, nullptr};
  char* with_newline[] = {newline, nullptr};
  char* none[] = {nullptr};
  static char backslash[] = "a\\";
  char* last_backslash[] = {alice, backslash, nullptr};
  char* inner_backslash[] = {backslash, alice, nullptr};
  struct Case {
    struct sgrp sg;
    int result;
  };
  // A comma is harmless in the password, which is never split, but the list member "a,b" after
  // "alice" would read back as three names. A colon shifts the fields: the name "a:b" would give
  // "a:b:!::", five fields where the parser takes four.
  const Case cases[] = {
      {{staff, bang, ok, ok}, 0},
      {{staff, bang, nullptr, nullptr}, 0},
      {{staff, comma, none, none}, 0},
      {{colon, bang, none, none}, -1},
      {{staff, newline, none, none}, -1},
      {{staff, nullptr, none, none}, -1},
      {{staff, bang, with_comma, none}, -1},
      {{staff, bang, none, with_comma}, -1},
      {{staff, bang, with_colon, none}, -1},
      {{staff, bang, none, with_newline}, -1},
      // A line ending in a backslash would be continued when read again;
      // the administrators are followed by a colon.
      {{staff, bang, none, last_backslash}, -1},
      {{staff, bang, none, inner_backslash}, 0},
      {{staff, bang, last_backslash, none}, 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    EXPECT_EQ(cases[i].result,
              write_to_string(write_gshadow_entry, &cases[i].sg, &out))
        << "case " << i;
  }
  // The loop compares only results, so case 0 is written again to pin the exact bytes. The control
  // byte 0x01 passes through unchanged.
  ASSERT_EQ(0, write_to_string(write_gshadow_entry, &cases[0].sg, &out));
  EXPECT_EQ("staff:!:alice,b\x01:alice,b\x01\n", out);
}

TEST(CopySgrp, DeepCopyAndRelease) {
  struct sgrp* parsed = sgetsgent("staff:!:alice:bob,carol");
  ASSERT_NE(nullptr, parsed);
  struct sgrp* copy = copy_sgrp(parsed);
  ASSERT_NE(nullptr, copy);
  // This parse overwrites the storage that parsed points to, so the checks below hold only if the
  // copy owns its strings and both lists.
  ASSERT_NE(nullptr, sgetsgent("other:x:y:z"));
  EXPECT_STREQ("staff", copy->sg_namp);
  EXPECT_STREQ("!", copy->sg_passwd);
  EXPECT_EQ((List{"alice"}), list_of(copy->sg_adm));
  EXPECT_EQ((List{"bob", "carol"}), list_of(copy->sg_mem));
  EXPECT_STREQ("staff", sgrp_key(copy));
  free_sgrp(copy);

  // Empty lists must come back as arrays holding just the terminator, not as null pointers,
  // because callers walk them without a check.
  copy = copy_sgrp(sgetsgent("e:::"));
  ASSERT_NE(nullptr, copy);
  ASSERT_NE(nullptr, copy->sg_adm);
  ASSERT_NE(nullptr, copy->sg_mem);
  // The password is freed by hand first so that it does not leak; free_sgrp must then cope with a
  // null field.
  free(copy->sg_passwd);
  copy->sg_passwd = nullptr;
  free_sgrp(copy);
}

class GshadowFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("gshadow");
    // The name outlives a test, and one test points it elsewhere, so it is set again before each
    // of them.
    ASSERT_EQ(1, sgdb_set_name(path_.c_str()));
  }
  // Leaves the database locked and open; the test ends the edit with close_and_unlock. A failed
  // ASSERT here returns from this helper only, not from the test.
  void open_for_edit(const std::string& content) {
    // The mode of a real gshadow, which only root may open for writing.
    write_file(path_, content, harness::is_root() ? 0400 : 0600);
    ASSERT_EQ(1, sgdb_lock());
    ASSERT_EQ(1, sgdb_open(O_CREAT | O_RDWR));
  }
  // Replaces both lists of an existing entry. The located entry is const, so a deep copy is
  // edited: its old strings and arrays are freed one by one, then new lists go in. The copy is
  // released right after sgdb_update, so the database must keep its own.
  void set_lists(const char* name, const List& admins, const List& members) {
    const struct sgrp* found = sgdb_locate(name);
    ASSERT_NE(nullptr, found) << name;
    struct sgrp* copy = copy_sgrp(found);
    ASSERT_NE(nullptr, copy);
    for (char** p = copy->sg_adm; *p; ++p) free(*p);
    for (char** p = copy->sg_mem; *p; ++p) free(*p);
    free(copy->sg_adm);
    free(copy->sg_mem);
    copy->sg_adm = make_list(admins);
    copy->sg_mem = make_list(members);
    ASSERT_EQ(1, sgdb_update(copy));
    free_sgrp(copy);
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(GshadowFile, PresenceFollowsTheFileOrForceShadow) {
  {
    // Empty settings leave the file alone to decide. The block ends this object before the one
    // with FORCE_SHADOW is made.
    LoginDefs defs("");
    EXPECT_FALSE(sgdb_present());
    write_file(path_, "");
    EXPECT_TRUE(sgdb_present());
    // A regular file used as a directory makes the lookup fail with ENOTDIR rather than ENOENT;
    // that too counts as absent.
    write_file(dir_.file("plain"), "");
    ASSERT_EQ(1, sgdb_set_name(dir_.file("plain/gshadow").c_str()));
    EXPECT_FALSE(sgdb_present());
    ASSERT_EQ(0, symlink("loop", dir_.file("loop").c_str()));
    ASSERT_EQ(1, sgdb_set_name(dir_.file("loop").c_str()));
    EXPECT_FALSE(sgdb_present());  // a loop leads to no file
  }
  // Nothing creates "none", so a true result can come only from the setting.
  ASSERT_EQ(1, sgdb_set_name(dir_.file("none").c_str()));
  LoginDefs defs("FORCE_SHADOW yes\n");
  EXPECT_TRUE(sgdb_present());
}

TEST_F(GshadowFile, UnchangedKeptChangedWrittenRefusedKeepsOldFile) {
  LoginDefs defs("");
  const std::string before =
      "root:*::\n"
      "staff:!:alice:bob\n"
      "adm:!::u1,\\\nu2\n"
      "junk\n"
      "ann:!::\n";
  open_for_edit(before);
  const struct sgrp* adm = sgdb_locate("adm");
  ASSERT_NE(nullptr, adm);
  EXPECT_EQ((List{"u1", "u2"}), list_of(adm->sg_mem));
  // Removing one entry forces a rewrite while the others stay untouched, including "junk", which
  // does not parse as an entry.
  ASSERT_EQ(1, sgdb_remove("ann"));
  ASSERT_EQ(1, close_and_unlock(&gshadow_db));
  // The continued line comes back as the physical lines it was read from.
  EXPECT_EQ("root:*::\nstaff:!:alice:bob\nadm:!::u1,\\\nu2\njunk\n",
            read_file(path_));

  const std::string kept = read_file(path_).value_or("");
  ASSERT_EQ(1, sgdb_lock());
  ASSERT_EQ(1, sgdb_open(O_CREAT | O_RDWR));
  set_lists("staff", {"alice"}, {"bob", "carol"});
  set_lists("adm", {}, {"u2"});  // a changed continued entry goes on one line
  ASSERT_EQ(1, close_and_unlock(&gshadow_db));
  EXPECT_EQ("root:*::\nstaff:!:alice:bob,carol\nadm:!::u2\njunk\n",
            read_file(path_));

  const std::string now = read_file(path_).value_or("");
  ASSERT_EQ(1, sgdb_lock());
  ASSERT_EQ(1, sgdb_open(O_CREAT | O_RDWR));
  // One member holding a comma, not two members. sgdb_update accepts it; the refusal comes when
  // the file is written, so the close returns 0 and the old content stays.
  set_lists("staff", {"alice"}, {"bob,eve"});
  EXPECT_EQ(0, close_and_unlock(&gshadow_db));
  EXPECT_EQ(now, read_file(path_));
}

TEST_F(GshadowFile, WalkAndDuplicates) {
  LoginDefs defs("");
  open_for_edit("a:!::\nb:!::\na:!::x\n");
  ASSERT_EQ(1, sgdb_rewind());
  // The walk yields both entries named "a" in file order, without merging them.
  List names;
  while (const struct sgrp* sg = sgdb_next()) names.push_back(sg->sg_namp);
  EXPECT_EQ((List{"a", "b", "a"}), names);
  EXPECT_EQ(0, sgdb_remove("a"));  // two entries of that name: nothing changes
  EXPECT_EQ(1, close_and_unlock(&gshadow_db));
  EXPECT_EQ("a:!::\nb:!::\na:!::x\n", read_file(path_));
}

}  // namespace
