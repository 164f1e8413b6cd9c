#include "pkg/json_converter/rfc3339.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "testing/error_matchers.h"

namespace json_converter {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The formatter as it was first written, with a formatting library: the hand-written one must
// print the same text for every time.
std::string FormatRFC3339NanoWithFmt(TimePoint t) {
  auto ns = std::chrono::floor<std::chrono::nanoseconds>(t);
  auto day = std::chrono::floor<std::chrono::days>(ns);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<std::chrono::nanoseconds> tod{ns - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (int64_t frac = tod.subseconds().count(); frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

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

TEST(RFC3339Test, FormatsAsTheFormattingLibraryDid) {
  const TimePoint base{seconds(1767323045)};  // 2026-01-02T03:04:05Z
  struct Case {
    TimePoint t;
    std::string want;
  };
  const Case cases[] = {
      {TimePoint{}, "1970-01-01T00:00:00Z"},
      {base + nanoseconds(120000000), "2026-01-02T03:04:05.12Z"},
      {base + nanoseconds(100200300), "2026-01-02T03:04:05.1002003Z"},
      {base + nanoseconds(999999999), "2026-01-02T03:04:05.999999999Z"},
      {TimePoint{nanoseconds(-1)}, "1969-12-31T23:59:59.999999999Z"},
      {TimePoint{seconds(-86400) + nanoseconds(500)}, "1969-12-31T00:00:00.0000005Z"},
      {TimePoint{seconds(951782400)}, "2000-02-29T00:00:00Z"},
      {TimePoint{seconds(951868799)}, "2000-02-29T23:59:59Z"},
      // The clock's first day cannot be floored to its midnight (an overflow), its second can.
      {TimePoint::min() + std::chrono::days(1), "1677-09-22T00:12:43.145224192Z"},
      {TimePoint::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.want) << c.want;
    EXPECT_EQ(FormatRFC3339NanoWithFmt(c.t), c.want) << c.want;
  }
  // Times spread over three centuries, with fractions of every length.
  uint64_t x = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 5000; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    int64_t n = static_cast<int64_t>(x) / 2;  // 1823 to 2116, clear of the clock's first day
    if (i % 3 == 1) n -= n % 1000000;         // milliseconds only
    if (i % 3 == 2) n -= n % 1000000000;      // whole seconds
    const TimePoint t{nanoseconds(n)};
    ASSERT_EQ(FormatRFC3339Nano(t), FormatRFC3339NanoWithFmt(t)) << n;
  }
}

}  // namespace
}  // namespace json_converter
