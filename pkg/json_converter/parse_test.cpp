/*
 * Checks that Parse and the typed decoder refuse texts past the size or depth cap with our own
 * one-line texts, and that ToInt64 keeps only integers that fit in 64 signed bits.
 */
#include "pkg/json_converter/parse.h"

#include <gtest/gtest.h>

#include "pkg/json_converter/json_converter.h"
#include "testing/error_matchers.h"

namespace json_converter {
namespace {

// Nested(3) is "[[[]]]", the shortest text whose nesting equals `depth`.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseTest, CapsSizeAndDepth) {
  struct Case {
    std::string text;
    Limits limits;
    std::string error;  // empty: parses
  };
  // Nested(512) sits exactly on the default cap and parses. Nested(513) and Nested(80000) both
  // fail at their 513th bracket with the same text.
  const Case cases[] = {
      {Nested(512), {}, ""},
      {Nested(513), {}, "JSON text nests deeper than 512 levels"},
      {Nested(80000), {}, "JSON text nests deeper than 512 levels"},
      {R"({"a":{"b":[1]}})", {.max_depth = 3}, ""},
      {R"({"a":{"b":[1]}})", {.max_depth = 2}, "JSON text nests deeper than 2 levels"},
      // Brackets inside strings, escaped quotes included, do not count.
      {R"(["[[[[", "\"[[[[", "\\"])", {.max_depth = 1}, ""},
      {R"(["\\", [[]]])", {.max_depth = 2}, "JSON text nests deeper than 2 levels"},
      {"[1,2,3]", {.max_bytes = 7}, ""},
      {"[1,2,3] ", {.max_bytes = 7}, "JSON text of 8 bytes exceeds the limit of 7 bytes"},
      // Our own one-line texts, never the library's message (which quotes what it last read).
      {"", {}, "JSON text is empty"},
      {"[1,", {}, "JSON text ends early"},
      {"[1,\x7f\"secret\"]", {}, "invalid JSON text at byte 4"},
      {"{}x", {}, "invalid JSON text at byte 3"},
  };
  for (const auto& c : cases) {
    auto j = Parse(c.text, c.limits);
    if (c.error.empty()) {
      EXPECT_OK(j) << c.text;
    } else {
      // The trace is cut to 40 characters because the nested texts run to many thousands.
      ASSERT_THAT(j, tmtest::ErrorTextIs(c.error)) << c.text.substr(0, 40);
    }
  }
  // The typed decoder is held to the same limits.
  auto [value, err] = UnmarshalString<nlohmann::json>(Nested(100000));
  EXPECT_EQ(err.text(), "JSON text nests deeper than 512 levels");
}

TEST(ParseTest, ToInt64TakesOnlyIntegersInRange) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // 9223372036854775808 is INT64_MAX + 1 and is refused by the bound on unsigned values. 1e300 and
  // 2.5 are floating-point and refused whatever their size.
  const Case cases[] = {
      {"0", 0},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
      {"2.5", std::nullopt},
      {"\"3\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every text here is valid JSON, so dereferencing Parse's result is sound. ToInt64 also sees a
    // string and a null, and gives nothing for both.
    EXPECT_EQ(ToInt64(*Parse(c.text)), c.want) << c.text;
  }
}

}  // namespace
}  // namespace json_converter
