// Checks on the built executable itself.
#include <gtest/gtest.h>
#include <stdio.h>

#include <set>
#include <string>

// The gshadow functions are the program's interface to other programs:
// they must be exported as dynamic symbols under exactly these names.
TEST(Executable, ExportsGshadowFunctions) {
  std::string command = std::string("nm -D --defined-only ") + TARNIX_BINARY;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::set<std::string> defined;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    char kind[8], name[400];
    if (sscanf(line, "%*s %7s %399s", kind, name) == 2) defined.insert(name);
  }
  ASSERT_EQ(0, pclose(pipe));
  for (const char* name : {"setsgent", "endsgent", "getsgent", "getsgnam",
                           "fgetsgent", "sgetsgent", "putsgent"}) {
    EXPECT_TRUE(defined.count(name)) << name;
  }
}
