// Checks on the executable itself: the built one, or the one that
// TARNIX_BIN names.
#include <gtest/gtest.h>
#include <stdio.h>

#include <set>
#include <sstream>
#include <string>

#include "harness_env.h"

// The gshadow functions are the program's interface to other programs:
// every name of cmd/exported.list (EXPORTED_NAMES, handed over by the
// build) must be exported as a dynamic symbol under exactly that name.
TEST(Executable, ExportsGshadowFunctions) {
  std::string command = std::string("nm -D --defined-only '") +
                        harness::build_paths().tarnix + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::set<std::string> defined;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    char kind[8], name[400];
    if (sscanf(line, "%*s %7s %399s", kind, name) == 2) defined.insert(name);
  }
  ASSERT_EQ(0, pclose(pipe));
  std::istringstream names(EXPORTED_NAMES);
  std::string name;
  int listed = 0;
  while (names >> name) {
    ++listed;
    EXPECT_TRUE(defined.count(name)) << name;
  }
  EXPECT_LT(0, listed) << "the list names no function";
}
