/*
 * Table-driven tests of ParseDuration. One table lists texts that must parse to an exact duration,
 * and another lists texts that must fail with an exact message.
 */
#include "connector/internal/config/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace config {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The int64 limits are accepted because the sign is applied after summing, so
// "-9223372036854775808ns" fits while the positive 2^63 does not.
TEST(ParseDuration, Accepts) {
  const struct {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration::zero()},
      {"-0", Duration::zero()},
      {"0s", Duration::zero()},
      {"1h30m", hours(1) + minutes(30)},
      {"-1s", seconds(-1)},
      {"+5m", minutes(5)},
      {"300ms", milliseconds(300)},
      {"1.5h", minutes(90)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"2h45m30.5s", hours(2) + minutes(45) + milliseconds(30500)},
      {"-1.5m", seconds(-90)},
      {"7us", microseconds(7)},
      {"7\u00b5s", microseconds(7)},
      {"7\u03bcs", microseconds(7)},
      {"15ns", nanoseconds(15)},
      {"1h1h", hours(2)},
      {"0.000000001s", nanoseconds(1)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  // ASSERT ends the test at the first refused text, hiding later cases.
  for (const auto& tc : cases) {
    auto got = ParseDuration(tc.text);
    ASSERT_TRUE(got.ok()) << tc.text << ": " << got.error().text();
    EXPECT_EQ(*got, tc.want) << tc.text;
  }
}

// The unit runs up to the next digit or dot, so " s" keeps its space. "3000000h" overflows in the
// unit multiplication, and the twenty-digit case overflows while its digits are read.
TEST(ParseDuration, Refuses) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"abc", "time: invalid duration \"abc\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1h30", "time: missing unit in duration \"1h30\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {"s1", "time: invalid duration \"s1\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& tc : cases) {
    auto got = ParseDuration(tc.text);
    ASSERT_FALSE(got.ok()) << tc.text;
    // Whole messages are compared, so any wording change in ParseDuration or Quote must be made
    // here too.
    EXPECT_EQ(got.error().text(), tc.want);
  }
}

}  // namespace
}  // namespace config
