/*
 * Tests the link scanners, the two listing parsers, KelpVersion ordering and ParseDecimal, mostly
 * as tables of inputs and expected outputs.
 */
#include "virtual-appliance-deployer/deployment/download/listing.h"

#include <gtest/gtest.h>

#include "testing/error_matchers.h"

namespace download {
namespace {

using Strings = std::vector<std::string>;

// want lists every capture in body order, repeats included. An empty list means nothing may match.
struct LinkCase {
  const char* name;
  std::string body;
  Strings want;
};

// A scanner that fails at a link start resumes one character later. So in `a href="a
// href="24.10.2/"` the digits check fails at the 'a' after the first quote, and the inner link is
// still found.
TEST(FindVersionLinks, MatchesOnlyRelativeVersionDirectories) {
  const std::vector<LinkCase> cases = {
      {"plain listing in order, repeats kept",
       R"(<a href="../">../</a><a href="24.1.5/">x</a> <a href="24.10.2/">x</a>)"
       R"(<a href="23.12.900/">x</a><a href="24.1.5/">again</a>)",
       {"24.1.5", "24.10.2", "23.12.900", "24.1.5"}},
      {"month of one or two digits, build of many",
       R"(a href="24.01.1/"a href="09.9.123456789/")",
       {"24.01.1", "09.9.123456789"}},
      {"year must have two digits", R"(a href="2024.1.5/" a href="4.1.5/")", {}},
      {"month of three digits", R"(a href="24.100.5/")", {}},
      {"no build", R"(a href="24.10./")", {}},
      {"no trailing slash or quote", R"(a href="24.10.2" a href="24.10.2/ ")", {}},
      {"absolute links do not match", R"(a href="/download/24.10.2/")", {}},
      {"four parts", R"(a href="24.10.2.1/")", {}},
      {"case-sensitive", R"(A HREF="24.10.2/" a HREF="24.10.3/")", {}},
      {"needs exactly one blank", R"(a  href="24.10.2/"<ahref="24.10.3/")", {}},
      {"single quotes", R"(a href='24.10.2/')", {}},
      {"a failed candidate does not hide the next one",
       R"(a href="a href="24.10.2/")",
       {"24.10.2"}},
      {"end of body inside a link", R"(a href="24.10.2)", {}},
      {"empty body", "", {}},
  };
  for (const LinkCase& c : cases) {
    EXPECT_EQ(FindVersionLinks(c.body), c.want) << c.name;
  }
}

// In "/12/" the slash before the number is the first character, so nothing precedes it and it
// fails. In "x//12/" that slash is at index 2 and "12" is captured. "1200/" has no earlier slash
// at all.
TEST(FindBuildLinks, MatchesBuildDirectoriesBehindAPath) {
  const std::vector<LinkCase> cases = {
      {"absolute paths in order, repeats kept",
       R"(<a href="/builds/vx/main/master/99/">99/</a><a href="/builds/vx/main/master/1200/">)"
       R"(<a href="/builds/vx/main/master/99/">)",
       {"99", "1200", "99"}},
      {"full URLs with ports", R"(a href="https://bs.example:8443/x/master/1000/")", {"1000"}},
      {"case-insensitive", R"(<A HREF="/Builds/VX/Main/Master/7/">)", {"7"}},
      {"path characters _ . : -", R"(a href="a_b.c:d-e/42/")", {"42"}},
      {"relative build links do not match", R"(a href="1200/")", {}},
      {"the number must be the last segment", R"(a href="/x/1200/Media64/")", {}},
      {"not a number", R"(a href="/x/12a0/")", {}},
      {"a character outside the class", R"(a href="/x y/12/" a href="/x?y/12/")", {}},
      {"a path of just one slash before the number", R"(a href="/12/")", {}},
      {"two slashes before the number", R"(a href="x//12/")", {"12"}},
      {"unterminated", R"(a href="/x/12/)", {}},
      {"a failed candidate does not hide the next one", R"(a href="/x/ a href="/y/3/")", {"3"}},
  };
  for (const LinkCase& c : cases) {
    EXPECT_EQ(FindBuildLinks(c.body), c.want) << c.name;
  }
}

// Repeats are skipped by text, not by value. "24.01.5" differs from "24.1.5" though both are 24,
// 1, 5, so five links give four versions, in listing order.
TEST(ParseKelpVersions, KeepsListingOrderAndSkipsRepeats) {
  auto got = ParseKelpVersions(
      R"(a href="24.1.5/" a href="24.10.2/" a href="24.1.5/" a href="24.01.5/" a href="23.12.900/")");
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 4u);
  const std::vector<std::tuple<int64_t, int64_t, int64_t, std::string>> want = {
      {24, 1, 5, "24.1.5"},
      {24, 10, 2, "24.10.2"},
      {24, 1, 5, "24.01.5"},
      {23, 12, 900, "23.12.900"}};
  for (size_t i = 0; i < want.size(); ++i) {
    const KelpVersion& v = (*got)[i];
    EXPECT_EQ(std::tie(v.year, v.month, v.build, v.raw), want[i]) << i;
  }
}

// A 20-digit build overflows ParseDecimal and only that match is dropped. The last call shows that
// a later valid link still comes through.
TEST(ParseKelpVersions, Errors) {
  EXPECT_THAT(ParseKelpVersions("<html>nothing</html>"),
              tmtest::ErrorHasText("no kelp versions found in directory listing"));
  // Matches whose build does not fit in 64 bits are dropped; none left.
  EXPECT_THAT(ParseKelpVersions(R"(a href="24.10.99999999999999999999/")"),
              tmtest::ErrorHasText("no valid kelp versions parsed from directory listing"));
  auto some = ParseKelpVersions(R"(a href="24.10.99999999999999999999/" a href="24.10.1/")");
  ASSERT_OK(some);
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ(some->front().raw, "24.10.1");
}

// Unlike versions, builds keep repeats, and one number that overflows fails the whole call with
// the wrapped error.
TEST(ParseBuildsInBranch, NumbersAndErrors) {
  auto got = ParseBuildsInBranch(R"(a href="/m/99/" a href="/m/1200/" a href="/m/99/")", "master");
  ASSERT_OK(got);
  EXPECT_EQ(*got, (std::vector<int64_t>{99, 1200, 99}));

  EXPECT_EQ(ParseBuildsInBranch("<html></html>", "rel/24").error().text(),
            "no builds found in branch \"rel/24\"");
  EXPECT_EQ(ParseBuildsInBranch(R"(a href="/m/1/" a href="/m/99999999999999999999/")", "master")
                .error()
                .text(),
            "failed to parse builds for branch \"master\": parsing \"99999999999999999999\": "
            "value out of range");
}

// Year is compared first, so 23.12.900 is older than 24.1.5. a and a2 differ only in raw, so
// neither is older.
TEST(KelpVersion, OlderThanComparesNumbersOnly) {
  const KelpVersion a{24, 1, 5, "24.1.5"};
  const KelpVersion b{24, 10, 2, "24.10.2"};
  const KelpVersion c{23, 12, 900, "23.12.900"};
  const KelpVersion a2{24, 1, 5, "24.01.5"};
  EXPECT_TRUE(a.OlderThan(b));
  EXPECT_FALSE(b.OlderThan(a));
  EXPECT_TRUE(c.OlderThan(a));
  EXPECT_TRUE((KelpVersion{24, 10, 1, ""}).OlderThan(b));
  EXPECT_FALSE(a.OlderThan(a2));
  EXPECT_FALSE(a2.OlderThan(a));
}

// A leading plus is stripped before conversion and leading zeros are accepted. Blanks, exponents,
// hex and "+-1" are refused, and both 64-bit limits convert exactly while one past the maximum
// does not.
TEST(ParseDecimal, SignsDigitsAndRange) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"1234", 1234},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"", {}},
      {"+", {}},
      {"-", {}},
      {"+-1", {}},
      {" 1", {}},
      {"1 ", {}},
      {"1e3", {}},
      {"0x10", {}},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace download
