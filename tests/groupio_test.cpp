// The group binding: the line parser, the engine's continued-line reader,
// the text writer, copy and release, the writer's field test, and the merge and
// split of groups stored on several lines, through the engine on real
// files.
#include "accountdb/groupio.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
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

using Members = std::vector<std::string>;

// Goes by line_length, not by a terminator. The text has no final newline, but a merged or
// continued entry has newlines inside it.
std::string line_of(const db_entry* entry) {
  return entry->line != nullptr ? std::string(entry->line, entry->line_length)
                                : "<none>";
}

TEST(ParseGroupLine, TakesFourFieldsWithADecimalGidAndSplitsTheMembers) {
  struct Case {
    std::string line;
    bool valid;
    gid_t gid;
    Members members;
  };
  const Case cases[] = {
      {"staff:x:50:", true, 50, {}},
      {"staff:x:50", true, 50, {}},
      {"staff:x:50:a,b", true, 50, {"a", "b"}},
      {"staff:x:50:a,,b", true, 50, {"a", "", "b"}},
      {"staff:x:50:,a", true, 50, {"", "a"}},
      {"staff:x:50:a,", true, 50, {"a"}},
      {"staff:x:50:,", true, 50, {""}},
      {"staff:x:50: a ,b", true, 50, {" a ", "b"}},
      {"staff:x:50:a,a", true, 50, {"a", "a"}},
      {"staff:x:50:a\n", true, 50, {"a"}},
      {":x:50:", true, 50, {}},
      {"::0:", true, 0, {}},
      {"staff:x: 7:", true, 7, {}},
      {"staff:x:+7:", true, 7, {}},
      {"max:x:4294967295:", true, 4294967295u, {}},
      {"staff:x:50:a\x01,\xff", true, 50, {"a\x01", "\xff"}},
      {"staff:x:50:a:b", false, 0, {}},
      {"staff:x::a", false, 0, {}},
      {"staff:x:5o:", false, 0, {}},
      {"staff:x:-1:", false, 0, {}},
      {"staff:x:4294967296:", false, 0, {}},
      {"staff:x:", false, 0, {}},
      {"staff:x", false, 0, {}},
      {"staff", false, 0, {}},
      {"", false, 0, {}},
  };
  for (const Case& c : cases) {
    struct group* gr = parse_group_line(c.line.c_str());
    ASSERT_EQ(c.valid, gr != nullptr) << c.line;
    if (gr == nullptr) continue;
    EXPECT_EQ(c.gid, gr->gr_gid) << c.line;
    EXPECT_EQ(c.members, list_of(gr->gr_mem)) << c.line;
  }
}

TEST(ParseGroupLine, BuffersGrowAndResultsDoNotLeakAcrossLines) {
  // A line with members, then one without a member field.
  ASSERT_NE(nullptr, parse_group_line("big:x:1:a,b,c"));
  struct group* gr = parse_group_line("staff:x:50");
  ASSERT_NE(nullptr, gr);
  EXPECT_STREQ("staff", gr->gr_name);
  EXPECT_STREQ("x", gr->gr_passwd);
  EXPECT_EQ(Members{}, list_of(gr->gr_mem));

  // Long lines and member lists beyond the first allocations.
  std::string line = "many:x:9:";
  Members expected;
  for (int i = 0; i < 5000; ++i) {
    expected.push_back("user" + std::to_string(i));
    line += (i ? "," : "") + expected.back();
  }
  gr = parse_group_line(line.c_str());
  ASSERT_NE(nullptr, gr);
  EXPECT_EQ(expected, list_of(gr->gr_mem));
  gr = parse_group_line("small:x:1:z");
  ASSERT_NE(nullptr, gr);
  EXPECT_EQ(Members{"z"}, list_of(gr->gr_mem));
}

// Reads every logical line of `text` with the engine's stream reader.
std::vector<std::string> read_all(const std::string& text,
                                  bool continued = true) {
  std::vector<std::string> lines;
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  // An empty text gives no lines whether fmemopen refuses the zero size or the reader meets the
  // end at once.
  if (f == nullptr) return lines;
  char* buffer = nullptr;
  size_t capacity = 0;
  size_t length = 0;
  // Buffer and capacity start as null and zero and are handed back on each call, so the reader can
  // allocate and enlarge one buffer for all lines. It is freed once, after the loop. Building the
  // string from the length keeps a NUL byte inside a line.
  while (db_read_line(f, &buffer, &capacity, &length, continued) == 1) {
    lines.emplace_back(buffer, length);
  }
  free(buffer);
  fclose(f);
  return lines;
}

// A binding whose records are the texts that the engine's open hands to
// the parser, in file order: the logical lines as the open joins them.
struct text_record {
  char* text;
};
void* clone_text(const void* record, db_arena* arena) {
  auto* copy =
      static_cast<text_record*>(db_arena_alloc(arena, sizeof(text_record)));
  if (copy == nullptr) return nullptr;
  copy->text =
      db_arena_strdup(arena, static_cast<const text_record*>(record)->text);
  return copy->text != nullptr ? copy : nullptr;
}
void keep_text(void*) {}
void* parse_text(const char* line) {
  static std::string kept;
  static text_record parsed;
  kept = line;
  parsed.text = kept.data();
  return &parsed;
}
int refuse_text(const void*, FILE*) { return -1; }
constexpr record_ops kTextOps = {.clone_record = clone_text,
                                 .free_record = keep_text,
                                 .record_name = nullptr,
                                 .parse_record = parse_text,
                                 .write_record = refuse_text,
                                 .continued_lines = true,
                                 .open_hook = nullptr,
                                 .close_hook = nullptr};

std::vector<std::string> opened_texts(const std::string& text) {
  TempDir dir;
  std::vector<std::string> texts;
  if (!write_file(dir / "file", text)) return texts;
  account_db db{};
  db.operations = &kTextOps;
  db_set_name(&db, (dir / "file").c_str());
  if (db_open(&db, O_RDONLY) != 1) return {"<open failed>"};
  while (const void* record = db_next(&db)) {
    texts.emplace_back(static_cast<const text_record*>(record)->text);
  }
  db_close(&db);
  return texts;
}

// The stream reader and the open join continued lines by one rule: every
// logical line the reader gives (without its newline, and up to a NUL byte,
// where every parser stops) is the text that the open parses.
TEST(ReadLine, ContinuationRules) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a:x:10:u1,\\\nu2\n", {"a:x:10:u1,u2\n"}},
      {"a\\\nb\\\nc\nd\n", {"abc\n", "d\n"}},
      {"a\\b\n", {"a\\b\n"}},  // not before the newline
      {"a\\ \nb\n", {"a\\ \n", "b\n"}},
      {"a\\\\\nb\n", {"a\\b\n"}},  // no escape for a backslash
      {"a\\\\\n\nb\n",
       {"a\\\n", "b\n"}},  // the joined text's backslash is text
      {"a\\\n", {"a"}},    // continuation missing
      {"a\\", {"a\\"}},    // no newline: the backslash is text
      {"a\\\n\\\n\n", {"a\n"}},
      {std::string("a\0b\nc\n", 6), {std::string("a\0b\n", 4), "c\n"}},
      {"last", {"last"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.lines, read_all(c.text)) << c.text;
    std::vector<std::string> parsed;
    for (std::string line : c.lines) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      parsed.push_back(line.substr(0, line.find('\0')));
    }
    EXPECT_EQ(parsed, opened_texts(c.text)) << c.text;
  }
  EXPECT_EQ((std::vector<std::string>{"a\\\n", "b\n"}),
            read_all("a\\\nb\n", false));

  // However long the line, and wherever the reader's buffer ends.
  for (size_t length : {4094u, 4095u, 4096u, 8190u, 8191u, 20000u}) {
    std::string first(length, 'm');
    EXPECT_EQ((std::vector<std::string>{first + "x\n", "y\n"}),
              read_all(first + "\\\nx\ny\n"))
        << length;
  }
}

TEST(WriteText, WritesExactlyTheText) {
  char* out = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&out, &size);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(0, write_text("", f));
  EXPECT_EQ(0, write_text("a:b\\", f));
  fclose(f);
  // The buffer and size of open_memstream are only settled by a flush or close, so the stream is
  // closed first. The buffer then belongs to the caller, who frees it.
  EXPECT_EQ("a:b\\", std::string(out, size));
  free(out);

  FILE* full = fopen("/dev/full", "w");
  ASSERT_NE(nullptr, full);
  // Writes to /dev/full fail for lack of space. Without buffering the failure reaches write_text
  // itself; with it, the byte would sit in the stream and the error would appear only at fclose.
  setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(-1, write_text("x", full));
  fclose(full);
}

TEST(WriteGroupEntry, RefusesWhatWouldNotReadBackAndReadsBackTheRest) {
  std::string out;
  EXPECT_EQ(-1, write_to_string(write_group_entry, nullptr, &out));
  static char name[] = "staff", pass[] = "x", colon[] = "a:b", comma[] = "a,b",
              newline[] = "a\nb", bob[] = "bob", ctl[] = "b\x01";
  char* ok_members[] = {bob, ctl, nullptr};
  char* comma_members[] = {bob, comma, nullptr};
  char* colon_members[] = {colon, nullptr};
  char* newline_members[] = {newline, nullptr};
  char* no_members[] = {nullptr};
  static char backslash[] = "a\\", empty_member[] = "";
  char* last_backslash[] = {bob, backslash, nullptr};
  char* inner_backslash[] = {backslash, bob, nullptr};
  char* backslash_then_empty[] = {backslash, empty_member, nullptr};
  struct Case {
    struct group gr;
    int result;
  };
  const Case cases[] = {
      {{name, pass, 50, ok_members}, 0},
      {{name, pass, 50, nullptr}, 0},
      {{name, pass, 4294967294u, no_members}, 0},
      {{name, pass, 4294967295u, no_members}, -1},
      {{colon, pass, 50, no_members}, -1},
      {{name, newline, 50, no_members}, -1},
      {{name, nullptr, 50, no_members}, -1},
      {{name, comma, 50, no_members}, 0},  // a comma is allowed in the password
      {{name, pass, 50, comma_members}, -1},
      {{name, pass, 50, colon_members}, -1},
      {{name, pass, 50, newline_members}, -1},
      // A line ending in a backslash would be continued when read again.
      {{name, pass, 50, last_backslash}, -1},
      {{name, pass, 50, inner_backslash}, 0},
      {{name, pass, 50, backslash_then_empty}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, write_to_string(write_group_entry, &c.gr, &out))
        << c.gr.gr_name << ":" << (c.gr.gr_passwd ? c.gr.gr_passwd : "(null)")
        << ":" << c.gr.gr_gid;
  }

  struct group gr = {name, pass, 50, ok_members};
  ASSERT_EQ(0, write_to_string(write_group_entry, &gr, &out));
  EXPECT_EQ("staff:x:50:bob,b\x01\n", out);
  struct group* back = parse_group_line(out.c_str());
  ASSERT_NE(nullptr, back);
  EXPECT_STREQ("staff", back->gr_name);
  EXPECT_STREQ("x", back->gr_passwd);
  EXPECT_EQ(50u, back->gr_gid);
  EXPECT_EQ((Members{"bob", "b\x01"}), list_of(back->gr_mem));
}

TEST(CopyGroup, DeepCopyAndRelease) {
  struct group* parsed = parse_group_line("staff:x:50:a,b");
  ASSERT_NE(nullptr, parsed);
  struct group* copy = copy_group(parsed);
  ASSERT_NE(nullptr, copy);
  ASSERT_NE(nullptr,
            parse_group_line("other:y:1:c"));  // overwrites the parser's record
  EXPECT_STREQ("staff", copy->gr_name);
  EXPECT_STREQ("x", copy->gr_passwd);
  EXPECT_EQ(50u, copy->gr_gid);
  EXPECT_EQ((Members{"a", "b"}), list_of(copy->gr_mem));
  EXPECT_STREQ("staff", group_key(copy));
  struct group* empty = copy_group(parse_group_line("e:x:1:"));
  ASSERT_NE(nullptr, empty);
  ASSERT_NE(nullptr, empty->gr_mem);
  EXPECT_EQ(nullptr, empty->gr_mem[0]);
  free_group(empty);
  free_group(copy);
}

// ---------------------------------------------------------------------------
// Through the engine.

class GroupFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("group");
    ASSERT_EQ(1, grdb_set_name(path_.c_str()));
  }
  void open_for_edit(const std::string& content) {
    write_file(path_, content);
    ASSERT_EQ(1, grdb_lock());
    ASSERT_EQ(1, grdb_open(O_CREAT | O_RDWR));
  }
  // Replaces the member list of a group through an edited copy.
  void set_members(const char* name, const Members& members) {
    const struct group* found = grdb_locate(name);
    ASSERT_NE(nullptr, found) << name;
    struct group* copy = copy_group(found);
    ASSERT_NE(nullptr, copy);
    for (char** m = copy->gr_mem; *m != nullptr; ++m) free(*m);
    free(copy->gr_mem);
    copy->gr_mem = make_list(members);
    ASSERT_EQ(1, grdb_update(copy));
    free_group(copy);
  }
  // Marks a group changed without changing it.
  void touch(const char* name) {
    const struct group* found = grdb_locate(name);
    ASSERT_NE(nullptr, found) << name;
    struct group* copy = copy_group(found);
    ASSERT_NE(nullptr, copy);
    ASSERT_EQ(1, grdb_update(copy));
    free_group(copy);
  }
  int entry_count() {
    int n = 0;
    for (db_entry* e = group_db.first; e != nullptr;
         e = db_next_entry(&group_db, e))
      ++n;
    return n;
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(GroupFile, UnchangedLinesComeBackExactly) {
  LoginDefs defs("");
  // A continued line is read as one logical line and written back as the
  // physical lines it was read from. Readers that do not join lines see
  // the same groups before and after the write-back.
  std::string long_members;
  while (long_members.size() < 5000) long_members += "member,";
  const std::string kept =
      "root:x:0:\n"
      "adm:x:4:u1,\\\nu2\n"
      "not a group line\n"
      "\n"
      "+nisgroup\n"
      "odd:x:5:a\x01,\tb\n"
      "long:x:8:" +
      long_members +
      "\\\nlast\n"
      "back\\slash:x:6:\n";
  open_for_edit(kept + "ann:x:1000:\n" + "tail:x:7:z");
  const struct group* adm = grdb_locate("adm");
  ASSERT_NE(nullptr, adm);
  EXPECT_EQ((Members{"u1", "u2"}), list_of(adm->gr_mem));
  const struct group* long_group = grdb_locate("long");
  ASSERT_NE(nullptr, long_group);
  EXPECT_EQ("last", list_of(long_group->gr_mem).back());
  ASSERT_EQ(1, grdb_remove("ann"));
  ASSERT_EQ(1, close_and_unlock(&group_db));
  EXPECT_EQ(kept + "tail:x:7:z\n", read_file(path_));
}

// A continuation whose backslash-newline ends where a 4096-byte read
// buffer would: the members on the continuation belong to the group, and
// the unchanged group is written back as the lines it was read from.
TEST_F(GroupFile, ContinuationAtTheBufferEdgeIsJoined) {
  LoginDefs defs("");
  std::string first = "edge:x:9:";
  while (first.size() < 4092) first += "m";
  first += ",\\\n";
  ASSERT_EQ(4095u, first.size());
  open_for_edit(first + "ann,bob\nnext:x:10:\n");
  const struct group* edge = grdb_locate("edge");
  ASSERT_NE(nullptr, edge);
  Members members = list_of(edge->gr_mem);
  ASSERT_EQ(3u, members.size());
  EXPECT_EQ((Members{"ann", "bob"}),
            Members(members.begin() + 1, members.end()));
  EXPECT_NE(nullptr, grdb_locate("next"));
  ASSERT_EQ(1, grdb_remove("next"));
  ASSERT_EQ(1, close_and_unlock(&group_db));
  EXPECT_EQ(first + "ann,bob\n", read_file(path_));
}

// The last line's continuation is missing: the line is the text before the
// backslash, so its last member can be taken out and the group written.
TEST_F(GroupFile, LastLineWithoutItsContinuation) {
  LoginDefs defs("");
  open_for_edit("root:x:0:\nadm:x:4:ann,u1\\\n");
  const struct group* adm = grdb_locate("adm");
  ASSERT_NE(nullptr, adm);
  EXPECT_EQ((Members{"ann", "u1"}), list_of(adm->gr_mem));
  set_members("adm", {"u1"});
  ASSERT_EQ(1, close_and_unlock(&group_db));
  EXPECT_EQ("root:x:0:\nadm:x:4:u1\n", read_file(path_));
}

TEST_F(GroupFile, ChangedGroupGoesThroughTheWriter) {
  LoginDefs defs("");
  open_for_edit("root:x:0:\nstaff:x:50:a,b,\\\nc\nusers:x:100:\n");
  // A changed group loses its old line breaks: staff came from two physical lines and is written
  // as one.
  set_members("staff", {"a", "c"});
  ASSERT_EQ(1, close_and_unlock(&group_db));
  EXPECT_EQ("root:x:0:\nstaff:x:50:a,c\nusers:x:100:\n", read_file(path_));
}

TEST_F(GroupFile, RefusedMemberLeavesTheOldFile) {
  LoginDefs defs("");
  // The second list would end the line in a backslash and join the users
  // line to it on the next reading.
  const std::string before = "root:x:0:\nstaff:x:50:a\\,b\nusers:x:100:\n";
  // The first list fails on a comma inside a member, the second on a line that would end in a
  // backslash. The close reports 0 and the file keeps its old content. Both lists go through the
  // same database, so it must be possible to open it again after a refused close.
  for (const Members& members : {Members{"a", "b,c"}, Members{"a\\"}}) {
    open_for_edit(before);
    set_members("staff", members);
    EXPECT_EQ(0, close_and_unlock(&group_db)) << members.back();
    EXPECT_EQ(before, read_file(path_)) << members.back();
  }
}

TEST_F(GroupFile, LargestGidIsReadButNotWrittenOnceChanged) {
  LoginDefs defs("");
  const std::string before = "root:x:0:\nmax:x:4294967295:a\n";
  open_for_edit(before);
  const struct group* max = grdb_locate("max");
  ASSERT_NE(nullptr, max);
  EXPECT_EQ(4294967295u, max->gr_gid);
  ASSERT_EQ(1, grdb_remove("root"));  // unchanged max: written from its line
  ASSERT_EQ(1, close_and_unlock(&group_db));
  EXPECT_EQ("max:x:4294967295:a\n", read_file(path_));

  open_for_edit(before);
  // The update sends max through the writer, which refuses its gid, so the whole close fails. In
  // the first half the same group got through because it was copied from its line.
  touch("max");
  EXPECT_EQ(0, close_and_unlock(&group_db));
  EXPECT_EQ(before, read_file(path_));
}

TEST_F(GroupFile, WithoutLimitNothingIsMergedOrSplit) {
  LoginDefs defs("MAX_MEMBERS_PER_GROUP 0\n");
  open_for_edit("g:x:10:a,b\nh:x:11:\ng:x:10:b,c\n");
  EXPECT_EQ(3, entry_count());
  // Two records of the same name: the duplicate rule applies.
  EXPECT_EQ(0, grdb_remove("g"));
  set_members("h", {"a", "b", "c", "d", "e"});
  ASSERT_EQ(1, close_and_unlock(&group_db));
  EXPECT_EQ("g:x:10:a,b\nh:x:11:a,b,c,d,e\ng:x:10:b,c\n", read_file(path_));
}

TEST_F(GroupFile, SplitAndMergeAreInverse) {
  LoginDefs defs("MAX_MEMBERS_PER_GROUP 2\n");
  open_for_edit("root:x:0:\nstaff:x:50:\nusers:x:100:\n");
  set_members("staff", {"a", "b", "c", "d", "e"});
  ASSERT_EQ(1, close_and_unlock(&group_db));
  const std::string split =
      "root:x:0:\nstaff:x:50:a,b\nstaff:x:50:c,d\nstaff:x:50:e\nusers:x:100:\n";
  EXPECT_EQ(split, read_file(path_));

  // Read back as one entry; unchanged, it is written as the same lines.
  ASSERT_EQ(1, grdb_lock());
  ASSERT_EQ(1, grdb_open(O_CREAT | O_RDWR));
  EXPECT_EQ(3, entry_count());
  const struct group* staff = grdb_locate("staff");
  ASSERT_NE(nullptr, staff);
  EXPECT_EQ((Members{"a", "b", "c", "d", "e"}), list_of(staff->gr_mem));
  ASSERT_EQ(1, grdb_remove("root"));
  ASSERT_EQ(1, close_and_unlock(&group_db));
  EXPECT_EQ(split.substr(strlen("root:x:0:\n")), read_file(path_));
}

TEST_F(GroupFile, TheParsersRecordIsStoredAsItStandsWhenHandedOn) {
  open_for_edit("old:x:1:\n");
  // Handed on as parsed, and after a caller changed it: its own member
  // list, a name from elsewhere, the members in another order.
  struct group* parsed = parse_group_line("one:x:5:a,bb,ccc");
  ASSERT_NE(nullptr, parsed);
  ASSERT_EQ(1, grdb_update(parsed));
  char* own[] = {const_cast<char*>("d"), nullptr};
  parsed = parse_group_line("two:y:6:e,f");
  parsed->gr_mem = own;
  ASSERT_EQ(1, grdb_update(parsed));
  parsed = parse_group_line("three:z:7:g,hh,iii");
  std::swap(parsed->gr_mem[0], parsed->gr_mem[2]);
  ASSERT_EQ(1, grdb_update(parsed));
  char name[] = "four";
  parsed = parse_group_line("x:w:8:j");
  parsed->gr_name = name;
  ASSERT_EQ(1, grdb_update(parsed));
  // The parser's buffers are used again; the stored records must not
  // depend on them.
  ASSERT_NE(nullptr, parse_group_line("other:q:9:zzzzzzzz,yyyyyyy,xxxxxx"));
  EXPECT_EQ((Members{"a", "bb", "ccc"}), list_of(grdb_locate("one")->gr_mem));
  EXPECT_EQ((Members{"d"}), list_of(grdb_locate("two")->gr_mem));
  EXPECT_STREQ("y", grdb_locate("two")->gr_passwd);
  EXPECT_EQ((Members{"iii", "hh", "g"}), list_of(grdb_locate("three")->gr_mem));
  EXPECT_EQ(8u, grdb_locate("four")->gr_gid);
  ASSERT_EQ(1, close_and_unlock(&group_db));
  EXPECT_EQ(
      "old:x:1:\none:x:5:a,bb,ccc\ntwo:y:6:d\nthree:z:7:iii,hh,g\n"
      "four:w:8:j\n",
      read_file(path_));
}

TEST_F(GroupFile, MergedLinesMoveNextToTheFirst) {
  LoginDefs defs("MAX_MEMBERS_PER_GROUP 2\n");
  open_for_edit("g:x:10:a,b\nh:x:11:\ng:x:10:b,\\\nc\ng:y:10:d\ng:x:12:e\n");
  // Same name with another password or gid is not merged.
  EXPECT_EQ(4, entry_count());
  const struct group* g = grdb_locate("g");
  ASSERT_NE(nullptr, g);
  EXPECT_EQ((Members{"a", "b", "c"}), list_of(g->gr_mem));
  EXPECT_EQ("g:x:10:a,b\ng:x:10:b,\\\nc", line_of(group_db.first));
  touch("h");
  ASSERT_EQ(1, close_and_unlock(&group_db));
  EXPECT_EQ("g:x:10:a,b\ng:x:10:b,\\\nc\nh:x:11:\ng:y:10:d\ng:x:12:e\n",
            read_file(path_));
}

TEST_F(GroupFile, OneNameOfManyIdentitiesMergesEachWithItsOwn) {
  // Twenty gids under one name, each on two lines far apart, and one more
  // line of the name with another password: enough identities for the
  // merge to sort them through its table.
  LoginDefs defs("MAX_MEMBERS_PER_GROUP 2\n");
  std::string content;
  for (int gid = 0; gid < 20; ++gid) {
    content += "g:x:" + std::to_string(gid) + ":a" + std::to_string(gid) + "\n";
  }
  content += "g:y:3:c\n";
  for (int gid = 19; gid >= 0; --gid) {
    content += "g:x:" + std::to_string(gid) + ":b" + std::to_string(gid) + "\n";
  }
  open_for_edit(content);
  ASSERT_EQ(21, entry_count());
  int gid = 0;
  for (db_entry* e = group_db.first; e != nullptr;
       e = db_next_entry(&group_db, e), ++gid) {
    auto* record =
        static_cast<const struct group*>(db_entry_record(&group_db, e));
    ASSERT_NE(nullptr, record);
    if (gid == 20) {
      EXPECT_STREQ("y", record->gr_passwd);
      EXPECT_EQ((Members{"c"}), list_of(record->gr_mem));
      continue;
    }
    EXPECT_EQ(static_cast<gid_t>(gid), record->gr_gid);
    EXPECT_EQ((Members{"a" + std::to_string(gid), "b" + std::to_string(gid)}),
              list_of(record->gr_mem));
  }
  ASSERT_EQ(1, close_and_unlock(&group_db));
}

TEST_F(GroupFile, MergeParsesOnlyTheNamesThatStandTwice) {
  LoginDefs defs("MAX_MEMBERS_PER_GROUP 2\n");
  open_for_edit("a:x:1:u\ng:x:10:a,b\nh:x:11:\ng:x:10:c\n");
  ASSERT_EQ(3, entry_count());
  const db_entry* a = group_db.first;
  const db_entry* g = db_next_entry(&group_db, a);
  const db_entry* h = db_next_entry(&group_db, g);
  EXPECT_TRUE(a->unparsed);
  EXPECT_TRUE(h->unparsed);
  ASSERT_FALSE(g->unparsed);
  EXPECT_EQ((Members{"a", "b", "c"}),
            list_of(static_cast<const struct group*>(g->eptr)->gr_mem));
  touch("a");
  ASSERT_EQ(1, close_and_unlock(&group_db));
  EXPECT_EQ("a:x:1:u\ng:x:10:a,b\ng:x:10:c\nh:x:11:\n", read_file(path_));
}

TEST_F(GroupFile, ExactlyTheLimitIsNotSplitAndLimitOneSplitsEach) {
  {
    LoginDefs defs("MAX_MEMBERS_PER_GROUP 3\n");
    open_for_edit("staff:x:50:\n");
    // Three members at a limit of three stay on one line; a split needs more members than the
    // limit.
    set_members("staff", {"a", "b", "c"});
    ASSERT_EQ(1, close_and_unlock(&group_db));
    EXPECT_EQ("staff:x:50:a,b,c\n", read_file(path_));
  }
  {
    LoginDefs defs("MAX_MEMBERS_PER_GROUP 1\n");
    open_for_edit("staff:x:50:\nlast:x:1:\n");
    set_members("staff", {"a", "b", "c"});
    ASSERT_EQ(1, close_and_unlock(&group_db));
    EXPECT_EQ("staff:x:50:a\nstaff:x:50:b\nstaff:x:50:c\nlast:x:1:\n",
              read_file(path_));
  }
}

TEST_F(GroupFile, SplitOfTheLastEntryAndOfSeveralGroups) {
  LoginDefs defs("MAX_MEMBERS_PER_GROUP 2\n");
  open_for_edit("one:x:1:\ntwo:x:2:\n");
  set_members("one", {"a", "b", "c"});
  set_members("two", {"d", "e", "f", "g", "h"});
  ASSERT_EQ(1, close_and_unlock(&group_db));
  EXPECT_EQ("one:x:1:a,b\none:x:1:c\ntwo:x:2:d,e\ntwo:x:2:f,g\ntwo:x:2:h\n",
            read_file(path_));
  ASSERT_EQ(1, grdb_lock());
  ASSERT_EQ(1, grdb_open(O_CREAT | O_RDWR));
  EXPECT_EQ(2, entry_count());
  EXPECT_EQ("two:x:2:d,e\ntwo:x:2:f,g\ntwo:x:2:h", line_of(group_db.last));
  EXPECT_EQ((Members{"d", "e", "f", "g", "h"}),
            list_of(grdb_locate("two")->gr_mem));
  EXPECT_EQ(1, close_and_unlock(&group_db));
}

// The merge as a plain pairwise walk over the entries: for each entry A,
// each later entry B of the same name, password and gid is merged into A.
struct ModelEntry {
  std::string line;
  // False for lines that are no group; such entries keep their place and are not merged.
  bool has_record;
  std::string name, password;
  gid_t gid;
  Members members;
};

std::vector<ModelEntry> model_merge(const std::vector<std::string>& lines) {
  std::vector<ModelEntry> entries;
  for (const std::string& line : lines) {
    ModelEntry e{line, false, "", "", 0, {}};
    struct group* gr = line[0] == '+' || line[0] == '-'
                           ? nullptr
                           : parse_group_line(line.c_str());
    if (gr != nullptr) {
      e = {line,          true,       gr->gr_name,
           gr->gr_passwd, gr->gr_gid, list_of(gr->gr_mem)};
    }
    entries.push_back(e);
  }
  for (size_t a = 0; a < entries.size(); ++a) {
    for (size_t b = a + 1; b < entries.size();) {
      ModelEntry& A = entries[a];
      const ModelEntry& B = entries[b];
      if (!A.has_record || !B.has_record || A.name != B.name ||
          A.password != B.password || A.gid != B.gid) {
        ++b;
        continue;
      }
      A.line += "\n" + B.line;
      for (const std::string& m : B.members) {
        if (std::find(A.members.begin(), A.members.end(), m) ==
            A.members.end()) {
          A.members.push_back(m);
        }
      }
      entries.erase(entries.begin() + b);
    }
  }
  return entries;
}

TEST_F(GroupFile, MergeMatchesThePairwiseWalkOnRandomFiles) {
  LoginDefs defs("MAX_MEMBERS_PER_GROUP 3\n");
  std::mt19937 random(20261223);
  const char* names[] = {"g", "h", "k", ""};
  const char* passwords[] = {"x", "!", ""};
  const char* users[] = {"a", "b", "c", "d", ""};
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> lines;
    int count = 1 + random() % 60;
    for (int i = 0; i < count; ++i) {
      int kind = random() % 10;
      if (kind == 0) {
        lines.push_back("raw line " + std::to_string(i));
      } else if (kind == 1) {
        lines.push_back("+g:x:1:a");
      } else {
        std::string line = std::string(names[random() % 4]) + ":" +
                           passwords[random() % 3] + ":" +
                           std::to_string(random() % 3) + ":";
        int n = random() % 5;
        for (int m = 0; m < n; ++m)
          line += (m ? "," : "") + std::string(users[random() % 5]);
        lines.push_back(line);
      }
    }
    std::string content;
    for (const std::string& line : lines) content += line + "\n";
    std::vector<ModelEntry> expected = model_merge(lines);

    write_file(path_, content);
    ASSERT_EQ(1, grdb_open(O_RDONLY)) << content;
    size_t i = 0;
    for (db_entry* e = group_db.first; e != nullptr;
         e = db_next_entry(&group_db, e), ++i) {
      ASSERT_LT(i, expected.size()) << content;
      EXPECT_EQ(expected[i].line, line_of(e)) << content;
      // Lines alone with their name may still wait for their parse.
      auto* record =
          static_cast<const struct group*>(db_entry_record(&group_db, e));
      ASSERT_EQ(expected[i].has_record, record != nullptr) << content;
      if (record == nullptr) continue;
      EXPECT_EQ(expected[i].members, list_of(record->gr_mem)) << content;
    }
    EXPECT_EQ(expected.size(), i) << content;
    // The index follows the merge: a name gives its first entry that is
    // left in the list.
    for (const char* name : names) {
      const ModelEntry* first = nullptr;
      for (const ModelEntry& e : expected) {
        if (e.has_record && e.name == name) {
          first = &e;
          break;
        }
      }
      const struct group* found = grdb_locate(name);
      ASSERT_EQ(first != nullptr, found != nullptr) << name << "\n" << content;
      if (found != nullptr) {
        EXPECT_EQ(first->members, list_of(found->gr_mem)) << content;
      }
    }
    ASSERT_EQ(1, grdb_close());
  }
}

}  // namespace
