/*
 * Checks the strx helpers against the results Go gives for the same inputs: quoting and
 * printability, lists, trimming and ASCII case, duration formatting and parsing, and the UTF-8
 * validators. Most tests are tables looped with EXPECT, so one failing row does not stop the
 * others from reporting. Inputs that may hold raw bytes go through Quote in the failure message so
 * that they print readably.
 */
#include "pkg/strx/strx.h"

#include <gtest/gtest.h>

#include "pkg/strx/utf8.h"
#include "testing/error_matchers.h"

namespace strx {
namespace {

using namespace std::chrono_literals;

TEST(Strx, QuoteLikeGo) {
  // Inputs with a NUL byte are built with an explicit length, since a plain literal would end at
  // the first NUL and test less than it shows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\xc3\xa9llo \xe4\xb8\x96", "\"h\xc3\xa9llo \xe4\xb8\x96\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

TEST(Strx, IsPrintAcceptsOnlyValidPrintableUTF8) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"p4ss?word>with~bytes \"quoted\" \\", true},
      {"h\xc3\xa9llo \xe4\xb8\x96 \xf0\x9f\x94\x91", true},
      {"a\tb", false},
      {std::string("a\x00b", 3), false},
      {"\x7f", false},
      {"\xc2\x85", false},      // C1 control
      {"\xef\xbb\xbf", false},  // byte order mark
      {"bad\xff", false},       // not UTF-8
      {"\xc0\xaf", false},      // overlong
      {"\xed\xa0\x80", false},  // surrogate
      {"\xe4\xb8", false},      // cut short
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(IsPrint(in), want) << Quote(in);
}

TEST(Strx, List) {
  EXPECT_EQ(List({}), "[]");
  EXPECT_EQ(List({"a"}), "[a]");
  EXPECT_EQ(List({"a", "b c"}), "[a b c]");
}

TEST(Strx, TrimAndCaseOfAsciiText) {
  const std::vector<std::pair<std::string, std::string>> trims = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\ttext/plain; charset=utf-8 \r\n", "text/plain; charset=utf-8"},
      {"a b", "a b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // only ASCII space is trimmed
  };
  for (const auto& [in, want] : trims) EXPECT_EQ(Trim(in), want) << Quote(in);

  // Only A-Z change; the non-ASCII bytes at the end pass through untouched.
  EXPECT_EQ(ToLower("Content-TYPE: X-1_\xc3\x89"), "content-type: x-1_\xc3\x89");
  EXPECT_TRUE(EqualFold("X-Request-ID", "x-request-id"));
  EXPECT_TRUE(EqualFold("", ""));
  // A length difference makes them unequal even though the shorter one matches the other's prefix.
  EXPECT_FALSE(EqualFold("Accept", "Accepts"));
  EXPECT_FALSE(EqualFold("a[", "A{"));  // '[' and '{' differ by the case bit but are not letters
}

TEST(Strx, FormatDurationLikeGo) {
  // Fractions keep only the digits needed, so 1100ns gives 1.1µs. Once a duration reaches a
  // minute, the lower units always appear: 15min prints 15m0s. The int64 extremes must print
  // without overflow, and min is one nanosecond longer than max.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0s, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {90min, "1h30m0s"},
      {30s, "30s"},
      {15min, "15m0s"},
      {-1s, "-1s"},
      {std::chrono::nanoseconds(3723000000001), "1h2m3.000000001s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

TEST(Strx, ParseDurationLikeGo) {
  // Fractions scale by their unit, so 1.5h is 90min and .5s is 500ms; a bare 0 needs no unit, and
  // both int64 limits parse exactly.
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> ok = {
      {"0", 0s},
      {"1h30m", 90min},
      {"-1s", -1s},
      {"+5s", 5s},
      {"300ms", 300ms},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"1us", 1us},
      {"1µs", 1us},
      {"2h45m10.5s", 2h + 45min + 10500ms},
      {"9223372036854775807ns", std::chrono::nanoseconds::max()},
      {"-9223372036854775808ns", std::chrono::nanoseconds::min()},
  };
  for (const auto& [in, want] : ok) {
    auto got = ParseDuration(in);
    // The streamed text is evaluated only when the assertion fails, so error() is reached only for
    // an error result.
    ASSERT_OK(got) << in << ": " << got.error().text();
    EXPECT_EQ(*got, want) << in;
  }
  // Values past the int64 nanosecond range are invalid, not wrapped: one above the maximum in ns,
  // and 3000000h, which is about 1.08e19 ns against a maximum near 9.22e18.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", R"(time: invalid duration "")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"s", R"(time: invalid duration "s")"},
      {"-", R"(time: invalid duration "-")"},
      {"1.s.", R"(time: invalid duration "1.s.")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& [in, want] : bad) {
    auto got = ParseDuration(in);
    ASSERT_THAT(got, tmtest::ErrorTextIs(want)) << in;
  }
}

TEST(Strx, ValidUTF8) {
  struct Case {
    std::string in;
    bool valid;
    size_t first;  // UTF8Length of the whole text
  };
  // first counts only the leading sequence: ascii gives 1, and a\xC3 gives 1 although the text as
  // a whole is invalid; a NUL byte is a valid one-byte sequence.
  const Case cases[] = {
      {"", true, 0},
      {"ascii", true, 1},
      {"\xC3\xBC", true, 2},
      {"\xE2\x82\xAC", true, 3},
      {"\xF0\x9F\x99\x82", true, 4},
      {"\xFF", false, 0},
      {"a\xC3", false, 1},             // cut short
      {"\xC0\xAF", false, 0},          // overlong "/"
      {"\xED\xA0\x80", false, 0},      // surrogate
      {"\xF4\x90\x80\x80", false, 0},  // beyond U+10FFFF
      {std::string("\0", 1), true, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(UTF8Length(c.in), c.first) << Quote(c.in);
  }
}

}  // namespace
}  // namespace strx
