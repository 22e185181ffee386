/*
 * Feeds one table of texts to the conversions to long, unsigned long and pid_t, and compares both
 * the return value and the stored number with the row. An empty expectation means that the call
 * must not return 1 and must leave the caller's variable as it was. A second test fixes what errno
 * holds after a success and after a number that is out of range.
 */
#include "support/getlong.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>

#include <optional>

namespace {

// Expected outcome of one text for each conversion; nullopt: rejected.
struct Case {
  const char* text;
  std::optional<long> as_long;
  // A minus sign is accepted and wraps: "-12" gives 2^64 - 12.
  std::optional<unsigned long> as_ulong;
  // Read as decimal only: "010" is 10 here but 8 for the other two, and "0x1F" is rejected.
  std::optional<pid_t> as_pid;
};

const Case kCases[] = {
    {"", std::nullopt, std::nullopt, std::nullopt},
    {"12", 12, 12, 12},
    {"12abc", std::nullopt, std::nullopt, std::nullopt},
    {"12 ", std::nullopt, std::nullopt, std::nullopt},
    {"12\n", std::nullopt, std::nullopt, std::nullopt},
    {" 12", 12, 12, 12},
    {"\t12", 12, 12, 12},
    {"+12", 12, 12, 12},
    {"-12", -12, static_cast<unsigned long>(-12L), -12},
    {"0x1F", 31, 31, std::nullopt},
    {"0X1f", 31, 31, std::nullopt},
    {"010", 8, 8, 10},
    {"08", std::nullopt, std::nullopt, 8},
    {"0", 0, 0, 0},
    {"-1", -1, ULONG_MAX, -1},
    {"+", std::nullopt, std::nullopt, std::nullopt},
    {" ", std::nullopt, std::nullopt, std::nullopt},
    {"2147483647", 2147483647L, 2147483647UL, 2147483647},
    {"2147483648", 2147483648L, 2147483648UL, std::nullopt},
    {"-2147483648", -2147483648L, static_cast<unsigned long>(-2147483648L),
     INT32_MIN},
    {"-2147483649", -2147483649L, static_cast<unsigned long>(-2147483649L),
     std::nullopt},
    {"4294967296", 4294967296L, 4294967296UL, std::nullopt},
    {"9223372036854775807", LONG_MAX, 9223372036854775807UL, std::nullopt},
    {"9223372036854775808", std::nullopt, 9223372036854775808UL, std::nullopt},
    // The unsigned conversion negates in its own type.
    {"-9223372036854775809", std::nullopt, 9223372036854775807UL, std::nullopt},
    {"-18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
    {"18446744073709551615", std::nullopt, ULONG_MAX, std::nullopt},
    {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
    {"0xffffffffffffffff", std::nullopt, ULONG_MAX, std::nullopt},
    {"99999999999999999999", std::nullopt, std::nullopt, std::nullopt},
    {"1 2", std::nullopt, std::nullopt, std::nullopt},
};

static_assert(sizeof(long) == 8, "the table assumes a 64-bit long");

TEST(GetlongTest, OnlyAWholeNumberInRangeConvertsAndAFailureLeavesTheResult) {
  for (const Case& c : kCases) {
    // No row expects 4242, so a failed conversion that stores something anyway shows up below.
    long l = 4242;
    unsigned long ul = 4242;
    pid_t pid = 4242;
    EXPECT_EQ(c.as_long.has_value(), text_to_long(c.text, &l) == 1)
        << '"' << c.text << '"';
    // For a rejected row value_or gives 4242, so this one check covers the converted value and the
    // untouched variable.
    EXPECT_EQ(c.as_long.value_or(4242), l) << '"' << c.text << '"';
    EXPECT_EQ(c.as_ulong.has_value(), text_to_ulong(c.text, &ul) == 1)
        << '"' << c.text << '"';
    EXPECT_EQ(c.as_ulong.value_or(4242), ul) << '"' << c.text << '"';
    EXPECT_EQ(c.as_pid.has_value(), text_to_pid(c.text, &pid) == 1)
        << '"' << c.text << '"';
    EXPECT_EQ(c.as_pid.value_or(4242), pid) << '"' << c.text << '"';
  }
}

TEST(GetlongTest, ErrnoAfterConversion) {
  long l = 0;
  // Planted so that the 0 expected after the success can only come from the conversion clearing
  // errno itself.
  errno = EINVAL;
  ASSERT_EQ(1, text_to_long("5", &l));
  EXPECT_EQ(0, errno);
  ASSERT_EQ(0, text_to_long("99999999999999999999", &l));
  EXPECT_EQ(ERANGE, errno);
  unsigned long ul = 0;
  ASSERT_EQ(0, text_to_ulong("18446744073709551616", &ul));
  EXPECT_EQ(ERANGE, errno);
}

}  // namespace
