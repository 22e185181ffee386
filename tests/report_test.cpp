// The reporting helpers: system-log lines written in the "C" locale with
// the caller's locale put back afterwards, and the allocation that ends the
// process when memory runs out.
#include "support/report.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::in_child;
using harness::TempDir;

// In a child with a private /dev whose "log" is the capture socket: writes
// one line under each of two locales and records, for each, the locale
// before and after the call and a number formatted after it.
void log_under_locales(const std::string& locales_dir,
                       const std::string& socket_path,
                       const std::string& results_path) {
  ASSERT_TRUE(harness::private_mount_namespace() &&
              mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") == 0 &&
              symlink(socket_path.c_str(), "/dev/log") == 0 &&
              setenv("LOCPATH", locales_dir.c_str(), 1) == 0)
      << harness::errno_text("a private /dev with the capture socket", errno);
  openlog("tarnix", LOG_PID, LOG_AUTHPRIV);
  std::string results;
  auto record = [&](const char* before) {
    syslog_c_locale(LOG_INFO, "count %'d ratio %.1f", 1234567, 1.5);
    char number[64];
    snprintf(number, sizeof number, "%'d %.1f", 1234567, 1.5);
    results += std::string(before) + "\n" + setlocale(LC_ALL, nullptr) + "\n" +
               number + "\n";
  };
  const char* whole = setlocale(LC_ALL, "de_DE.UTF-8");
  ASSERT_NE(nullptr, whole);
  record(std::string(whole).c_str());
  // A mixed setting: LC_ALL then reads as a list of categories.
  setlocale(LC_ALL, "C");
  const char* mixed = setlocale(LC_NUMERIC, "de_DE.UTF-8");
  ASSERT_NE(nullptr, mixed);
  std::string mixed_all = setlocale(LC_ALL, nullptr);
  record(mixed_all.c_str());
  EXPECT_TRUE(harness::write_file(results_path, results));
}

TEST(SyslogCLocale, LineIsWrittenInTheCLocaleAndTheLocaleComesBack) {
  SKIP_UNLESS_ROOT("a private /dev for the system-log capture");
  SKIP_UNLESS_MOUNT_NAMESPACES();
  TempDir dir;
  // Its numbers differ from the "C" locale's: grouping "1.234.567", a
  // decimal comma.
  std::string why = harness::compile_german_locale(dir.path());
  if (!why.empty()) GTEST_SKIP() << why;
  harness::SyslogCapture log(dir / "log.sock");
  const std::string results_path = dir / "results";
  int status = in_child(
      [&] { log_under_locales(dir.path(), log.path(), results_path); });
  ASSERT_EQ(0, status);

  std::vector<std::string> lines;
  for (const harness::SyslogLine& line : log.lines()) {
    EXPECT_EQ(LOG_AUTHPRIV | LOG_INFO, line.priority) << line.raw;
    EXPECT_EQ("tarnix", line.ident) << line.raw;
    EXPECT_GT(line.pid, 0) << line.raw;
    lines.push_back(line.text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"count 1234567 ratio 1.5",
                                             "count 1234567 ratio 1.5"}));

  // Per locale: the setting before, the setting after, and a number
  // formatted after the call in the caller's locale again.
  std::string results = harness::read_file(results_path).value_or("");
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t end; (end = results.find('\n', start)) != std::string::npos;
       start = end + 1) {
    fields.push_back(results.substr(start, end - start));
  }
  ASSERT_EQ(6u, fields.size()) << results;
  EXPECT_EQ("de_DE.UTF-8", fields[0]);
  EXPECT_EQ(fields[0], fields[1]);
  EXPECT_EQ("1.234.567 1,5", fields[2]);
  EXPECT_NE(std::string::npos, fields[3].find("LC_NUMERIC=de_DE.UTF-8"))
      << fields[3];
  EXPECT_EQ(fields[3], fields[4]);
  EXPECT_EQ("1.234.567 1,5", fields[5]);
}

// Control characters are written as "\ooo"; every other byte stays, the
// bytes above 127 (UTF-8) included. A text without control characters is
// given back itself.
TEST(ShownText, ControlCharactersAreEscapedAndNothingElse) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case kCases[] = {
      {"", ""},
      {"ann", "ann"},
      {"/home/ann dir", "/home/ann dir"},
      {"b\033]0;pwned\007\033[2Job", "b\\033]0;pwned\\007\\033[2Job"},
      {"\001\t\n\r\037\177", "\\001\\011\\012\\015\\037\\177"},
      {" ~\\%s", " ~\\%s"},
      {"Zo\xc3\xab \xe2\x9c\x93", "Zo\xc3\xab \xe2\x9c\x93"},
      {"\x80\x9b\xff", "\x80\x9b\xff"},
  };
  for (const Case& c : kCases) {
    const char* got = shown_text(c.text);
    EXPECT_STREQ(c.shown, got) << testing::PrintToString(std::string(c.text));
    if (strcmp(c.text, c.shown) == 0) {
      EXPECT_EQ(c.text, got);
    }
  }
}

// As many texts as one message may show stay valid together, long ones
// included.
TEST(ShownText, SeveralTextsOfOneMessageStayValid) {
  std::vector<std::string> texts;
  std::vector<std::string> expected;
  for (size_t i = 0; i < kShownTexts; ++i) {
    std::string text(100 * i + 1, 'x');
    text += "\033" + std::to_string(i);
    texts.push_back(text);
    expected.push_back(text.substr(0, text.size() - 2) + "\\033" +
                       std::to_string(i));
  }
  for (int round = 0; round < 3; ++round) {
    std::vector<const char*> shown;
    for (const std::string& text : texts)
      shown.push_back(shown_text(text.c_str()));
    for (size_t i = 0; i < kShownTexts; ++i) {
      EXPECT_EQ(expected[i], shown[i]) << "round " << round << ", text " << i;
    }
    std::reverse(texts.begin(), texts.end());
    std::reverse(expected.begin(), expected.end());
  }
}

TEST(AllocOrDieDeathTest, ExhaustedMemoryEndsWithStatus13) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator aborts on this size "
                  "instead of returning null";
#else
  volatile size_t size = PTRDIFF_MAX;
  EXPECT_EXIT(alloc_or_die(size), testing::ExitedWithCode(13),
              "^tarnix: failed to allocate memory: Cannot allocate memory\n$");
#endif
}

// The hook runs once, after the message; memory running out again inside
// it ends the process at once, with neither a second message nor a second
// call of the hook.
void hook_that_runs_out_again() {
  fputs("hook\n", stderr);
  exit_no_memory(ENOMEM);
}

TEST(AllocOrDieDeathTest, TheMemoryExitHookRunsOnceAfterTheMessage) {
  EXPECT_EXIT(
      {
        set_memory_exit_hook(hook_that_runs_out_again);
        exit_no_memory(ENOMEM);
      },
      testing::ExitedWithCode(13),
      "^tarnix: failed to allocate memory: Cannot allocate memory\nhook\n$");
}

}  // namespace
