/*
 * Checks is_on_list and del_list, which work on null-terminated arrays of member names. List owns
 * the texts and the pointer array, and names_of turns an array back into strings so that results
 * compare by value. Removal is also checked by address, because del_list returns either its
 * argument or a new array whose entries still point into the caller's texts. The last test expects
 * a null argument to end the process.
 */
#include "support/list.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

// Holds the texts and a null-terminated array pointing at them.
class List {
 public:
  List(std::initializer_list<const char*> names)
      : texts_(names.begin(), names.end()) {
    // texts_ is complete before the first pointer is taken; growing it later could move the
    // strings and leave these pointers stale.
    for (std::string& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  member_list get() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

std::vector<std::string> names_of(const char* const* list) {
  std::vector<std::string> names;
  for (; *list != nullptr; ++list) names.emplace_back(*list);
  return names;
}

TEST(ListTest, IsOnListComparesWholeNamesCaseSensitively) {
  List list{"Ann", "bob", "carol"};
  struct Case {
    const char* member;
    bool on_list;
  };
  const Case kCases[] = {{"Ann", true}, {"ann", false},   {"bob", true},
                         {"bo", false}, {"bobby", false}, {"carol", true},
                         {"", false},   {"bob ", false}};
  for (const Case& c : kCases) {
    EXPECT_EQ(c.on_list, is_on_list(list.get(), c.member)) << c.member;
  }
  // An empty list is an array holding just the terminator, not a null pointer.
  List empty{};
  EXPECT_FALSE(is_on_list(empty.get(), ""));
  List with_empty_name{"a", ""};
  EXPECT_TRUE(is_on_list(with_empty_name.get(), ""));
}

TEST(ListTest, DelListReturnsTheSameArrayWhenNothingIsRemoved) {
  List empty{};
  EXPECT_EQ(empty.get(), del_list(empty.get(), "ann"));
  List list{"bob", "Ann"};
  EXPECT_EQ(list.get(), del_list(list.get(), "ann"));
  EXPECT_EQ((std::vector<std::string>{"bob", "Ann"}), names_of(list.get()));
}

TEST(ListTest, DelListBuildsANewArraySharingTheTexts) {
  struct Case {
    std::initializer_list<const char*> before;
    const char* member;
    std::vector<std::string> after;
  };
  const Case kCases[] = {
      {{"ann"}, "ann", {}},
      {{"ann", "bob", "carol"}, "ann", {"bob", "carol"}},
      {{"ann", "bob", "carol"}, "bob", {"ann", "carol"}},
      {{"ann", "bob", "carol"}, "carol", {"ann", "bob"}},
      {{"ann", "bob", "ann", "carol", "ann"}, "ann", {"bob", "carol"}},
      {{"bob", "ann", "dave", "ann"}, "ann", {"bob", "dave"}},
      {{"ann", "ann"}, "ann", {}},
  };
  for (const Case& c : kCases) {
    List list(c.before);
    std::vector<char*> old_texts(list.get(), list.get() + c.before.size());
    member_list result = del_list(list.get(), c.member);
    ASSERT_NE(list.get(), result) << c.member;
    EXPECT_EQ(c.after, names_of(result)) << c.member;
    // The old array is left as it was, and the kept entries are its texts.
    EXPECT_EQ(old_texts,
              std::vector<char*>(list.get(), list.get() + c.before.size()));
    for (char** entry = result; *entry != nullptr; ++entry) {
      bool shared = false;
      // This compares addresses, not contents, so a duplicated text would fail here.
      for (char* text : old_texts) shared = shared || text == *entry;
      EXPECT_TRUE(shared) << *entry;
    }
    // Just the array is released: its entries belong to list, which frees them itself.
    free(result);
  }
}

TEST(ListDeathTest, NullArgumentsAreProgrammingErrors) {
  List list{"ann"};
  EXPECT_DEATH(is_on_list(list.get(), nullptr), "NULL != member");
  EXPECT_DEATH(is_on_list(nullptr, "ann"), "NULL != list");
  // With both arguments null the message names member, so member is checked before list.
  EXPECT_DEATH(is_on_list(nullptr, nullptr), "NULL != member");
  EXPECT_DEATH(del_list(list.get(), nullptr), "NULL != member");
  EXPECT_DEATH(del_list(nullptr, "ann"), "NULL != list");
  EXPECT_DEATH(del_list(nullptr, nullptr), "NULL != member");
}

}  // namespace
