#include "pkg/json_converter/rfc3339.h"

#include <gtest/gtest.h>

#include "testing/error_matchers.h"

namespace json_converter {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(RFC3339Test, ParsesOffsetsAndFractions) {
  const TimePoint base{seconds(1767323045)};  // 2026-01-02T03:04:05Z
  struct Case {
    std::string text;
    TimePoint want;
    std::string formatted;
  };
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", base, "2026-01-02T03:04:05Z"},
      {"2026-01-02T05:04:05+02:00", base, "2026-01-02T03:04:05Z"},
      {"2026-01-01T21:34:05-05:30", base, "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05.5Z", base + nanoseconds(500000000), "2026-01-02T03:04:05.5Z"},
      {"2026-01-02T03:04:05.000000001Z", base + nanoseconds(1), "2026-01-02T03:04:05.000000001Z"},
      {"1969-12-31T23:59:59Z", TimePoint{seconds(-1)}, "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_OK(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
    EXPECT_EQ(FormatRFC3339Nano(*got), c.formatted) << c.text;
  }
}

TEST(RFC3339Test, RefusesOtherForms) {
  for (const char* text :
       {"", "2026-01-02", "2026-01-02 03:04:05Z", "2026-01-02T03:04:05", "2026-02-30T03:04:05Z",
        "2026-13-02T03:04:05Z", "2026-01-02T24:04:05Z", "2026-01-02T03:04:05.Z",
        "2026-01-02T03:04:05.1234567891Z", "2026-01-02T03:04:05+0200", "2026-01-02T03:04:05Zx",
        "2026-01-02T03:04:05+02:00x", "+026-01-02T03:04:05Z", "2026-01-02T03:04:05z"}) {
    auto got = ParseRFC3339(text);
    ASSERT_THAT(got, tmtest::ErrorTextIs(std::string("parsing time \"") + text + "\" as RFC 3339"))
        << text;
  }
  // Valid times beyond the nanosecond clock's range are refused as such, not as malformed.
  for (const char* text : {"4052-12-14T03:00:00.000000Z", "1600-01-01T00:00:00Z",
                           "9999-12-31T23:59:59.999999Z", "2262-04-12T00:00:00Z"}) {
    auto got = ParseRFC3339(text);
    ASSERT_THAT(got, tmtest::ErrorTextIs(
                         std::string("time \"") + text +
                         "\" is outside the range the clock can hold (1677-09-21 to 2262-04-11)"))
        << text;
  }
  // The last whole second inside the range on either side is a time like any other.
  for (const char* text : {"2262-04-11T23:47:15Z", "1677-09-21T00:12:45Z"}) {
    EXPECT_OK(ParseRFC3339(text)) << text;
  }
}

}  // namespace
}  // namespace json_converter
