// The gshadow codec and the exported reader, called directly.
#include "accountdb/gsent.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindings_fixture.h"
#include "harness.h"

using bindings_test::list_of;
using bindings_test::write_to_string;
using harness::write_file;

namespace {

using List = std::vector<std::string>;

TEST(Sgetsgent, TakesFourFieldsAndSplitsBothLists) {
  struct Case {
    std::string line;
    bool valid;
    std::string name, password;
    List admins, members;
  };
  // A line is valid only with exactly three colons: two leave a field short and four make one too
  // many. An empty list field gives no elements, but a comma always separates two, so "a,,b" is
  // three names with an empty one in the middle and ",a" is two. One final newline is dropped,
  // while a tab stays in the name.
  const Case cases[] = {
      {"staff:!:alice:bob,carol",
       true,
       "staff",
       "!",
       {"alice"},
       {"bob", "carol"}},
      {"staff:!::", true, "staff", "!", {}, {}},
      {":::", true, "", "", {}, {}},
      {"staff:!:a,,b:,a", true, "staff", "!", {"a", "", "b"}, {"", "a"}},
      {"staff:!:a,:b,b", true, "staff", "!", {"a"}, {"b", "b"}},
      {"staff:!::bob\n", true, "staff", "!", {}, {"bob"}},
      {"staff:\x01\xff::b\t", true, "staff", "\x01\xff", {}, {"b\t"}},
      {"staff:!:alice", false, "", "", {}, {}},
      {"staff:!:a:b:c", false, "", "", {}, {}},
      {"staff:!:a:b:", false, "", "", {}, {}},
      {"staff", false, "", "", {}, {}},
      {"", false, "", "", {}, {}},
  };
  for (const Case& c : cases) {
    struct sgrp* sg = sgetsgent(c.line.c_str());
    ASSERT_EQ(c.valid, sg != nullptr) << c.line;
    // A refused line has no entry to compare; the four expected fields of such a case are unused.
    if (sg == nullptr) continue;
    EXPECT_EQ(c.name, sg->sg_namp) << c.line;
    EXPECT_EQ(c.password, sg->sg_passwd) << c.line;
    // Both arrays must exist even when empty; list_of would hide a null one.
    ASSERT_NE(nullptr, sg->sg_adm) << c.line;
    ASSERT_NE(nullptr, sg->sg_mem) << c.line;
    EXPECT_EQ(c.admins, list_of(sg->sg_adm)) << c.line;
    EXPECT_EQ(c.members, list_of(sg->sg_mem)) << c.line;
  }
}

TEST(Sgetsgent, ResultIsOverwrittenByTheNextParse) {
  // With 20000 letters in one administrator name, the parser has to hold a line far longer than
  // the short one that follows.
  std::string long_line = "big:x:" + std::string(20000, 'a') + ":b";
  struct sgrp* first = sgetsgent(long_line.c_str());
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(20000u, strlen(first->sg_adm[0]));
  struct sgrp* second = sgetsgent("small:y:c:d,e");
  // Both calls return the same struct, so reading through first now shows the second line. Whoever
  // needs an entry beyond the next parse must copy it.
  EXPECT_EQ(first, second);
  EXPECT_STREQ("small", first->sg_namp);
  EXPECT_EQ((List{"d", "e"}), list_of(first->sg_mem));
}

TEST(SplitSgList, AppendsAndEnds) {
  char text[] = "a,,b";
  size_t count = 0;
  char** list = split_sg_list(text, nullptr, &count);
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(3u, count);
  EXPECT_EQ((List{"a", "", "b"}), list_of(list));
  char more[] = "c";
  // The list and its count go back in, so "c" lands at index 3, after the three earlier elements.
  // The returned pointer replaces the old one, and only that last pointer is freed.
  list = split_sg_list(more, list, &count);
  ASSERT_NE(nullptr, list);
  EXPECT_EQ((List{"a", "", "b", "c"}), list_of(list));
  free(list);

  count = 0;
  // No text still gives an allocated array holding just the terminator, so callers can walk and
  // free it like any other.
  list = split_sg_list(nullptr, nullptr, &count);
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(0u, count);
  EXPECT_EQ(nullptr, list[0]);
  free(list);
}

TEST(Putsgent, FormatsAndRoundTrips) {
  static char staff[] = "staff", empty[] = "", bang[] = "!", a[] = "a",
              b[] = "b", bob[] = "bob", odd[] = "x:y,z";
  char* ab[] = {a, b, nullptr};
  char* none[] = {nullptr};
  char* just_bob[] = {bob, nullptr};
  char* oddlist[] = {odd, nullptr};
  struct Case {
    struct sgrp sg;
    std::string line;
  };
  const Case cases[] = {
      {{staff, empty, ab, none}, "staff::a,b:\n"},
      {{staff, bang, none, just_bob}, "staff:!::bob\n"},
      {{staff, bang, nullptr, nullptr}, "staff:!::\n"},
      {{staff, bang, ab, ab}, "staff:!:a,b:a,b\n"},
      // The codec writes what it is given; the database tests fields first.
      {{staff, bang, oddlist, none}, "staff:!:x:y,z:\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    EXPECT_EQ(0, write_to_string(putsgent, &c.sg, &line)) << c.line;
    EXPECT_EQ(c.line, line);
  }
  for (size_t i = 0; i < 4; ++i) {
    std::string line;
    ASSERT_EQ(0, write_to_string(putsgent, &cases[i].sg, &line));
    struct sgrp* back = sgetsgent(line.c_str());
    ASSERT_NE(nullptr, back) << line;
    EXPECT_STREQ(cases[i].sg.sg_namp, back->sg_namp);
    EXPECT_STREQ(cases[i].sg.sg_passwd, back->sg_passwd);
    EXPECT_EQ(list_of(cases[i].sg.sg_adm), list_of(back->sg_adm)) << line;
    EXPECT_EQ(list_of(cases[i].sg.sg_mem), list_of(back->sg_mem)) << line;
  }

  EXPECT_EQ(-1, putsgent(nullptr, stdout));
  EXPECT_EQ(-1, putsgent(&cases[0].sg, nullptr));
  FILE* full = fopen("/dev/full", "w");
  ASSERT_NE(nullptr, full);
  setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(-1, putsgent(&cases[0].sg, full));
  fclose(full);

  // An entry without its name or password text is refused, and nothing is
  // written.
  const struct sgrp no_name = {nullptr, bang, ab, ab};
  const struct sgrp no_password = {staff, nullptr, ab, ab};
  for (const struct sgrp* sg : {&no_name, &no_password}) {
    const char* which = sg == &no_name ? "no name" : "no password";
    char* buffer = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buffer, &size);
    ASSERT_NE(nullptr, f);
    errno = 0;
    EXPECT_EQ(-1, putsgent(sg, f)) << which;
    EXPECT_EQ(EINVAL, errno) << which;
    fclose(f);
    EXPECT_EQ(0u, size) << which;
    free(buffer);
  }
}

// Names read from a stream until it ends; an invalid line ends it too.
List names_from(const std::string& content) {
  List names;
  // The stream is opened for reading only, so the content behind the const_cast is not written.
  // Each name is copied into the vector before the next read reuses the entry.
  FILE* f = fmemopen(const_cast<char*>(content.data()), content.size(), "r");
  while (struct sgrp* sg = fgetsgent(f)) names.push_back(sg->sg_namp);
  fclose(f);
  return names;
}

TEST(Fgetsgent, LinesContinuationsAndLongLines) {
  EXPECT_EQ(nullptr, fgetsgent(nullptr));
  // The last line needs no newline to count as an entry.
  EXPECT_EQ((List{"a", "b", "c"}), names_from("a:!::\nb:!::x\nc:!::"));
  // "broken" has no colons and ends the loop with null, so the valid b after it is not reached.
  EXPECT_EQ((List{"a"}), names_from("a:!::\nbroken\nb:!::\n"));

  // A backslash directly before a newline vanishes together with it, even inside a name: the three
  // physical lines parse as "staff:!:alice:bob,carol".
  std::string joined = "staff:!:al\\\nice:bob\\\n,carol\n";
  FILE* f = fmemopen(joined.data(), joined.size(), "r");
  struct sgrp* sg = fgetsgent(f);
  ASSERT_NE(nullptr, sg);
  EXPECT_EQ((List{"alice"}), list_of(sg->sg_adm));
  EXPECT_EQ((List{"bob", "carol"}), list_of(sg->sg_mem));
  EXPECT_EQ(nullptr, fgetsgent(f));
  fclose(f);

  // A last line without a newline that fills the buffer exactly, once or
  // after a doubling, is read whole.
  for (size_t size : {8191u, 16383u}) {
    // The prefix is 8 characters, so 8191 takes 8183 letters. With its terminating NUL the line
    // then fills 8192 bytes, and the larger size fills 16384.
    std::string last = "full:!::" + std::string(size - strlen("full:!::"), 'm');
    ASSERT_EQ(size, last.size());
    EXPECT_EQ((List{"a", "full"}), names_from("a:!::\n" + last)) << size;
  }
  // A NUL byte does not join a line with the next one (b:! and c:: would
  // make b:!c::): the line ends at it and is invalid, which ends the
  // reading.
  EXPECT_EQ((List{"a"}),
            names_from(std::string("a:!::\nb:!\0x\nc::\nd:!::\n", 22)));

  // Longer than the first buffer, more than once over; with and without a
  // final newline.
  for (const char* end : {"\n", ""}) {
    std::string members;
    // The names u0 to u5999 with their commas come to 34889 characters, more than four times 8192.
    for (int i = 0; i < 6000; ++i)
      members += (i ? ",u" : "u") + std::to_string(i);
    std::string content =
        "big:!::" + members + end + std::string(*end ? "next:!::\n" : "");
    ASSERT_GT(content.size(), 3u * 8192);
    f = fmemopen(content.data(), content.size(), "r");
    sg = fgetsgent(f);
    ASSERT_NE(nullptr, sg);
    // The members are copied out here because the next fgetsgent reuses the entry.
    List got = list_of(sg->sg_mem);
    ASSERT_EQ(6000u, got.size());
    EXPECT_EQ("u5999", got.back());
    sg = fgetsgent(f);
    // With a newline the following entry must come out intact, which shows that the long read took
    // nothing beyond its own line. Without one the stream is at its end.
    if (*end) {
      ASSERT_NE(nullptr, sg);
      EXPECT_STREQ("next", sg->sg_namp);
    } else {
      EXPECT_EQ(nullptr, sg);
    }
    fclose(f);
  }
}

// The sequential reader always uses the system's /etc/gshadow, so these run
// in a private mount namespace with a tmpfs over /etc.
TEST(SystemGshadow, ReaderOverTheFixedPath) {
  SKIP_UNLESS_ROOT("a private mount namespace with a tmpfs over /etc");
  SKIP_UNLESS_MOUNT_NAMESPACES();
  std::string long_members;
  // Grows past 9000 characters so that the entry "long" cannot fit in 8192 bytes.
  for (int i = 0; long_members.size() < 9000; ++i) {
    long_members += (i ? ",m" : "m") + std::to_string(i);
  }
  auto body = [&] {
    // Closes whatever stream this process may already hold, so that the reads below open the
    // private /etc.
    endsgent();
    EXPECT_EQ(nullptr, getsgent());  // no file: nothing, and no crash
    EXPECT_EQ(nullptr, getsgnam("root"));
    endsgent();

    write_file("/etc/gshadow",
               "root:*::\n"
               "staff:!:alice:bob\n"
               "long:!::" +
                   long_members +
                   "\n"
                   "broken line\n"
                   "hidden:!::\n",
               0400);
    struct sgrp* sg = getsgnam("staff");
    ASSERT_NE(nullptr, sg);
    EXPECT_EQ((List{"alice"}), list_of(sg->sg_adm));
    // The first search left the stream behind staff, so finding it again shows that each search
    // starts from the top.
    sg = getsgnam("staff");  // from the top again
    ASSERT_NE(nullptr, sg);
    EXPECT_STREQ("staff", sg->sg_namp);
    // The stream stays after the entry found.
    sg = getsgent();
    ASSERT_NE(nullptr, sg);
    EXPECT_STREQ("long", sg->sg_namp);
    // The last member arrives only if the long line was read to its end.
    EXPECT_EQ(long_members.substr(long_members.rfind(',') + 1),
              list_of(sg->sg_mem).back());

    sg = getsgnam("long");
    ASSERT_NE(nullptr, sg);
    EXPECT_GT(strlen("long:!::") + long_members.size(), 8192u);
    // An invalid line ends the search as it ends the file.
    EXPECT_EQ(nullptr, getsgnam("hidden"));
    EXPECT_EQ(nullptr, getsgnam("nobody"));

    // The failed searches moved the stream, so the walk has to rewind first. It yields three names
    // and stops at the broken line.
    setsgent();
    List names;
    while (struct sgrp* e = getsgent()) names.push_back(e->sg_namp);
    EXPECT_EQ((List{"root", "staff", "long"}), names);
    endsgent();
    // A second close with nothing open must do no harm.
    endsgent();
    sg = getsgent();  // reopens
    ASSERT_NE(nullptr, sg);
    EXPECT_STREQ("root", sg->sg_namp);
    endsgent();
  };
  EXPECT_EQ(0, harness::in_child(body, {{"/etc", "mode=0755"}}));
}

}  // namespace
