// Lines that the write-back leaves alone come back exactly as they were
// read, NUL bytes included, in each of the six account files: through the
// bindings, and through a whole deletion of the built command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>

#include <functional>
#include <string>

#include "accountdb/commonio.h"
#include "accountdb/groupio.h"
#include "accountdb/gshadowio.h"
#include "accountdb/passwdio.h"
#include "accountdb/spwdio.h"
#include "accountdb/subidio.h"
#include "bindings_fixture.h"
#include "harness.h"

namespace {

using bindings_test::close_and_unlock;
using bindings_test::LoginDefs;
using harness::read_file;
using harness::TempDir;
using harness::write_file;

std::string bytes(const char* text, size_t size) {
  return std::string(text, size);
}
#define BYTES(literal) bytes(literal, sizeof(literal) - 1)

struct FileCase {
  const char* name;
  account_db* db;
  // The lines kept: a record and a raw line that hold NUL bytes, and a
  // record that holds none.
  std::string kept;
  std::string removed;  // the lines of ann
  // A last line without its newline, with a NUL byte.
  std::string last;
  std::function<int()> remove_ann;
};

TEST(LineBytes, AnUnchangedLineWithANulByteIsKeptInEveryFile) {
  LoginDefs defs("");
  const FileCase cases[] = {
      {"passwd", &passwd_db,
       BYTES("root:x:0:0:root:/root:/bin/sh\n"
             "bob:x:2:2::/home/bob:/bin/sh\0after the shell\n"
             "\0raw\0\n"),
       "ann:x:1:1::/home/ann:/bin/sh\n", BYTES("carl:x:3:3::/c:/bin/sh\0"),
       [] { return pwdb_remove("ann"); }},
      {"shadow", &shadow_db,
       BYTES("root:*:19000:0:99999:7:::\n"
             "bob:$6$b\0hash:19000:0:99999:7:::\n"
             "\0\n"),
       "ann:$6$a$hash:19000:0:99999:7:::\n", BYTES("carl:!:1:::::\0:"),
       [] { return spdb_remove("ann"); }},
      {"group", &group_db,
       BYTES("root:x:0:\n"
             "staff:x:50:bob,\0x\\\ncarl\n"
             "odd\0:x\n"),
       "ann:x:1:\n", BYTES("users:x:100:bob\0"),
       [] { return grdb_remove("ann"); }},
      {"gshadow", &gshadow_db,
       BYTES("root:*::\n"
             "staff:!:bob:carl\0,x\\\ndan\n"
             "\0\\\n\n"),
       "ann:!::\n", BYTES("users:!::bob\0\\"),
       [] { return sgdb_remove("ann"); }},
      {"subuid", &subuid_db,
       BYTES("bob:100000:65536\0x\n"
             "\0:1:2\n"),
       "ann:165536:65536\nann:231072:10\n", BYTES("carl:300000:10\0"),
       [] { return subuid_drop_ranges("ann", 0, ULONG_MAX); }},
      {"subgid", &subgid_db,
       BYTES("bob:100000:65536\0x\n"
             "\0\n"),
       "ann:165536:65536\n", BYTES("carl:300000:10\0"),
       [] { return subgid_drop_ranges("ann", 0, ULONG_MAX); }},
  };
  for (const FileCase& c : cases) {
    TempDir dir;
    std::string path = dir.file(c.name);
    ASSERT_EQ(1, db_set_name(c.db, path.c_str()));
    // ann's lines in the middle, the NUL lines before and after them.
    write_file(path, c.kept + c.removed + c.kept + c.last);
    ASSERT_EQ(1, db_lock(c.db)) << c.name;
    ASSERT_EQ(1, db_open(c.db, O_CREAT | O_RDWR))
        << c.name << ": " << strerror(errno);
    EXPECT_EQ(1, c.remove_ann()) << c.name;
    EXPECT_EQ(1, close_and_unlock(c.db)) << c.name << ": " << strerror(errno);
    std::string expected = c.kept + c.kept + c.last;
    // The last line gets its newline; a group or gshadow line that ends in
    // a backslash stays without one, or it would become a continuation.
    if (expected.back() != '\\') expected += '\n';
    EXPECT_EQ(expected, read_file(path)) << c.name;
    EXPECT_EQ(c.kept + c.removed + c.kept + c.last, read_file(path + "-"))
        << c.name;
  }
}

// The same through a whole deletion: every file gets lines with NUL bytes
// after the standard accounts, and each comes out as the standard result
// followed by those lines, unchanged.
TEST(LineBytes, DeletionKeepsLinesWithNulBytesInEveryFile) {
  SKIP_UNLESS_ROOT("runs go through a private /etc");
  SKIP_UNLESS_MOUNT_NAMESPACES();
  const std::string extra[] = {
      BYTES("nul:x:7:7::/n:/bin/sh\0x\n\0\n"),
      BYTES("nul:!\0:1:::::\0:\n"),
      BYTES("nul:x:7:a\0,ann\\\nb\n"),
      BYTES("nul:!:\0ann:\n\0\n"),
      BYTES("nul:1:2\0ann\n"),
      BYTES("\0ann:1:2\n"),
  };
  auto with_extra = [&](harness::AccountFiles files) {
    *files.passwd += extra[0];
    *files.shadow += extra[1];
    *files.group += extra[2];
    *files.gshadow += extra[3];
    *files.subuid += extra[4];
    *files.subgid += extra[5];
    return files;
  };
  harness::TempTree plain;
  harness::TempTree nul;
  plain.write_accounts(harness::standard_accounts());
  nul.write_accounts(with_extra(harness::standard_accounts()));
  harness::Result r = harness::run_args({"-P", plain.root(), "ann"});
  ASSERT_EQ(0, r.status) << r.describe();
  r = harness::run_args({"-P", nul.root(), "ann"});
  ASSERT_EQ(0, r.status) << r.describe();
  EXPECT_EQ("", r.err);
  const auto& names = harness::kAccountFiles;
  for (int i = 0; i < 6; ++i) {
    std::string file = std::string("etc/") + names[i];
    EXPECT_EQ(*plain.read(file) + extra[i], *nul.read(file)) << names[i];
  }
}

}  // namespace
