// The subordinate id bindings: the line parser and writer, range removal
// and span tests, the presence test, and the files written back through
// the engine.
#include "accountdb/subidio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "bindings_fixture.h"
#include "harness.h"

using bindings_test::close_and_unlock;
using harness::read_file;
using harness::TempDir;
using harness::write_file;

namespace {

TEST(ParseSubidLine, TakesOwnerStartAndCountOfUpTo1023Characters) {
  struct Case {
    std::string line;
    bool valid;
    std::string owner;
    unsigned long start, count;
  };
  const Case cases[] = {
      {"alice:600:400", true, "alice", 600, 400},
      {"alice:600:400:x", true, "alice", 600, 400},
      {"alice:600:400:", true, "alice", 600, 400},
      {"alice:0x10:010", true, "alice", 16, 8},
      {"alice:0X1f:0", true, "alice", 31, 0},
      {"1000:100000:65536", true, "1000", 100000, 65536},
      {"alice: 5:+6", true, "alice", 5, 6},
      {"alice:-1:1", true, "alice", ULONG_MAX, 1},
      {"al\x01"
       "ce:1:1",
       true,
       "al\x01"
       "ce",
       1, 1},
      {"alice:18446744073709551615:1", true, "alice", ULONG_MAX, 1},
      {"alice:18446744073709551616:1", false, "", 0, 0},
      {"alice:600", false, "", 0, 0},
      {"alice::400", false, "", 0, 0},
      {"alice:600:", false, "", 0, 0},
      {":1:2", false, "", 0, 0},
      {"alice:08:1", false, "", 0, 0},
      {"alice:1x:1", false, "", 0, 0},
      {"alice:1:2 ", false, "", 0, 0},
      {"alice", false, "", 0, 0},
      {"", false, "", 0, 0},
  };
  for (const Case& c : cases) {
    subid_range* r = parse_subid_line(c.line.c_str());
    ASSERT_EQ(c.valid, r != nullptr) << c.line;
    if (r == nullptr) continue;
    EXPECT_EQ(c.owner, r->owner) << c.line;
    EXPECT_EQ(c.start, r->start) << c.line;
    EXPECT_EQ(c.count, r->count) << c.line;
  }

  // 1023 characters fit the parser's buffer, 1024 do not.
  std::string fits = "alice:1:1:" + std::string(1013, 'x');
  ASSERT_EQ(1023u, fits.size());
  EXPECT_NE(nullptr, parse_subid_line(fits.c_str()));
  EXPECT_EQ(nullptr, parse_subid_line((fits + "x").c_str()));
}

TEST(WriteSubidEntry, DecimalAndRoundTrip) {
  subid_range* parsed = parse_subid_line("alice:0x10:010");
  ASSERT_NE(nullptr, parsed);
  char* buffer = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buffer, &size);
  ASSERT_EQ(0, write_subid_entry(parsed, f));
  subid_range big = {const_cast<char*>("bob"), ULONG_MAX, ULONG_MAX};
  ASSERT_EQ(0, write_subid_entry(&big, f));
  fclose(f);
  std::string out(buffer, size);
  free(buffer);
  EXPECT_EQ("alice:16:8\nbob:18446744073709551615:18446744073709551615\n", out);
  subid_range* back =
      parse_subid_line("bob:18446744073709551615:18446744073709551615");
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(ULONG_MAX, back->start);
  EXPECT_EQ(ULONG_MAX, back->count);

  FILE* full = fopen("/dev/full", "w");
  ASSERT_NE(nullptr, full);
  setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(-1, write_subid_entry(&big, full));
  fclose(full);
}

class SubidFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("subuid");
    ASSERT_EQ(1, subuid_set_name(path_.c_str()));
    gid_path_ = dir_.file("subgid");
    ASSERT_EQ(1, subgid_set_name(gid_path_.c_str()));
  }
  // Removes a span from alice's ranges in a file of `content` and returns
  // the file written back.
  std::string drop(const std::string& content, unsigned long start,
                   unsigned long count) {
    write_file(path_, content);
    EXPECT_EQ(1, subuid_lock());
    EXPECT_EQ(1, subuid_open(O_CREAT | O_RDWR));
    EXPECT_EQ(1, subuid_drop_ranges("alice", start, count));
    EXPECT_EQ(1, close_and_unlock(&subuid_db));
    return read_file(path_).value_or("");
  }

  TempDir dir_;
  std::string path_, gid_path_;
};

TEST_F(SubidFile, RemovingSpansFromOneRange) {
  struct Case {
    unsigned long first, last;
    std::string after;
  };
  const Case cases[] = {
      {100, 124, "alice:125:25\n"},
      {125, 149, "alice:100:25\n"},
      {110, 119, "alice:100:10\nalice:120:30\n"},
      {50, 199, ""},
      {0, 99, "alice:100:50\n"},
      {150, 300, "alice:100:50\n"},
      {100, 149, ""},
      {149, 149, "alice:100:49\n"},
      {100, 100, "alice:101:49\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.after, drop("alice:100:50\n", c.first, c.last - c.first + 1))
        << c.first << ".." << c.last;
  }
}

// A range of count 0 holds no id. It goes when its place lies in the span
// removed, and is never cut into a range of real ids.
TEST_F(SubidFile, RemovingSpansAroundEmptyRanges) {
  struct Case {
    const char* before;
    unsigned long first, last;
    const char* after;
  };
  const Case cases[] = {
      {"alice:0:0\n", 100, 124, "alice:0:0\n"},
      {"alice:0:0\n", 0, ULONG_MAX - 1, ""},
      {"alice:100:0\n", 100, 124, ""},
      {"alice:124:0\n", 100, 124, ""},
      {"alice:110:0\n", 100, 124, ""},
      {"alice:125:0\n", 100, 124, "alice:125:0\n"},
      {"alice:99:0\n", 100, 124, "alice:99:0\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.after, drop(c.before, c.first, c.last - c.first + 1))
        << c.before << c.first << ".." << c.last;
  }
}

TEST_F(SubidFile, RemovingEveryRangeOfTheUser) {
  const std::string before =
      "alice:100:50\n"
      "bob:100:50\n"
      "# not a range\n"
      "1000:300:10\n"
      "alice:0x200:0100\n"
      "alicex:1:1\n"
      "alice:4294967295:1\n"
      "alice:0:1\n"
      "alice:0:0\n"
      "alice:7:0\n"
      "bob:0:0\n";
  // The span of every id but the largest, as the command passes it.
  EXPECT_EQ("bob:100:50\n# not a range\n1000:300:10\nalicex:1:1\nbob:0:0\n",
            drop(before, 0, ULONG_MAX));
  // Nothing happens with a count of 0.
  EXPECT_EQ(before, drop(before, 0, 0));
}

// The deletion of an owner takes every line under the name, also those
// that no span can reach: a range that wraps past the largest id, one that
// holds the largest id, and empty ones anywhere. Lines of other owners and
// of the user's id in decimal stay byte for byte.
TEST_F(SubidFile, DroppingTheOwnerTakesEveryRangeOfTheName) {
  const std::string before =
      "alice:100:50\n"
      "bob:0x100:010\n"
      "# not a range\n"
      "1000:300:10\n"
      "alice:18446744073709551615:10\n"
      "alice:18446744073709551615:1\n"
      "alice:0xfffffffffffffff0:0x20\n"
      "alicex:1:1\n"
      "alice:0:0xffffffffffffffff\n"
      "alice:18446744073709551615:0\n"
      "alice:7:0\n"
      "alice:x:1\n"
      "alice:5\n"
      "bob:18446744073709551615:10\n";
  // Lines of the name that are no ranges stay.
  const std::string after =
      "bob:0x100:010\n# not a range\n1000:300:10\nalicex:1:1\n"
      "alice:x:1\nalice:5\nbob:18446744073709551615:10\n";
  for (account_db* db : {&subuid_db, &subgid_db}) {
    const std::string& path = db == &subuid_db ? path_ : gid_path_;
    write_file(path, before);
    ASSERT_EQ(1, db_lock(db));
    ASSERT_EQ(1, db_open(db, O_CREAT | O_RDWR));
    EXPECT_EQ(1, db == &subuid_db ? subuid_drop_owner("alice")
                                  : subgid_drop_owner("alice"));
    ASSERT_EQ(1, close_and_unlock(db));
    EXPECT_EQ(after, read_file(path)) << path;
  }
  // Nothing of the name: the file is not rewritten.
  write_file(path_, after);
  struct stat old_status;
  ASSERT_EQ(0, stat(path_.c_str(), &old_status));
  ASSERT_EQ(1, subuid_lock());
  ASSERT_EQ(1, subuid_open(O_CREAT | O_RDWR));
  EXPECT_EQ(1, subuid_drop_owner("alice"));
  ASSERT_EQ(1, close_and_unlock(&subuid_db));
  struct stat new_status;
  ASSERT_EQ(0, stat(path_.c_str(), &new_status));
  EXPECT_EQ(old_status.st_ino, new_status.st_ino);
}

TEST_F(SubidFile, SplitRangeEndsUpLastAndUntouchedLinesStayExact) {
  EXPECT_EQ(
      "alice:0x10:0x10\n"
      "bob:0x200:010\n"
      "alice:100:10\n"
      "last line without newline\n"
      "alice:120:30\n",
      drop("alice:0x10:0x10\nbob:0x200:010\nalice:100:50\nlast line without "
           "newline",
           110, 10));
}

TEST_F(SubidFile, BothFilesAndPresence) {
  EXPECT_FALSE(subuid_present());
  EXPECT_FALSE(subgid_present());
  write_file(gid_path_, "alice:100:50\ncarol:1:1\n");
  EXPECT_FALSE(subuid_present());
  EXPECT_TRUE(subgid_present());
  write_file(dir_.file("plain"), "");
  ASSERT_EQ(1, subuid_set_name(dir_.file("plain/subuid").c_str()));
  EXPECT_FALSE(subuid_present());
  ASSERT_EQ(0, symlink("loop", dir_.file("loop").c_str()));
  ASSERT_EQ(1, subuid_set_name(dir_.file("loop").c_str()));
  EXPECT_FALSE(subuid_present());
  EXPECT_EQ(dir_.file("loop"), subuid_name());

  EXPECT_EQ(gid_path_, subgid_name());
  ASSERT_EQ(1, subgid_lock());
  ASSERT_EQ(1, subgid_open(O_CREAT | O_RDWR));
  EXPECT_EQ(1, subgid_drop_ranges("alice", 0, ULONG_MAX));
  EXPECT_EQ(1, subgid_drop_ranges("carol", 5, 0));
  ASSERT_EQ(1, close_and_unlock(&subgid_db));
  EXPECT_EQ("carol:1:1\n", read_file(gid_path_));
}

// Span tests on a database read without a lock.
class SubidSpans : public ::testing::Test {
 protected:
  bool owned(const std::string& content, const char* owner, unsigned long first,
             unsigned long last) {
    write_file(path_, content);
    EXPECT_EQ(1, subuid_set_name(path_.c_str()));
    EXPECT_EQ(1, subuid_open(O_RDONLY));
    bool result = subuid_span_owned(owner, first, last - first + 1);
    EXPECT_EQ(1, subuid_close());
    return result;
  }
  TempDir dir_;
  std::string path_ = dir_.file("subuid");
};

TEST_F(SubidSpans, ChainsOfRanges) {
  struct Case {
    const char* content;
    unsigned long first, last;
    bool owned;
  };
  constexpr Case cases[] = {
      {"alice:100:50\n", 120, 120, true},
      {"alice:100:50\n", 150, 150, false},
      {"alice:100:50\n", 100, 149, true},
      {"alice:100:50\n", 99, 100, false},
      {"alice:100:50\nalice:150:20\n", 120, 169, true},
      {"alice:100:50\nalice:151:20\n", 120, 169, false},
      {"alice:150:20\nalice:100:50\n", 120, 169,
       true},  // order does not matter
      {"alice:100:60\nalice:150:20\n", 120, 169, true},  // overlapping
      {"bob:100:50\n", 120, 120, false},
      {"alice:100:50\nbob:150:20\n", 120, 169, false},
      {"500:100:50\n", 120, 120, false},  // no uid look-up on another path
      {"alice:0:0\n", 120, 120, false},   // count 0 holds no id
      {"alice:0:0\nalice:100:50\n", 0, 0, false},
      {"alice:100:20\nalice:120:0\nalice:120:30\n", 110, 149, true},
      {"alice:100:20\nalice:120:0\n", 110, 120, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.owned, owned(c.content, "alice", c.first, c.last))
        << c.content << c.first << ".." << c.last;
  }
  write_file(path_, "alice:100:50\n");
  ASSERT_EQ(1, subuid_open(O_RDONLY));
  EXPECT_FALSE(subuid_span_owned("alice", 120, 0));
  const subid_range* r = owner_range_at(&subuid_db, "alice", 149);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(100u, r->start);
  EXPECT_EQ(nullptr, owner_range_at(&subuid_db, "alice", 150));
  EXPECT_EQ(1, subuid_close());
}

// On the system's own path an owner also matches by user id: a range
// written with the uid, or with another name of the same uid, counts. Run
// in a private mount namespace whose /etc holds only the test's files.
TEST(SubidSystemPath, OwnerMatchesByUserId) {
  SKIP_UNLESS_ROOT("a private mount namespace with a tmpfs over /etc");
  SKIP_UNLESS_MOUNT_NAMESPACES();
  auto body = [] {
    write_file("/etc/nsswitch.conf", "passwd: files\ngroup: files\n");
    write_file("/etc/passwd",
               "root:x:0:0:root:/root:/bin/sh\n"
               "alice:x:500:500::/home/alice:/bin/sh\n"
               "alias:x:500:500::/home/alice:/bin/sh\n"
               "bob:x:501:501::/home/bob:/bin/sh\n");
    write_file("/etc/subuid", "500:700:100\nalias:800:100\nbob:1000:100\n");
    write_file("/etc/subgid", "500:700:100\n");
    struct Case {
      const char* path;
      const char* owner;
      unsigned long id;
      bool owned;
    };
    const Case cases[] = {
        {"/etc/subuid", "alice", 750, true},  // by uid text
        {"/etc/subuid", "alice", 850, true},  // by a name of the same uid
        {"/etc/subuid", "alice", 1050, false},
        {"/etc/subuid", "alice", 650, false},
        {"/etc/subuid", "nobody", 750, false},  // no such user
        {"/etc/subgid", "alice", 750, true},
        {"/etc/../etc/subuid", "alice", 750, false},  // another path
    };
    for (const Case& c : cases) {
      // Reading needs no lock: the descriptor is pointed at the path
      // directly, as the prefix option never set it.
      account_db* db = strstr(c.path, "subgid") ? &subgid_db : &subuid_db;
      snprintf(db->file_name, sizeof db->file_name, "%s", c.path);
      ASSERT_EQ(1, db_open(db, O_RDONLY)) << c.path;
      EXPECT_EQ(c.owned, owner_range_at(db, c.owner, c.id) != nullptr)
          << c.path << " " << c.owner << " " << c.id;
      EXPECT_EQ(1, db_close(db));
    }
    snprintf(subuid_db.file_name, sizeof subuid_db.file_name, "/etc/subuid");
    ASSERT_EQ(1, subuid_open(O_RDONLY));
    // 750..899 is covered by the uid's range and then the alias's range.
    EXPECT_TRUE(subuid_span_owned("alice", 750, 150));
    EXPECT_FALSE(subuid_span_owned("alice", 750, 151));
    EXPECT_FALSE(subuid_span_owned("bob", 750, 10));
    EXPECT_EQ(1, subuid_close());
  };
  EXPECT_EQ(0, harness::in_child(body, {{"/etc", "mode=0755"}}));
}

}  // namespace
