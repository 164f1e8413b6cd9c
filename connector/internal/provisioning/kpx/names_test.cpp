/*
 * Checks the derived names against fixed values, and checks the middle cuts of ProjectDescription
 * for even, odd and exactly fitting lengths. Two-byte code points are used so that byte counts and
 * code point counts differ.
 */
#include "connector/internal/provisioning/kpx/names.h"

#include <gtest/gtest.h>

#include <string>

namespace kpx {
namespace {

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Counts every byte that is not a UTF-8 continuation byte, which for valid text is the number of
// code points.
size_t CodePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(Names, HashAndProjectName) {
  EXPECT_EQ(hash32(""), "g4e9rh8");
  EXPECT_EQ(hash32("abc"), "8ee2uio");
  auto a = uuidx::UUID::Parse("6f1c3a52-9d0e-4b7a-8c21-0a1b2c3d4e5f");
  auto b = uuidx::UUID::Parse("6f1c3a52-9d0e-4b7a-8c21-0a1b2c3d4e5e");
  ASSERT_TRUE(a && b);
  const std::string na = ProjectName("", *a);
  // Two seven-character hashes joined by "/".
  EXPECT_EQ(na.size(), 15u);
  EXPECT_EQ(na.substr(0, 8), "g4e9rh8/");
  // The second part hashes the 16 raw bytes, not the text.
  const auto& bytes = a->bytes();
  EXPECT_EQ(na.substr(8), hash32(std::string(bytes.begin(), bytes.end())));
  EXPECT_NE(na, ProjectName("", *b));
  EXPECT_EQ(TenantTag(*a), "external:tenant:uuid:6f1c3a52-9d0e-4b7a-8c21-0a1b2c3d4e5f");
  EXPECT_EQ(VAUserName(na), "va-g4e9rh8-" + na.substr(8));
}

TEST(Names, DescriptionKeepsTheMiddleOut) {
  const std::string e = "\xC3\xA9";  // two bytes, one code point
  // In the odd case, 201 code points cut to 122 keep 59 at the front and 60 at the back, hence the
  // one two-byte code point after "...". Likewise 249 cut to 248 keep 122 and 123, which drops
  // every "b".
  struct Case {
    std::string name;
    std::string group;
    std::string tenant;
    std::string want;
  } cases[] = {
      {"parent, 200 code points", Repeat("p", 10),
       Repeat("a", 60) + Repeat(e, 80) + Repeat("z", 60),
       Repeat("p", 10) + " - " + Repeat("a", 60) + "..." + Repeat("z", 59)},
      {"parent, 201 code points (odd)", "P", Repeat("a", 59) + Repeat(e, 83) + Repeat("z", 59),
       "P - " + Repeat("a", 59) + "..." + e + Repeat("z", 59)},
      {"no parent, 248 stays", "", Repeat(e, 248), Repeat(e, 248)},
      {"no parent, 249 (odd)", "", Repeat("a", 122) + Repeat("b", 4) + Repeat("c", 123),
       Repeat("a", 122) + "..." + Repeat("c", 123)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ProjectDescription(c.group, c.tenant);
    EXPECT_EQ(got, c.want);
  }
  // 10 + 3 + 122: the short group name stays whole, and the 200-point tenant name is cut to 122.
  EXPECT_EQ(CodePoints(ProjectDescription(Repeat("p", 10), Repeat(e, 200))), 135u);
}

}  // namespace
}  // namespace kpx
