// Backslash continuations of /etc/group and /etc/gshadow wherever a read
// buffer would end, and at the end of the file: through the engine, the
// gshadow stream reader, and whole deletions of the built command.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accountdb/commonio.h"
#include "accountdb/groupio.h"
#include "accountdb/gshadowio.h"
#include "bindings_fixture.h"
#include "harness.h"
#include "support/list.h"

namespace {

using bindings_test::close_and_unlock;
using bindings_test::list_of;
using bindings_test::LoginDefs;
using harness::read_file;
using harness::TempDir;
using harness::write_file;
using Members = std::vector<std::string>;

// The two files, through their own operations.
struct ListFile {
  const char* name;
  account_db* db;
  const char* head;  // the line up to its member list
  const char* next;  // a line that follows
  Members (*members)(const char* group);
  // Takes `member` out of the group's member list.
  int (*drop)(const char* group, const char* member);
};

const ListFile kFiles[] = {
    {"group", &group_db, "edge:x:9:", "next:x:10:\n",
     [](const char* g) {
       const struct group* gr = grdb_locate(g);
       return gr == nullptr ? Members{"<none>"} : list_of(gr->gr_mem);
     },
     [](const char* g, const char* member) {
       struct group* copy = copy_group(grdb_locate(g));
       char** old = copy->gr_mem;
       copy->gr_mem = del_list(old, member);
       int ok = grdb_update(copy);
       if (copy->gr_mem != old) free(copy->gr_mem);
       copy->gr_mem = old;
       free_group(copy);
       return ok;
     }},
    {"gshadow", &gshadow_db, "edge:!::", "next:!::\n",
     [](const char* g) {
       const struct sgrp* sg = sgdb_locate(g);
       return sg == nullptr ? Members{"<none>"} : list_of(sg->sg_mem);
     },
     [](const char* g, const char* member) {
       struct sgrp* copy = copy_sgrp(sgdb_locate(g));
       char** old = copy->sg_mem;
       copy->sg_mem = del_list(old, member);
       int ok = sgdb_update(copy);
       if (copy->sg_mem != old) free(copy->sg_mem);
       copy->sg_mem = old;
       free_sgrp(copy);
       return ok;
     }},
};

class ContinuedLines : public ::testing::Test {
 protected:
  void open(const ListFile& f, const std::string& content) {
    path_ = dir_.file(f.name);
    write_file(path_, content);
    ASSERT_EQ(1, db_set_name(f.db, path_.c_str()));
    ASSERT_EQ(1, db_lock(f.db));
    ASSERT_EQ(1, db_open(f.db, O_CREAT | O_RDWR)) << strerror(errno);
  }
  LoginDefs defs_{""};
  TempDir dir_;
  std::string path_;
};

// The first physical line of "edge" ends in a backslash at byte `offset`;
// its continuation holds ann and bob.
std::string edge_line(const ListFile& f, size_t offset) {
  std::string line = f.head;
  while (line.size() < offset - 1) line += 'm';
  return line + ",\\\nann,bob\n";
}

TEST_F(ContinuedLines, ABackslashAtAnyReadBufferEdgeContinues) {
  std::vector<size_t> offsets;
  for (size_t edge : {4096u, 8192u, 12288u, 65536u}) {
    for (size_t offset = edge - 4; offset <= edge + 1; ++offset)
      offsets.push_back(offset);
  }
  for (const ListFile& f : kFiles) {
    for (size_t offset : offsets) {
      std::string edge = edge_line(f, offset);
      ASSERT_EQ('\\', edge[offset]);
      std::string content = edge + f.next;
      std::string what = std::string(f.name) + " at " + std::to_string(offset);

      // The engine: ann and bob belong to the group, and an unchanged
      // group comes back as it was.
      open(f, content);
      Members members = f.members("edge");
      ASSERT_EQ(3u, members.size()) << what;
      EXPECT_EQ((Members{"ann", "bob"}),
                Members(members.begin() + 1, members.end()))
          << what;
      EXPECT_EQ(1, db_remove(f.db, "next")) << what;
      EXPECT_EQ(1, close_and_unlock(f.db)) << what;
      EXPECT_EQ(edge, read_file(path_)) << what;

      // Deleting ann rewrites the group without her.
      open(f, content);
      EXPECT_EQ(1, f.drop("edge", "ann")) << what;
      EXPECT_EQ(1, close_and_unlock(f.db)) << what;
      std::string rewritten = edge.substr(0, offset) + "bob\n" + f.next;
      EXPECT_EQ(rewritten, read_file(path_)) << what;

      // The gshadow stream reader agrees.
      if (f.db == &gshadow_db) {
        FILE* stream = fmemopen(content.data(), content.size(), "r");
        ASSERT_NE(nullptr, stream);
        struct sgrp* sg = fgetsgent(stream);
        ASSERT_NE(nullptr, sg) << what;
        EXPECT_EQ(members, list_of(sg->sg_mem)) << what;
        sg = fgetsgent(stream);
        ASSERT_NE(nullptr, sg) << what;
        EXPECT_STREQ("next", sg->sg_namp) << what;
        EXPECT_EQ(nullptr, fgetsgent(stream)) << what;
        fclose(stream);
      }
    }
  }
}

// At the end of the file, a last line without a newline keeps its final
// backslash (the member is "bob\"); only a backslash before the final
// newline is a continuation that is missing, and is dropped.
TEST_F(ContinuedLines, AFinalBackslashIsTextUnlessANewlineFollows) {
  for (const ListFile& f : kFiles) {
    std::string staff =
        std::string(f.head) == "edge:x:9:" ? "staff:x:5:" : "staff:!::";
    std::string bare = "root" + staff.substr(5) + "\n" + staff + "ann,bob\\";

    open(f, bare);
    EXPECT_EQ((Members{"ann", "bob\\"}), f.members("staff")) << f.name;
    // Taking ann out would write a line that ends in a backslash: the
    // writer refuses it and the file stays as it was.
    EXPECT_EQ(1, f.drop("staff", "ann")) << f.name;
    EXPECT_EQ(0, close_and_unlock(f.db)) << f.name;
    EXPECT_EQ(bare, read_file(path_)) << f.name;

    // Left alone while it is the last line, it stays without a newline.
    open(f, bare);
    EXPECT_EQ(1, db_remove(f.db, "root")) << f.name;
    EXPECT_EQ(1, close_and_unlock(f.db)) << f.name;
    EXPECT_EQ(staff + "ann,bob\\", read_file(path_)) << f.name;

    std::string dangling = staff + "ann,bob\\\n";
    open(f, dangling);
    EXPECT_EQ((Members{"ann", "bob"}), f.members("staff")) << f.name;
    EXPECT_EQ(1, f.drop("staff", "ann")) << f.name;
    EXPECT_EQ(1, close_and_unlock(f.db)) << f.name;
    EXPECT_EQ(staff + "bob\n", read_file(path_)) << f.name;

    // Nothing can be written after a line that ends in a backslash: it
    // would be read as that line's continuation.
    for (const std::string& text : {bare, dangling}) {
      open(f, text);
      if (f.db == &group_db) {
        struct group added = {const_cast<char*>("new"), const_cast<char*>("x"),
                              7, nullptr};
        char* none[] = {nullptr};
        added.gr_mem = none;
        ASSERT_EQ(1, grdb_update(&added));
      } else {
        char* none[] = {nullptr};
        struct sgrp added = {const_cast<char*>("new"), const_cast<char*>("!"),
                             none, none};
        ASSERT_EQ(1, sgdb_update(&added));
      }
      EXPECT_EQ(0, close_and_unlock(f.db)) << f.name;
      EXPECT_EQ(text, read_file(path_)) << f.name;
    }

    if (f.db == &gshadow_db) {
      for (const std::string& text : {bare, dangling}) {
        FILE* stream =
            fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        ASSERT_NE(nullptr, stream);
        struct sgrp* sg = nullptr;
        while (struct sgrp* next = fgetsgent(stream)) sg = next;
        ASSERT_NE(nullptr, sg) << text;
        EXPECT_EQ(
            text == bare ? (Members{"ann", "bob\\"}) : (Members{"ann", "bob"}),
            list_of(sg->sg_mem));
        fclose(stream);
      }
    }
  }
}

// The same through whole deletions of ann: a continuation at a buffer
// edge in each file, and the final "bob\" that makes the write-back of
// each file fail with its status.
TEST(ContinuedLinesDeletion, EdgeAndFinalBackslashInEachFile) {
  SKIP_UNLESS_ROOT("runs go through a private /etc");
  SKIP_UNLESS_MOUNT_NAMESPACES();
  std::string group_edge = edge_line(kFiles[0], 4094);
  std::string gshadow_edge = edge_line(kFiles[1], 4094);
  harness::AccountFiles files = harness::standard_accounts();
  *files.group += group_edge;
  *files.gshadow += gshadow_edge;
  harness::TempTree tree;
  tree.write_accounts(files);
  harness::Result r = harness::run_args({"-P", tree.root(), "ann"});
  ASSERT_EQ(0, r.status) << r.describe();
  EXPECT_NE(std::string::npos,
            tree.read("etc/group")->find(group_edge.substr(0, 4094) + "bob\n"));
  EXPECT_NE(
      std::string::npos,
      tree.read("etc/gshadow")->find(gshadow_edge.substr(0, 4094) + "bob\n"));

  struct Case {
    const char* file;
    const char* line;
    int status;
  };
  const Case cases[] = {{"group", "staff:x:5:ann,bob\\", 10},
                        {"gshadow", "staff:!::ann,bob\\", 10}};
  for (const Case& c : cases) {
    harness::AccountFiles failing = harness::standard_accounts();
    if (std::string(c.file) == "group") {
      *failing.group += c.line;
    } else {
      *failing.gshadow += c.line;
    }
    harness::TempTree t;
    t.write_accounts(failing);
    std::string before = *t.read(std::string("etc/") + c.file);
    r = harness::run_args({"-P", t.root(), "ann"});
    EXPECT_EQ(c.status, r.status) << c.file << ": " << r.describe();
    EXPECT_EQ(before, *t.read(std::string("etc/") + c.file)) << c.file;
  }
}

// A group stored on several lines (MAX_MEMBERS_PER_GROUP) whose last line
// ends the file in a backslash-newline: that line is read without the
// backslash, and the merged group is written without it too, whether or not
// the user was one of its members. Written with it, the backslash would
// join the next line of the file to the group's.
TEST(ContinuedLinesDeletion, SplitGroupEndingInACutOffContinuation) {
  SKIP_UNLESS_ROOT("runs go through a private /etc");
  SKIP_UNLESS_MOUNT_NAMESPACES();
  struct Case {
    const char* group;
    const char* after;
  };
  const Case cases[] = {
      {"root:x:0:\nusers:x:100:bob\nwheel:x:10:ann\nusers:x:100:carl\\\n",
       "root:x:0:\nusers:x:100:bob\nusers:x:100:carl\nwheel:x:10:\n"},
      {"root:x:0:\nusers:x:100:ann,bob\nwheel:x:10:ann\nusers:x:100:carl\\\n",
       "root:x:0:\nusers:x:100:bob,carl\nwheel:x:10:\n"},
  };
  for (const Case& c : cases) {
    harness::AccountFiles files;
    files.passwd =
        "root:x:0:0:root:/root:/bin/sh\n"
        "ann:x:41000:41000:Ann:/home/ann:/bin/sh\n";
    files.group = c.group;
    files.login_defs = "MAX_MEMBERS_PER_GROUP 2\n";
    harness::TempTree tree;
    tree.write_accounts(files);
    harness::Result r = harness::run_args({"-P", tree.root(), "ann"});
    EXPECT_EQ(0, r.status) << c.group << r.describe();
    EXPECT_EQ("", r.err) << c.group;
    EXPECT_EQ(c.after, tree.read("etc/group").value_or("")) << c.group;
    EXPECT_EQ("root:x:0:0:root:/root:/bin/sh\n",
              tree.read("etc/passwd").value_or(""))
        << c.group;
  }
}

}  // namespace
