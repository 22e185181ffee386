/*
 * Checks over a table of paths that normalise_path writes one absolute spelling for each and
 * returns its length.
 */
#include "cmd/home_guard.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

TEST(NormalisePath, SpellsEachPathOneWay) {
  struct Case {
    const char* path;
    const char* normal;
  };
  constexpr Case kCases[] = {
      {"/home/ann", "/home/ann"},
      {"//home///ann//", "/home/ann"},
      {"/home/./ann/.", "/home/ann"},
      {"/home/bob/../ann", "/home/ann"},
      {"/home/ann/..", "/home"},
      {"/..", "/"},
      {"/../../home/../..", "/"},
      {"/", "/"},
      {"", "/"},
      {".", "/"},
      {"home/ann", "/home/ann"},
      {"/home/...", "/home/..."},
      {"/home/..ann/.x", "/home/..ann/.x"},
      {"/a/b/c/../../d", "/a/d"},
  };
  for (const Case& c : kCases) {
    // Room for one added slash and the NUL: "home/ann" has 8 characters, "/home/ann" needs 10
    // bytes. The '#' filling leaves it to normalise_path to write the terminator.
    std::vector<char> out(strlen(c.path) + 2, '#');
    size_t length = normalise_path(c.path, out.data());
    EXPECT_EQ(std::string(c.normal), std::string(out.data())) << c.path;
    EXPECT_EQ(strlen(c.normal), length) << c.path;
  }
}

}  // namespace
